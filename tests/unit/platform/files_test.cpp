#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform_test_support.h"
#include "support/scoped_umask.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using test_support::file_mode;
using test_support::names_in;
using test_support::TempDir;

void write_plain(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class FilesTest : public ::testing::Test {
 protected:
  TempDir temp_;
  const fs::path& dir() const { return temp_.path(); }
};

TEST_F(FilesTest, ReadFileBytesGivesEveryByteOrTheSystemError) {
  const std::string bytes("a\0b\xff\nend", 8);
  write_plain(dir() / "f", bytes);
  EXPECT_EQ(read_file_bytes(dir() / "f"), bytes);

  write_plain(dir() / "empty", "");
  EXPECT_EQ(read_file_bytes(dir() / "empty"), "");

  EXPECT_EQ(read_file_bytes(dir() / "missing").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_file_bytes(dir()).error(), "Is a directory (os error 21)");
}

TEST_F(FilesTest, ReadFileBytesReadsFilesThatReportNoSize) {
  const auto status = read_file_bytes("/proc/self/status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(status->find("Pid:"), std::string::npos);
}

TEST_F(FilesTest, CreateDirsMakesParentsAndAcceptsAnExistingFolder) {
  const fs::path nested = dir() / "a" / "b" / "c";
  ASSERT_TRUE(create_dirs(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(create_dirs(nested));
  EXPECT_TRUE(create_dirs(dir() / "a" / "b" / "d" / ""));  // a trailing separator

  fs::create_directory_symlink(dir() / "a", dir() / "link");
  EXPECT_TRUE(create_dirs(dir() / "link" / "e"));
  EXPECT_TRUE(fs::is_directory(dir() / "a" / "e"));

  write_plain(dir() / "file", "x");
  EXPECT_EQ(create_dirs(dir() / "file" / "sub").error(), "Not a directory (os error 20)");
  EXPECT_EQ(create_dirs(dir() / "file").error(), "Not a directory (os error 20)");
}

TEST_F(FilesTest, CreatePrivateDirMakesTheFolderOwnerOnlyAndTightensAnOpenOne) {
  const fs::path fresh = dir() / "parent" / "app";
  ASSERT_TRUE(create_private_dir(fresh));
  EXPECT_EQ(file_mode(fresh), 0700u);

  const fs::path open = dir() / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  ASSERT_TRUE(create_private_dir(open));
  EXPECT_EQ(file_mode(open), 0700u);

  write_plain(dir() / "file", "x");
  EXPECT_EQ(create_private_dir(dir() / "file").error(), "Not a directory (os error 20)");
}

// With a umask that takes nothing away, what is made is still the user's alone (folders 0700,
// owner-only files 0600) or at least not writable by others; folders that exist keep their
// mode unless they are the program's own.
TEST_F(FilesTest, AnOpenUmaskOpensNothingToOthers) {
  kv::testing::ScopedUmask open_umask(0);
  const fs::path existing = dir() / "existing";
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0755);

  ASSERT_TRUE(create_dirs(existing / "a" / "b"));
  ASSERT_TRUE(create_private_dir(existing / "c" / "app"));
  EXPECT_EQ(create_new_private_dir(existing / "new"), true);
  EXPECT_EQ(create_new_private_dir(existing / "new"), false);
  EXPECT_EQ(create_new_private_dir(existing / "missing" / "new").error(),
            "No such file or directory (os error 2)");
  for (const char* folder : {"a", "a/b", "c", "c/app", "new"}) {
    EXPECT_EQ(file_mode(existing / folder), 0700u) << folder;
  }
  EXPECT_EQ(file_mode(existing), 0755u);

  // New files, and files written over an open one.
  write_plain(existing / "open-secret", "old");
  write_plain(existing / "open-plain", "old");
  ::chmod((existing / "open-secret").c_str(), 0666);
  ::chmod((existing / "open-plain").c_str(), 0666);
  for (const char* name : {"secret", "open-secret"}) {
    ASSERT_TRUE(replace_file(existing / name, "k", /*owner_only=*/true));
    EXPECT_EQ(file_mode(existing / name), 0600u) << name;
  }
  for (const char* name : {"plain", "open-plain"}) {
    ASSERT_TRUE(replace_file(existing / name, "p"));
    EXPECT_EQ(file_mode(existing / name), 0644u) << name;
  }
}

TEST_F(FilesTest, ReplaceFileReplacesTheWholeContent) {
  const fs::path target = dir() / "settings.json";
  write_plain(target, "a much longer old content that must not leave a tail");
  ASSERT_TRUE(replace_file(target, "{}"));
  EXPECT_EQ(read_file_bytes(target), "{}");
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"settings.json"});

  ASSERT_TRUE(replace_file(target, ""));
  EXPECT_EQ(read_file_bytes(target), "");
}

TEST_F(FilesTest, ReplaceFileModeIsOwnerOnlyOrFollowsTheUmask) {
  kv::testing::ScopedUmask strict_umask(027);

  ASSERT_TRUE(replace_file(dir() / "secret", "k", /*owner_only=*/true));
  EXPECT_EQ(file_mode(dir() / "secret"), 0600u);

  ASSERT_TRUE(replace_file(dir() / "plain", "p"));
  EXPECT_EQ(file_mode(dir() / "plain"), 0640u);
}

TEST_F(FilesTest, ReplaceFileInAMissingFolderFailsAndCreatesNothing) {
  const auto written = replace_file(dir() / "missing" / "f", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(names_in(dir()).empty());
}

TEST_F(FilesTest, ReplaceFileOverAFolderFailsAndRemovesItsTemporaryFile) {
  // The temporary file is written, then the rename over the non-empty folder fails.
  const fs::path target = dir() / "target";
  fs::create_directory(target);
  write_plain(target / "inside", "kept");

  const auto written = replace_file(target, "new");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().ends_with("(os error 21)")) << written.error();
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"target"});
  EXPECT_EQ(read_file_bytes(target / "inside"), "kept");
}

TEST_F(FilesTest, ReplaceFileInAReadOnlyFolderLeavesTheOldFile) {
  const fs::path folder = dir() / "ro";
  fs::create_directory(folder);
  write_plain(folder / "f", "old");
  fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(folder / "f",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);

  test_support::expect_unprivileged([&]() -> std::string {
    const auto written = replace_file(folder / "f", "new");
    if (written) return "the write succeeded";
    if (written.error() != "Permission denied (os error 13)") return "error: " + written.error();
    if (read_file_bytes(folder / "f") != "old") return "the old file changed";
    if (names_in(folder) != std::vector<std::string>{"f"}) return "a temporary file is left";
    return "";
  });
}

}  // namespace
}  // namespace kv::platform
