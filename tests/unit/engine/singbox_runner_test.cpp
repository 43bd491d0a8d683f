#include "engine/singbox_runner.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/exit_watch.h"
#include "platform/singbox_system.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kv::engine {
namespace {

namespace fs = std::filesystem;

using kv::testing::read_file;
using kv::testing::write_file;

class Locations : public ::testing::Test {
 protected:
  kv::testing::TempDir tmp;
  fs::path exe = tmp.path() / "app";
  fs::path build = tmp.path() / "build";
  fs::path resources = tmp.path() / "resources";
  // An elevated run on Windows finds the test's folders open to their user; the platform's
  // check has its own tests, and one test below puts a check of its own in.
  SingboxLocations at{exe, build, resources, build / "target", platform::open_program_file};
  const std::vector<std::string> names = platform::singbox_executable_names();
};

TEST_F(Locations, ExecutableIsTheFirstExistingFileAmongTheCandidates) {
  fs::create_directories(exe / names.front());  // a folder is not the executable
  write_file(exe / "binaries" / names.back(), "#!/bin/sh\n");
  write_file(build / "binaries" / names.front(), "#!/bin/sh\n");
  auto command = singbox_command(at, {"version"}, true);
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->program, exe / "binaries" / names.back());
  EXPECT_TRUE(command->program_file.valid());
  EXPECT_EQ(command->working_dir, exe / "binaries");
  EXPECT_EQ(command->args, std::vector<std::string>{"version"});
  EXPECT_EQ(command->output, platform::ChildOutput::capture);
  EXPECT_TRUE(command->no_window);
  EXPECT_EQ(singbox_command(at, {}, false)->output, platform::ChildOutput::null_device);
}

TEST_F(Locations, AnUntrustedCandidateIsPassedOverAsIfMissing) {
  write_file(exe / names.front(), "planted");
  write_file(exe / names.back(), "#!/bin/sh\n");
  at.open_program = [&](const fs::path& path) -> Result<platform::FileHandle> {
    if (path == exe / names.front()) return fail("planted");
    return platform::open_program_file(path);
  };
  auto command = singbox_command(at, {}, false);
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->program, exe / names.back());

  at.open_program = [](const fs::path&) -> Result<platform::FileHandle> { return fail("planted"); };
  auto none = singbox_command(at, {}, false);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("sing-box executable not found.")) << none.error();
  EXPECT_NE(none.error().find((exe / names.front()).string()), std::string::npos);
}

// A folder others may write to holds a link to a shell under sing-box's name and a script named
// "version" beside it: started as "sing-box version" from that folder, the shell runs the script
// (as root, when the program runs as root). The program's own check passes the link over.
TEST_F(Locations, ALinkToAShellBesideAPlantedScriptIsNotRun) {
  if (names.back().ends_with(".exe")) GTEST_SKIP() << "a shell script is planted";
  const fs::path marker = tmp.path() / "planted-ran";
  fs::create_directories(exe);
  fs::create_symlink("/bin/sh", exe / names.back());
  write_file(exe / "version", "touch '" + marker.string() + "'\n");
  fs::permissions(exe, fs::perms::all);
  SingboxLocations open_folder{exe, std::nullopt, fail("unknown path"), std::nullopt};

  auto refused = run_singbox_version(open_folder);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("sing-box executable not found.")) << refused.error();
  EXPECT_FALSE(fs::exists(marker));

  // Without the check the planted script runs: the folder above is a real attack.
  open_folder.open_program = platform::open_program_file;
  auto ran = run_singbox_version(open_folder);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(Locations, NotFoundListsEveryCandidate) {
  const std::string prefix =
      "sing-box executable not found. Looked in install dir for sing-box.exe (and triple-named "
      "sidecar). Reinstall the desktop client. Searched: ";
  auto missing = singbox_command(at, {}, false);
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().starts_with(prefix));
  std::string expected = prefix;
  for (const fs::path& p : {exe / names[0], exe / names[1], exe / "binaries" / names[0],
                            exe / "binaries" / names[1], build / "binaries" / names[0],
                            build / "binaries" / names[1], resources / "binaries" / names[1]}) {
    expected += (expected.size() == prefix.size() ? "" : ", ") + p.string();
  }
  EXPECT_EQ(missing.error(), expected);

  SingboxLocations no_exe{std::nullopt, build, fail("unknown path"), build / "target"};
  auto fewer = singbox_command(no_exe, {}, false);
  EXPECT_EQ(fewer.error(), prefix + (build / "binaries" / names[0]).string() + ", " +
                               (build / "binaries" / names[1]).string());

  // A build made elsewhere hands in no build tree: its two candidates are left out.
  SingboxLocations no_tree{exe, std::nullopt, resources, std::nullopt};
  EXPECT_EQ(singbox_command(no_tree, {}, false).error(),
            prefix + (exe / names[0]).string() + ", " + (exe / names[1]).string() + ", " +
                (exe / "binaries" / names[0]).string() + ", " +
                (exe / "binaries" / names[1]).string() + ", " +
                (resources / "binaries" / names[1]).string());
}

