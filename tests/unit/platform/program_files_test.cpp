// The file chooser's program filter on Linux: files with an execute bit, whatever their name.
#include "platform/program_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

// names_programs is true only for the single extension "exe" in any letter case; a leading dot, a
// second extension or an empty list each give false.
TEST(ProgramFiles, ThePagesExeFilterNamesPrograms) {
  EXPECT_TRUE(names_programs({"exe"}));
  EXPECT_TRUE(names_programs({"EXE"}));
  EXPECT_TRUE(names_programs({"eXe"}));
  EXPECT_FALSE(names_programs({"exe", "msi"}));
  EXPECT_FALSE(names_programs({".exe"}));
  EXPECT_FALSE(names_programs({"txt"}));
  EXPECT_FALSE(names_programs({}));
}

TEST(ProgramFiles, OnLinuxAProgramIsAnExecutableRegularFile) {
  kv::testing::TempDir tmp;
  // Writes a shell line to the named file and sets exactly the given permission bits, returning
  // its path.
  auto file = [&](const char* name, fs::perms perms) {
    const fs::path path = tmp.path() / name;
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
    return path;
  };
  EXPECT_TRUE(is_program_file(file("firefox", fs::perms::owner_all)));
  // Any one execute bit is enough: here only other users may execute it.
  EXPECT_TRUE(is_program_file(file("tool", fs::perms::owner_read | fs::perms::others_exec)));
  // An ".exe" name without any execute bit does not make a program.
  EXPECT_FALSE(is_program_file(file("app.exe", fs::perms::owner_read | fs::perms::owner_write)));
  const fs::path link = tmp.path() / "link";
  fs::create_symlink(tmp.path() / "firefox", link);
  // The link is judged by its target, the executable "firefox".
  EXPECT_TRUE(is_program_file(link));
  fs::create_directory(tmp.path() / "folder");
  // A folder is refused even though it has execute bits.
  EXPECT_FALSE(is_program_file(tmp.path() / "folder"));
  EXPECT_FALSE(is_program_file(tmp.path() / "missing"));
}

}  // namespace
}  // namespace kv::platform
