// The Windows names the engine looks for: sing-box's executables and the wintun.dll it needs.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/singbox_runner.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kv::engine {
namespace {

namespace fs = std::filesystem;

using kv::testing::read_file;
using kv::testing::write_file;

class WindowsSingboxFiles : public ::testing::Test {
 protected:
  kv::testing::TempDir tmp;
  fs::path exe = tmp.path() / "app";
  fs::path build = tmp.path() / "build";
  SingboxLocations at{exe, build, fail("unknown path"), build / "target", trust_all};
  // An elevated run finds the test's folders open to their user; the check has its own tests.
  static bool trust_all(const fs::path&) { return true; }
};

TEST_F(WindowsSingboxFiles, TheTripleNamedExecutableComesBeforeThePlainOne) {
  write_file(exe / "sing-box.exe", "plain");
  auto plain = singbox_command(at, {"version"}, true);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->program, exe / "sing-box.exe");

  write_file(exe / "sing-box-x86_64-pc-windows-msvc.exe", "sidecar");
  EXPECT_EQ(singbox_command(at, {"version"}, true)->program,
            exe / "sing-box-x86_64-pc-windows-msvc.exe");

  // A Linux name is never taken for sing-box here.
  fs::remove(exe / "sing-box.exe");
  fs::remove(exe / "sing-box-x86_64-pc-windows-msvc.exe");
  write_file(exe / "sing-box", "linux");
  EXPECT_FALSE(singbox_command(at, {}, false));
}

TEST_F(WindowsSingboxFiles, WintunIsCopiedToEveryTargetButNeverOverAnExistingFile) {
  write_file(exe / "binaries" / "wintun.dll", "driver 0.14");
  write_file(build / "target" / "release" / "wintun.dll", "driver 0.13");
  ASSERT_TRUE(ensure_wintun_dll(at));
  EXPECT_EQ(read_file(exe / "wintun.dll"), "driver 0.14");
  EXPECT_EQ(read_file(build / "binaries" / "wintun.dll"), "driver 0.14");
  EXPECT_EQ(read_file(build / "target" / "debug" / "wintun.dll"), "driver 0.14");
  EXPECT_EQ(read_file(build / "target" / "release" / "wintun.dll"), "driver 0.13");

  ASSERT_TRUE(ensure_wintun_dll(at));  // all in place: nothing to do
  EXPECT_EQ(read_file(build / "target" / "release" / "wintun.dll"), "driver 0.13");
}

TEST_F(WindowsSingboxFiles, MissingWintunIsReportedWithWhereToGetIt) {
  const auto missing = ensure_wintun_dll(at);
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error(),
      "wintun.dll not found (run scripts/place-singbox FOLDER). MIT: https://www.wintun.net/");
  EXPECT_FALSE(fs::exists(exe / "wintun.dll"));
}

}  // namespace
}  // namespace kv::engine