TEST_F(Locations, DriverLibraryIsCopiedWhereMissingAndNeverReplaced) {
  write_file(exe / "binaries" / "wintun.dll", "driver");
  write_file(build / "target" / "release" / "wintun.dll", "older");
  at.resource_dir = fail("unknown path");
  ASSERT_TRUE(ensure_driver_library(at, "wintun.dll"));
  EXPECT_EQ(read_file(exe / "wintun.dll"), "driver");
  EXPECT_EQ(read_file(build / "binaries" / "wintun.dll"), "driver");
  EXPECT_EQ(read_file(build / "target" / "debug" / "wintun.dll"), "driver");
  EXPECT_EQ(read_file(build / "target" / "release" / "wintun.dll"), "older");
  ASSERT_TRUE(ensure_driver_library(at, "wintun.dll"));
}

TEST_F(Locations, WithoutABuildTreeTheDriverComesFromBesideTheProgramOnly) {
  SingboxLocations no_tree{exe, std::nullopt, fail("unknown path"), std::nullopt};
  EXPECT_FALSE(ensure_driver_library(no_tree, "wintun.dll"));
  write_file(exe / "binaries" / "wintun.dll", "driver");
  ASSERT_TRUE(ensure_driver_library(no_tree, "wintun.dll"));
  EXPECT_EQ(read_file(exe / "wintun.dll"), "driver");
  EXPECT_FALSE(fs::exists(build));
}

TEST_F(Locations, DriverLibraryMissingInTheResourcesDoesNotFallBackToTheBuild) {
  write_file(build / "binaries" / "wintun.dll", "driver");
  auto missing = ensure_driver_library(at, "wintun.dll");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error(),
      "wintun.dll not found (run scripts/place-singbox FOLDER). MIT: https://www.wintun.net/");
  at.resource_dir = fail("unknown path");
  EXPECT_TRUE(ensure_driver_library(at, "wintun.dll"));
}

TEST_F(Locations, LogTail) {
  const fs::path log = tmp.path() / "sing-box.log";
  EXPECT_EQ(read_log_tail(log, 4000), "");  // no file

  // 5000 bytes with a two-byte character over byte 1000: the tail starts at the next character.
  std::string text(999, 'a');
  text += "\xD0\xB6";  // bytes 999 and 1000
  text += std::string(5000 - text.size(), 'b');
  write_file(log, text);
  EXPECT_EQ(read_log_tail(log, 4000), std::string(3999, 'b'));
  write_file(log, "  \n\t line  \n");
  EXPECT_EQ(read_log_tail(log, 4000), "line");
  write_file(log, " \n \r\n");
  EXPECT_EQ(read_log_tail(log, 4000), "");
  write_file(log, "ok\xFF");
  EXPECT_EQ(read_log_tail(log, 4000), "");

  // sing-box colours its level words even when it writes to a file: the tail holds none of it,
  // and colour codes alone count as an empty log.
  write_file(log,
             "+0000 2026-01-01 00:00:00 \x1b[36mINFO\x1b[0m sing-box started (0.1s)\n"
             "\x1b[31mFATAL\x1b[0m[0002] start service: \x1b[1mfailed\x1b[0m\n\x1b[0m");
  EXPECT_EQ(read_log_tail(log, 4000),
            "+0000 2026-01-01 00:00:00 INFO sing-box started (0.1s)\n"
            "FATAL[0002] start service: failed");
  write_file(log, "\n\x1b[0m \x1b[31m\x1b[0m\n");
  EXPECT_EQ(read_log_tail(log, 4000), "");
}

TEST(SingboxOutputText, IsValidUtf8WithoutEscapes) {
  EXPECT_EQ(singbox_output_text("\x1b[31mFATAL\x1b[0m[0000] bad \xFF"),
            "FATAL[0000] bad \xEF\xBF\xBD");
}

TEST(ExitFailureMessage, ChoosesTheTextByRightsMarkersAndTail) {
  auto elevated = [] { return true; };
  auto not_elevated = [] { return false; };
  const platform::TunRightsTexts& rights = platform::tun_rights_texts();
  const std::string admin = "). " + std::string(rights.after_failed_start);
  struct Case {
    std::optional<platform::ExitCode> code;
    std::string tail;
    bool is_elevated;
    std::string text;
  };
  const std::vector<Case> cases = {
      {1, "FATAL something", true, "Подключение прервалось (код 1). Попробуйте ещё раз."},
      {1, " \n ", true, "Подключение прервалось (код 1). " + std::string(rights.after_silent_exit)},
      {1, "whatever", false, "Не удалось подключиться (код 1" + admin},
      {-1, "ACCESS IS DENIED", true, "Не удалось подключиться (код -1" + admin},
      {2, "need Privilege", true, "Не удалось подключиться (код 2" + admin},
      {2, "configure tun interface: operation not permitted", true,
       "Не удалось подключиться (код 2" + admin},
      {2, "Wintun: open FAILED", true, "Не удалось подключиться (код 2" + admin},
      {2, "wintun loaded", true, "Подключение прервалось (код 2). Попробуйте ещё раз."},
      {2, "CreateAdapter", true, "Не удалось подключиться (код 2" + admin},
      {2, "Failed to start TUN", true, "Не удалось подключиться (код 2" + admin},
      {std::nullopt, "x", true, "Подключение прервалось (код None). Попробуйте ещё раз."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exit_failure_message(c.code, c.tail,
                                   c.is_elevated ? std::function<bool()>(elevated)
                                                 : std::function<bool()>(not_elevated)),
              c.text)
        << c.tail;
  }
}

}  // namespace
}  // namespace kv::engine
