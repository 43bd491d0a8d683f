/*
 * Tests the command dispatcher reached through invoke_handler: which names it takes, how it
 * refuses malformed arguments, what the record commands store and answer, and how connection state
 * and asynchronous commands reply. The Commands fixture fills a fresh EngineContext with
 * directories under a temporary folder, a host that drops everything, plain protection, a fake
 * autostart and no sing-box location that exists, so a connect that passes its arguments fails at
 * the executable check. Every test goes through call(), which hands the dispatcher a callback that
 * fulfils a promise and then blocks on its future, so answers given from pool threads are in hand
 * before any assertion runs.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

#include "fakes/fake_autostart.h"
#include "fakes/plain_protection.h"
#include "platform/process.h"
#include "platform/singbox_system.h"
#include "support/fake_child.h"
#include "support/temp_dir.h"

namespace kv::app {
namespace {

// Host that drops every emitted event and tray refresh, so commands can report with no window
// present.
class NullHost final : public engine::EngineHost {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
  void refresh_tray() override {}
};

class Commands : public ::testing::Test {
 protected:
  // The body runs after tmp, autostart and services are constructed, so paths can sit under tmp
  // and services.autostart can be pointed at the same fake the tests count queries on.
  Commands() {
    auto& e = *services.engine;
    // Roaming and local directories live in the temporary folder; ArgumentRules checks the roaming
    // one to show that rejected calls wrote no record files.
    e.dirs = std::make_shared<platform::FixedAppDirs>(tmp.path() / "roaming", tmp.path() / "local");
    e.singbox = std::make_shared<engine::SingboxState>();
    e.settings = std::make_shared<records::VpnSettingsState>(records::VpnSettings{});
    e.profile = std::make_shared<records::VpnProfileState>(records::VpnProfile{});
    e.protection = std::make_shared<platform::PlainProtection>();
    e.host = std::make_shared<NullHost>();
    // No sing-box anywhere: a connect that gets past its arguments fails at the check.
    e.locations = {std::nullopt, tmp.path() / "build", fail("unknown path"), tmp.path() / "target"};
    // Answers elevated whatever account the test process runs under.
    e.is_elevated = [] { return true; };
    e.blocking_pool = std::make_shared<ThreadPool>(1);
    e.worker_pool = std::make_shared<ThreadPool>(2);
    services.autostart = autostart;
  }

  // Calls the command and waits for its answer; nothing when the dispatcher did not take it.
  std::optional<Reply> call(const std::string& name, const std::string& args = "{}",
                            bool raw = false) {
    // The promise is held by shared_ptr so the capturing lambda stays copyable and the promise
    // lives as long as any copy of the callback.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    // A false return means the dispatcher did not take the name and will never answer, so the
    // future must not be waited on; that is why this returns before get().
    if (!invoke_handler(services, CommandCall::from_text(name, args, raw),
                        [promise](Reply r) { promise->set_value(std::move(r)); })) {
      return std::nullopt;
    }
    // Blocks until the callback has run, on whichever thread answered.
    return answer.get();
  }

  // Records a non-fatal failure when there is no reply or the reply succeeded, and then returns an
  // empty string, so a loop over a case table goes on to the next case.
  std::string error_of(const std::string& name, const std::string& args, bool raw = false) {
    auto reply = call(name, args, raw);
    EXPECT_TRUE(reply && !reply->has_value()) << name << " " << args;
    return reply && !reply->has_value() ? reply->error() : "";
  }

  // Declared first so it is built before the constructor body uses its path and destroyed after
  // services, once the engine state and its pools are gone.
  kv::testing::TempDir tmp;
  std::shared_ptr<platform::FakeAutostart> autostart = std::make_shared<platform::FakeAutostart>();
  // Starts as an empty EngineContext; the constructor fills in each member the commands read.
  CommandServices services{std::make_shared<engine::EngineContext>(), nullptr};
};

// Matching is exact: an uppercase name, a trailing underscore and a plugin-style name are all left
// untaken, while each listed name is taken with the default "{}" arguments.
TEST_F(Commands, OnlyTheThirteenNamesAreTaken) {
  EXPECT_FALSE(call("VPN_CONNECT"));
  EXPECT_FALSE(call("vpn_connect_"));
  EXPECT_FALSE(call("plugin:event|listen"));
  EXPECT_FALSE(call("app_platform_"));
  for (const char* name :
       {"vpn_disconnect", "vpn_is_connected", "vpn_is_kill_switch_active", "vpn_get_profile",
        "vpn_get_settings", "singbox_stop", "singbox_version", "app_platform"}) {
    EXPECT_TRUE(call(name)) << name;
  }
}

// The page sends this word as the device's platform to the account service, which knows
// "windows", "macos", "android", "ios", "linux" and "web", and words the autostart switch by it.
TEST_F(Commands, AppPlatformAnswersThisSystemsAccountServiceWord) {
#ifdef _WIN32
  const std::string expected = "windows";
#else
  const std::string expected = "linux";
#endif
  // An extra, unknown argument key does not change the answer.
  for (const char* args : {"{}", R"({"ignored":1})"}) {
    auto reply = call("app_platform", args);
    ASSERT_TRUE(reply && reply->has_value()) << args;
    EXPECT_EQ(reply->value(), expected) << args;
  }
}

// Each message names the first offending argument and the command; an array payload counts as
// missing the key, and a raw bytes payload gets its own wording.
TEST_F(Commands, ArgumentRules) {
  struct Case {
    std::string name, args;
    bool raw;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"vpn_connect", "{}", false,
       "invalid args `connectionUri` for command `vpn_connect`: command vpn_connect missing "
       "required key connectionUri"},
      {"vpn_connect", "[1]", false,
       "invalid args `connectionUri` for command `vpn_connect`: command vpn_connect missing "
       "required key connectionUri"},
      {"vpn_connect", R"({"connectionUri":null})", false,
       "invalid args `connectionUri` for command `vpn_connect`: invalid type: null, expected a "
       "string"},
      {"vpn_connect", R"({"connectionUri":5})", false,
       "invalid args `connectionUri` for command `vpn_connect`: invalid type: integer `5`, "
       "expected a string"},
      {"vpn_connect", R"({"connectionUri":"vless://u@h","profileLabel":false})", false,
       "invalid args `profileLabel` for command `vpn_connect`: invalid type: boolean `false`, "
       "expected a string"},
      {"vpn_save_profile", "x", true,
       "invalid args `connectionUri` for command `vpn_save_profile`: command vpn_save_profile "
       "expected a value for "
       "key connectionUri but the IPC call used a bytes payload"},
      {"singbox_start", R"({"configPath":[]})", false,
       "invalid args `configPath` for command `singbox_start`: invalid type: sequence, expected a "
       "string"},
      {"vpn_set_settings", "{}", false,
       "invalid args `settings` for command `vpn_set_settings`: command vpn_set_settings missing "
       "required key settings"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(c.name, c.args, c.raw), c.error) << c.name << " " << c.args;

  // An unknown mode word, a duplicated key and a non-object all fail; only the common prefix is
  // fixed, not the detail after it.
  for (const char* bad :
       {R"({"settings":{"split_tunnel_mode":"all"}})",
        R"({"settings":{"kill_switch":true,"kill_switch":false}})", R"({"settings":[]})"}) {
    EXPECT_TRUE(error_of("vpn_set_settings", bad)
                    .starts_with("invalid args `settings` for command `vpn_set_settings`: "))
        << bad;
  }
  // Nothing was saved or changed by the rejected calls.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "roaming" / "vpn-profile.json"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "roaming" / "vpn-settings.json"));
  // Zero queries shows the rejected settings calls never reached autostart.
  EXPECT_EQ(autostart->queries, 0);
}

TEST_F(Commands, RecordsAndTheirReplies) {
  // The defaults, with key order fixed by comparing the dumped text.
  EXPECT_EQ(
      call("vpn_get_settings")->value().dump(),
      R"({"kill_switch":false,"updater_check_on_start":true,"autostart_enabled":false,)"
      R"("split_tunnel_enabled":false,"split_tunnel_mode":"exclude","split_tunnel_processes":[]})");
  EXPECT_EQ(call("vpn_get_profile")->value().dump(),
            R"({"connection_uri":null,"profile_label":"Karvessa VPN"})");

  // The mode is accepted in its object form {"include":null}, and unknown keys inside and outside
  // settings are ignored.
  auto saved =
      call("vpn_set_settings",
           R"({"settings":{"kill_switch":true,"split_tunnel_mode":{"include":null},"x":1},"y":2})");
  ASSERT_TRUE(saved->has_value()) << saved->error();
  // A successful save answers null.
  EXPECT_TRUE(saved->value().is_null());
  EXPECT_EQ(call("vpn_get_settings")->value()["split_tunnel_mode"], "include");

  // An empty label is stored as the default label, as the next check shows.
  ASSERT_TRUE(call("vpn_save_profile", R"({"connectionUri":"vless://u@h","profileLabel":""})")
                  ->has_value());
  EXPECT_EQ(call("vpn_get_profile")->value().dump(),
            R"({"connection_uri":"vless://u@h","profile_label":"Karvessa VPN"})");
  // With both keys absent the save still succeeds and keeps the stored link.
  ASSERT_TRUE(call("vpn_save_profile", "{}")->has_value());  // both absent: saved again, unchanged
  EXPECT_EQ(call("vpn_get_profile")->value()["connection_uri"], "vless://u@h");

  // The preview answers the built document as indented text that begins with its dns section; a
  // link with any other scheme is refused with the message below.
  auto preview =
      call("vpn_build_config_preview", R"({"connectionUri":"vless://u@h","profileLabel":"x"})");
  ASSERT_TRUE(preview->has_value());
  EXPECT_TRUE(preview->value().get<std::string>().starts_with("{\n  \"dns\""));
  EXPECT_EQ(error_of("vpn_build_config_preview", R"({"connectionUri":"http://x"})"),
            "Unsupported connection URI (expected vless://)");
}

TEST_F(Commands, ConnectionStateQueries) {
  using kv::testing::FakeChild;
  auto& singbox = *services.engine->singbox;
  EXPECT_EQ(call("vpn_is_connected")->value(), false);
  auto probe = std::make_shared<FakeChild::Probe>();
  // Fills the shared child slot with a fake child numbered 1, so singbox_stop has something to
  // terminate; the probe counts terminations.
  singbox.child().with([&](engine::SingboxChild& slot) {
    slot = {1, std::make_unique<FakeChild>(probe)};
  });
  engine::set_kill_switch_active(singbox, true);
  // A child in the slot with the kill switch on still does not make vpn_is_connected true.
  EXPECT_EQ(call("vpn_is_connected")->value(), false);
  EXPECT_EQ(call("vpn_is_kill_switch_active")->value(), true);

  EXPECT_TRUE(call("singbox_stop")->value().is_null());
  EXPECT_EQ(probe->terminations, 1);
  EXPECT_EQ(call("vpn_is_kill_switch_active")->value(), true);  // left as it was
  // The stop left its request flag set, and take_stop_requested reads it back.
  EXPECT_TRUE(engine::take_stop_requested(singbox));
  EXPECT_TRUE(call("singbox_stop")->value().is_null());  // nothing to stop
}

// With no sing-box the connect fails, yet a null profileLabel has already been stored as the
// default label; disconnect still answers null, and the version query reports the missing
// executable.
TEST_F(Commands, AsynchronousCommandsAnswerFromTheirTask) {
  auto connect = call("vpn_connect", R"({"connectionUri":"vless://u@h","profileLabel":null})");
  ASSERT_TRUE(connect && !connect->has_value());
  // Where sing-box needs a TUN driver library (Windows), its absence is reported first.
  const std::optional<std::string> driver = platform::tun_driver_library_name();
  // Example: where tun_driver_library_name gives a name, the error must begin with that name
  // followed by " not found"; otherwise with the missing executable text.
  const std::string missing = driver ? *driver + " not found" : "sing-box executable not found.";
  EXPECT_TRUE(connect->error().starts_with(missing)) << connect->error();
  EXPECT_EQ(records::current_profile(*services.engine->profile),
            (records::VpnProfile{"vless://u@h", "Karvessa VPN"}));
  EXPECT_TRUE(call("vpn_disconnect")->value().is_null());
  EXPECT_TRUE(call("singbox_version")->error().starts_with("sing-box executable not found."));
}

// Data protection whose key store cannot be reached.
class UnreachableProtection final : public platform::DataProtection {
 public:
  // Both directions fail with the same unreachable text; nothing reads as already protected.
  Result<std::string> protect(std::string_view) override { return unreachable(); }
  Result<std::string> unprotect(std::string_view) override { return unreachable(); }
  bool is_protected(std::string_view) const override { return false; }

 private:
  static Result<std::string> unreachable() {
    return fail(std::string(platform::kKeyStoreUnreachableText));
  }
};

// A profile that cannot be saved changes nothing in memory: the tray keeps the stored profile.
// The connect goes on without it; the page's save is told why, from a worker.
TEST_F(Commands, AProfileThatCannotBeSavedStaysAsItWas) {
  // Replaced after the fixture is built, so only this test saves through the failing store.
  services.engine->protection = std::make_shared<UnreachableProtection>();
  auto connect = call("vpn_connect", R"({"connectionUri":"vless://u@h","profileLabel":"NL"})");
  ASSERT_TRUE(connect && !connect->has_value());
  // The failed save does not become the connect's error.
  EXPECT_EQ(connect->error().find(platform::kKeyStoreUnreachableText), std::string::npos);
  // An explicit save reports the store's text exactly.
  EXPECT_EQ(error_of("vpn_save_profile", R"({"connectionUri":"vless://v@h"})"),
            platform::kKeyStoreUnreachableText);
  EXPECT_EQ(records::current_profile(*services.engine->profile), records::VpnProfile{});
}

}  // namespace
}  // namespace kv::app
