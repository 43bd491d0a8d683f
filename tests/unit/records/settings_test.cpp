/*
 * Tests the settings record. read_settings parses it strictly, from a whole text or from a pointer
 * into a parsed document, and settings_file_form and settings_compact_form write it. load_settings
 * and vpn_set_settings store it in the roaming folder, with autostart applied through
 * platform::FakeAutostart. vpn_set_settings writes the file first and then applies autostart.
 * Unlike the profile, memory takes the new value even when a later step fails. A poisoned state
 * reads as defaults and refuses further sets.
 */
#include "records/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fakes/fake_autostart.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kv::records {
namespace {

namespace fs = std::filesystem;

// Default settings with only kill_switch turned on.
VpnSettings with_kill_switch() {
  VpnSettings s;
  s.kill_switch = true;
  return s;
}

using kv::testing::read_file;
using kv::testing::write_file;

// A throw inside record().with leaves the state poisoned; the check also confirms that the
// exception reaches the caller.
void poison(VpnSettingsState& state) {
  EXPECT_THROW(state.record().with([](VpnSettings&) -> void { throw std::runtime_error("x"); }),
               std::runtime_error);
}

// Whitespace around the object is allowed. split_tunnel_mode is either a string or an object with
// one key whose value is null or an empty object. Process names are kept as given, spaces and
// duplicates included. Unknown keys are ignored whatever they hold, duplicates included, and key
// names are matched case by case, so "Kill_Switch" is just another unknown key.
TEST(SettingsReading, AcceptedInputs) {
  VpnSettings include_mode;
  include_mode.split_tunnel.split_tunnel_mode = SplitTunnelMode::include;
  VpnSettings processes;
  processes.split_tunnel.split_tunnel_processes = {" a ", "a", "Браузер.exe"};
  const std::vector<std::pair<std::string, VpnSettings>> cases = {
      {"{}", {}},
      {" \r\n\t{}\n  ", {}},
      {R"({"kill_switch":true})", with_kill_switch()},
      {R"({"split_tunnel_mode":{"include":null}})", include_mode},
      {R"({"split_tunnel_mode":{"include":{}}})", include_mode},
      {R"({"split_tunnel_mode":"include"})", include_mode},
      {R"({"split_tunnel_processes":[" a ","a","Браузер.exe"]})", processes},
      {R"({"Kill_Switch":5,"other":{"x":[1,{"y":null,"y":2}]},"other":1,"kill_switch":true})",
       with_kill_switch()},
  };
  for (const auto& [text, expected] : cases) {
    auto read = read_settings(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
    EXPECT_EQ(*read, expected) << text;
  }
}

// Known fields need their exact type: a bool, a string or an array of strings, with no null. Each
// known key may appear only once, and mode names must match exactly. Non-object roots, trailing
// text, a byte-order mark and invalid UTF-8 anywhere are rejected.
TEST(SettingsReading, RejectedInputs) {
  for (const char* text : {"",
                           "[]",
                           "null",
                           "\"x\"",
                           "1",
                           "{} x",
                           "\xEF\xBB\xBF{}",
                           "{\"a\":\"\xC3\"}",
                           R"({"kill_switch":null})",
                           R"({"kill_switch":1})",
                           R"({"autostart_enabled":"true"})",
                           R"({"kill_switch":true,"kill_switch":true})",
                           R"({"split_tunnel_mode":"include","split_tunnel_mode":"include"})",
                           R"({"split_tunnel_mode":"Include"})",
                           R"({"split_tunnel_mode":""})",
                           R"({"split_tunnel_mode":{"include":1}})",
                           R"({"split_tunnel_mode":{"other":null}})",
                           R"({"split_tunnel_mode":{"include":null,"exclude":null}})",
                           R"({"split_tunnel_mode":{"include":null,"include":null}})",
                           R"({"split_tunnel_mode":{"include":{"a":1}}})",
                           R"({"split_tunnel_mode":{}})",
                           R"({"split_tunnel_processes":null})",
                           R"({"split_tunnel_processes":"a.exe"})",
                           R"({"split_tunnel_processes":["a",1]})",
                           R"({"kill_switch":true,"split_tunnel_processes":null})"}) {
    EXPECT_FALSE(read_settings(text).has_value()) << text;
  }
}

// Only the part under the pointer is checked. Duplicate keys elsewhere pass, duplicates inside it
// fail, and a pointer to nothing fails.
TEST(SettingsReading, ArgumentInsideALargerDocument) {
  auto doc = json::parse_strict(
      R"({"settings":{"kill_switch":true},"x":{"kill_switch":1,"kill_switch":2}})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(read_settings(*doc, "/settings"), with_kill_switch());
  auto dup = json::parse_strict(R"({"settings":{"kill_switch":true,"kill_switch":false}})");
  EXPECT_FALSE(read_settings(*dup, "/settings").has_value());
  EXPECT_FALSE(read_settings(*doc, "/missing").has_value());
}

TEST(SettingsWriting, FileAndCompactForms) {
  // Defaults are kill switch off, update check on, mode exclude and an empty process list, always
  // written in this field order.
  EXPECT_EQ(settings_file_form({}),
            "{\n  \"kill_switch\": false,\n  \"updater_check_on_start\": true,\n"
            "  \"autostart_enabled\": false,\n  \"split_tunnel_enabled\": false,\n"
            "  \"split_tunnel_mode\": \"exclude\",\n  \"split_tunnel_processes\": []\n}");
  VpnSettings s;
  s.autostart_enabled = true;
  s.split_tunnel = {true, SplitTunnelMode::include, {"Телеграм.exe", "a\"b\\c\t\x01"}};
  EXPECT_EQ(settings_file_form(s),
            "{\n  \"kill_switch\": false,\n  \"updater_check_on_start\": true,\n"
            "  \"autostart_enabled\": true,\n  \"split_tunnel_enabled\": true,\n"
            "  \"split_tunnel_mode\": \"include\",\n  \"split_tunnel_processes\": [\n"
            "    \"Телеграм.exe\",\n    \"a\\\"b\\\\c\\t\\u0001\"\n  ]\n}");
  // The same fields and escapes as the file form, without any whitespace.
  EXPECT_EQ(settings_compact_form(s),
            "{\"kill_switch\":false,\"updater_check_on_start\":true,\"autostart_enabled\":true,"
            "\"split_tunnel_enabled\":true,\"split_tunnel_mode\":\"include\","
            "\"split_tunnel_processes\":[\"Телеграм.exe\",\"a\\\"b\\\\c\\t\\u0001\"]}");
}

class SettingsFile : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // The roaming folder ends in the application identifier folder, which load_settings creates.
  fs::path roaming = tmp.path() / "roaming" / "com.karvessavpn.desktop";
  platform::FixedAppDirs dirs{roaming, tmp.path() / "local"};
  fs::path file = roaming / "vpn-settings.json";
  platform::FakeAutostart autostart;
};

TEST_F(SettingsFile, LoadFallsBackToDefaultsWithoutTouchingTheFile) {
  // With no file, loading gives defaults and creates the folder but not the file.
  EXPECT_EQ(current_settings(*load_settings(dirs)), VpnSettings{});
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_directory(roaming));

  // A file that does not parse gives defaults and keeps its bytes.
  for (std::string bad : {R"({"kill_switch":true,"split_tunnel_mode":"Include"})",
                          "\xEF\xBB\xBF{\"kill_switch\":true}", "{\"kill_switch\":true}x"}) {
    write_file(file, bad);
    EXPECT_EQ(current_settings(*load_settings(dirs)), VpnSettings{}) << bad;
    EXPECT_EQ(read_file(file), bad);
  }
  // Trailing whitespace after the object is accepted.
  write_file(file, "{\"kill_switch\":true}\n ");
  EXPECT_EQ(current_settings(*load_settings(dirs)), with_kill_switch());

  platform::FixedAppDirs nowhere{fail("unknown path"), fail("unknown path")};
  // Even with no roaming folder known, loading still gives defaults.
  EXPECT_EQ(current_settings(*load_settings(nowhere)), VpnSettings{});
}

TEST_F(SettingsFile, SetWritesTheFileThenAppliesAutostart) {
  write_file(file, R"({"kill_switch":true,"extra":1})");
  auto state = load_settings(dirs);
  VpnSettings s = current_settings(*state);
  s.autostart_enabled = true;
  // The whole file is rewritten from settings_file_form, so the unknown "extra" key is dropped.
  ASSERT_TRUE(vpn_set_settings(dirs, autostart, s, *state));
  EXPECT_EQ(read_file(file), settings_file_form(s));
  EXPECT_EQ(read_file(file).find("extra"), std::string::npos);
  EXPECT_EQ(autostart.enables, 1);
  EXPECT_TRUE(autostart.present);

  // Unchanged flag with a matching entry: the entry is only queried.
  ASSERT_TRUE(vpn_set_settings(dirs, autostart, s, *state));
  EXPECT_EQ(autostart.enables, 1);
  EXPECT_EQ(autostart.disables, 0);
}

// A present entry that is switched off counts as not enabled. With autostart on, it is enabled
// again. With autostart off it is left alone, and only an active entry is removed.
TEST_F(SettingsFile, AutostartFollowsTheSwitchedOffState) {
  VpnSettings on;
  on.autostart_enabled = true;
  VpnSettingsState state(on);
  autostart.present = true;
  autostart.switched_off = true;
  ASSERT_TRUE(apply_autostart(autostart, state));
  EXPECT_EQ(autostart.enables, 1);
  EXPECT_FALSE(autostart.switched_off);

  VpnSettingsState off(VpnSettings{});
  autostart.switched_off = true;
  ASSERT_TRUE(apply_autostart(autostart, off));
  EXPECT_EQ(autostart.disables, 0);
  EXPECT_TRUE(autostart.present);

  autostart.switched_off = false;
  ASSERT_TRUE(apply_autostart(autostart, off));
  EXPECT_EQ(autostart.disables, 1);
  EXPECT_FALSE(autostart.present);
}

TEST_F(SettingsFile, FailuresReachTheCallerAfterTheRecordChanged) {
  auto state = load_settings(dirs);

  autostart.query_error = "registry says no";
  // The file was already written when the autostart query failed.
  EXPECT_EQ(vpn_set_settings(dirs, autostart, with_kill_switch(), *state).error(),
            "registry says no");
  EXPECT_EQ(read_file(file), settings_file_form(with_kill_switch()));
  autostart.query_error.reset();

  platform::FixedAppDirs nowhere{fail("unknown path"), fail("unknown path")};
  EXPECT_EQ(vpn_set_settings(nowhere, autostart, VpnSettings{}, *state).error(), "unknown path");
  // The folder lookup fails, yet memory already holds the new value.
  EXPECT_EQ(current_settings(*state), VpnSettings{});

  // The file's place is taken by a folder: the write fails with the system's text and the
  // record in memory keeps the new value.
  fs::remove(file);
  fs::create_directories(file / "x");
  auto failed = vpn_set_settings(dirs, autostart, with_kill_switch(), *state);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("(os error "), std::string::npos) << failed.error();
  EXPECT_EQ(current_settings(*state), with_kill_switch());
}

TEST_F(SettingsFile, PoisonedLock) {
  auto state = load_settings(dirs);
  ASSERT_TRUE(vpn_set_settings(dirs, autostart, with_kill_switch(), *state));
  // Poisoning after a successful set: the state then reads as defaults.
  poison(*state);
  EXPECT_EQ(current_settings(*state), VpnSettings{});
  EXPECT_EQ(vpn_set_settings(dirs, autostart, VpnSettings{}, *state).error(),
            "poisoned lock: another task failed inside");
  // The refused set leaves the last written file as it was.
  EXPECT_EQ(read_file(file), settings_file_form(with_kill_switch()));
}

}  // namespace
}  // namespace kv::records
