// The Windows names the engine looks for: sing-box's executables and the wintun.dll it needs.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/singbox_locations.h"
#include "engine/engine_context.h"
#include "engine/singbox_runner.h"
#include "platform/windows/win32.h"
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
  // An elevated run finds the test's folders open to their user; the check has its own tests.
  SingboxLocations at{exe, build, fail("unknown path"), build / "target",
                      platform::open_program_file};
};

TEST_F(WindowsSingboxFiles, TheTripleNamedExecutableComesBeforeThePlainOne) {
  write_file(exe / "sing-box.exe", "plain");
  {
    // A command holds the file it found until it is gone.
    auto plain = singbox_command(at, {"version"}, true);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->program, exe / "sing-box.exe");
  }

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
  ASSERT_TRUE(ensure_tun_driver_library(at));
  EXPECT_EQ(read_file(exe / "wintun.dll"), "driver 0.14");
  EXPECT_EQ(read_file(build / "binaries" / "wintun.dll"), "driver 0.14");
  EXPECT_EQ(read_file(build / "target" / "debug" / "wintun.dll"), "driver 0.14");
  EXPECT_EQ(read_file(build / "target" / "release" / "wintun.dll"), "driver 0.13");

  ASSERT_TRUE(ensure_tun_driver_library(at));  // all in place: nothing to do
  EXPECT_EQ(read_file(build / "target" / "release" / "wintun.dll"), "driver 0.13");
}

// The build names no build tree on Windows: the program's own folder is the only place where
// the driver is placed, and the not-found text names only Windows paths.
TEST_F(WindowsSingboxFiles, WithoutABuildTreeNothingIsCreatedOutsideTheProgramsFolders) {
  const SingboxLocations system = app::program_singbox_locations();
  EXPECT_EQ(system.build_tree, std::nullopt);
  EXPECT_EQ(system.build_output, std::nullopt);

  // Relative paths would land in the current folder: make it one that can be watched.
  const fs::path current = tmp.path() / "current";
  fs::create_directories(current);
  const fs::path previous = fs::current_path();
  fs::current_path(current);
  SingboxLocations bare{exe, std::nullopt, fail("unknown path"), std::nullopt};
  write_file(exe / "binaries" / "wintun.dll", "driver");
  const auto placed = ensure_tun_driver_library(bare);
  const auto missing = singbox_command(bare, {"version"}, true);
  fs::current_path(previous);

  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(read_file(exe / "wintun.dll"), "driver");
  EXPECT_TRUE(fs::is_empty(current));
  std::vector<fs::path> top;
  for (const auto& entry : fs::directory_iterator(tmp.path())) top.push_back(entry.path());
  EXPECT_EQ(top.size(), 2u);  // "app" and "current"
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().find('/'), std::string::npos) << missing.error();
}

TEST_F(WindowsSingboxFiles, MissingWintunIsReportedWithWhereToGetIt) {
  const auto missing = ensure_tun_driver_library(at);
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error(),
      "wintun.dll not found (run scripts/place-singbox FOLDER). MIT: https://www.wintun.net/");
  EXPECT_FALSE(fs::exists(exe / "wintun.dll"));
}

TEST_F(WindowsSingboxFiles, TheLogTailIsReadWhileAWriterHoldsItWithDeleteAccess) {
  const fs::path log = tmp.path() / "sing-box.log";
  write_file(log, "FATAL[0000] start service: boom\n");
  const HANDLE writer = ::CreateFileW(log.c_str(), GENERIC_WRITE | DELETE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(read_log_tail(log, 4000), "FATAL[0000] start service: boom");
  ::CloseHandle(writer);
}

TEST_F(WindowsSingboxFiles, TheCrossBuildHasNoBuildTreeAndReadsTheOutputVariableAsUtf16) {
  // The tree this build was made in is a Linux folder: it is never searched here.
  EXPECT_EQ(app::program_build_tree(), std::nullopt);
  const SingboxLocations plain = app::program_singbox_locations();
  EXPECT_EQ(plain.build_tree, std::nullopt);
  EXPECT_EQ(plain.build_output, std::nullopt);
  ASSERT_TRUE(plain.exe_dir);
  EXPECT_TRUE(fs::exists(*plain.exe_dir / "unit_platform_windows_tests.exe"));

  // "D:\Сборка": the ANSI environment would not hold it.
  const std::wstring output = L"D:\\\x0421\x0431\x043E\x0440\x043A\x0430";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"KARVESSA_BUILD_OUTPUT_DIR", output.c_str()));
  const SingboxLocations located = app::program_singbox_locations();
  ::SetEnvironmentVariableW(L"KARVESSA_BUILD_OUTPUT_DIR", nullptr);
  ASSERT_TRUE(located.build_output);
  EXPECT_EQ(located.build_output->native(), output);
}

}  // namespace
}  // namespace kv::engine
