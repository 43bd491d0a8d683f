// The locations of a build made on the system it runs on; the cross build, which has no build
// tree, is tested in platform_windows/singbox_files_test.cpp.
#include "app/singbox_locations.h"

#ifndef _WIN32

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/process.h"

namespace kv::app {
namespace {

namespace fs = std::filesystem;

class OutputVariable {
 public:
  explicit OutputVariable(const char* value) {
    if (value != nullptr) {
      ::setenv(kBuildOutputVariable, value, 1);
    } else {
      ::unsetenv(kBuildOutputVariable);
    }
  }
  ~OutputVariable() { ::unsetenv(kBuildOutputVariable); }
};

TEST(SingboxLocations, TheAssemblyHandsInTheBuildTreeAndItsOutputFolder) {
  // A build made on this system searches its own tree.
  ASSERT_TRUE(program_build_tree());
  EXPECT_TRUE(fs::is_directory(*program_build_tree()));
  EXPECT_EQ(program_singbox_locations().build_tree, program_build_tree());

  const fs::path tree = "/srv/build";
  struct Case {
    const char* variable;
    std::optional<fs::path> build_tree;
    std::optional<fs::path> build_output;
  };
  const std::vector<Case> cases = {
      {nullptr, tree, tree / "target"},      {"", tree, tree / "target"},
      {"bad\xFF", tree, tree / "target"},    {"/out", tree, "/out"},
      {nullptr, std::nullopt, std::nullopt}, {"/out", std::nullopt, "/out"},
  };
  for (const Case& c : cases) {
    OutputVariable variable(c.variable);
    const engine::SingboxLocations at = singbox_locations(c.build_tree);
    EXPECT_EQ(at.build_tree, c.build_tree);
    EXPECT_EQ(at.build_output, c.build_output) << (c.variable ? c.variable : "(unset)");
    ASSERT_TRUE(at.exe_dir);
    EXPECT_EQ(*at.exe_dir, platform::current_executable_path()->parent_path());
    ASSERT_TRUE(at.resource_dir);
    EXPECT_EQ(*at.resource_dir, *at.exe_dir);
  }
}

}  // namespace
}  // namespace kv::app

#endif  // _WIN32
