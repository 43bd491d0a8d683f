// The file chooser's program filter on Windows: files named ".exe" in any letter case.
#include "platform/program_files.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace kv::platform {
namespace {

TEST(WindowsProgramFiles, AProgramIsAnExeFileInAnyLetterCase) {
  kv::testing::TempDir tmp;
  for (const char* name : {"App.EXE", "tool.exe", "x.Exe"}) {
    kv::testing::write_file(tmp.path() / name, "MZ");
    EXPECT_TRUE(is_program_file(tmp.path() / name)) << name;
  }
  for (const char* name : {"app.exe.txt", "exe", "app.ex"}) {
    kv::testing::write_file(tmp.path() / name, "MZ");
    EXPECT_FALSE(is_program_file(tmp.path() / name)) << name;
  }
  std::filesystem::create_directory(tmp.path() / "folder.exe");
  EXPECT_FALSE(is_program_file(tmp.path() / "folder.exe"));
}

}  // namespace
}  // namespace kv::platform
