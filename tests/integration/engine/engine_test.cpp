// The engine against the sing-box stand-in. The stand-in's behaviour is steered through its
// environment variables (see tools/singbox-standin/README.md), which the children inherit.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "engine/exit_watch.h"
#include "engine/kill_switch_config.h"
#include "engine/singbox_runner.h"
#include "engine/vless_config.h"
#include "engine_harness.h"
#include "platform/singbox_system.h"
#include "support/files.h"

namespace kv::engine {
namespace {

using namespace std::chrono_literals;
using kv::testing::EngineHarness;
using kv::testing::ScopedEnv;
using Event = kv::testing::RecordingHost::Event;
using Clock = std::chrono::steady_clock;

// How long a test waits for what it expects before it gives up: a guard against hanging, far
// above what a loaded machine needs, never a measure of speed.
constexpr auto kHangGuard = 60s;

const std::string kUri =
    "vless://0f6c5a3e-1b2c-4d5e-8f90-a1b2c3d4e5f6@vpn.example.net:443?security=tls&sni=example.net";

Event ev(const char* name, nlohmann::json payload) {
  return {name, std::move(payload)};
}

using kv::testing::read_file;

TEST(Engine, ConnectThenDisconnect) {
  EngineHarness h;
  const auto start = Clock::now();
  auto connected = vpn_connect(h.ctx, kUri, std::nullopt);
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_GE(Clock::now() - start, 2s);  // the start-up window
  EXPECT_EQ(h.host->events(),
            (std::vector<Event>{ev("kill-switch-active", false), ev("vpn-status", true)}));
  EXPECT_EQ(h.host->refreshes(), 1);
  EXPECT_TRUE(is_singbox_running(*h.ctx->singbox));
  EXPECT_EQ(read_file(h.singbox_dir() / "active.json"),
            *build_vless_config(kUri, {}, platform::process_name_rule()));
  EXPECT_EQ(records::current_profile(*h.ctx->profile), (records::VpnProfile{kUri, "Karvessa VPN"}));
  EXPECT_TRUE(std::filesystem::exists(h.tmp.path() / "roaming" / "vpn-profile.json"));

  h.host->clear();
  ASSERT_TRUE(vpn_disconnect(h.ctx));
  EXPECT_EQ(h.host->events(),
            (std::vector<Event>{ev("vpn-status", false), ev("kill-switch-active", false)}));
  EXPECT_FALSE(is_singbox_running(*h.ctx->singbox));
  EXPECT_TRUE(h.ctx->watchers.wait_until_none(kHangGuard));
  EXPECT_EQ(h.host->events().size(), 2u);  // the stopped child's watcher stays silent
}

TEST(Engine, DisconnectWithNothingRunningStillReports) {
  EngineHarness h;
  ASSERT_TRUE(vpn_disconnect(h.ctx));
  EXPECT_EQ(h.host->events(),
            (std::vector<Event>{ev("vpn-status", false), ev("kill-switch-active", false)}));
  EXPECT_EQ(h.host->refreshes(), 1);
}

TEST(Engine, RefusalsBeforeAnythingStarts) {
  EngineHarness h;
  h.elevated = false;
  EXPECT_EQ(vpn_connect(h.ctx, kUri, "NL").error(), platform::tun_rights_texts().needs_rights);
  EXPECT_TRUE(h.host->events().empty());
  EXPECT_FALSE(std::filesystem::exists(h.singbox_dir() / "active.json"));
  EXPECT_EQ(records::current_profile(*h.ctx->profile).profile_label, "NL");  // stored anyway

  h.elevated = true;
  EXPECT_EQ(start_connection(h.ctx, "http://x").error(),
            "Unsupported connection URI (expected vless://)");
  auto rejected = start_connection(h.ctx, "vless://u@vpn.example.net?flow=bad");
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().starts_with("sing-box check failed:\n\n")) << rejected.error();
  EXPECT_NE(rejected.error().find("unsupported flow: bad"), std::string::npos) << rejected.error();
  EXPECT_TRUE(h.host->events().empty());
  EXPECT_EQ(h.host->refreshes(), 0);
}

// The stand-in colours its level words as sing-box does, on pipes and in the log file alike;
// none of that reaches a text the page shows.
TEST(Engine, TextsMadeFromSingboxOutputHoldNoColourCodes) {
  EngineHarness h;
  auto rejected = start_connection(h.ctx, "vless://u@vpn.example.net?flow=bad");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(
      rejected.error(),
      "sing-box check failed:\n\nFATAL[0000] initialize outbound[0]: unsupported flow: bad\n");

  auto version = singbox_version(h.ctx);
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(version->find('\x1b'), std::string::npos);

  h.short_start_window();
  ScopedEnv after("KV_STANDIN_EXIT_AFTER_MS", "2300");
  ScopedEnv code("KV_STANDIN_EXIT_CODE", "3");
  ASSERT_TRUE(start_connection(h.ctx, kUri));
  ASSERT_TRUE(h.ctx->watchers.wait_until_none(kHangGuard));
  // The log the exit was judged by is coloured; what came out of it is not.
  EXPECT_NE(read_file(h.singbox_dir() / "sing-box.log").find("\x1b[31mFATAL\x1b[0m"),
            std::string::npos);
  EXPECT_EQ(read_log_tail(h.singbox_dir() / "sing-box.log", 4000).find('\x1b'), std::string::npos);
  for (const Event& e : h.host->events())
    EXPECT_EQ(e.payload.dump().find("\\u001b"), std::string::npos) << e.name;
  EXPECT_EQ(h.host->events().back(), ev("singbox-exit", 3));
}

TEST(Engine, EarlyDeathInTheStartWindowIsReportedAndNothingIsKept) {
  EngineHarness h;
  ScopedEnv after("KV_STANDIN_EXIT_AFTER_MS", "500");
  ScopedEnv code("KV_STANDIN_EXIT_CODE", "1");
  // How soon the death is seen is a figure of bench_engine (scripts/bench), not asserted here.
  auto failed = start_connection(h.ctx, kUri);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Подключение прервалось (код 1). Попробуйте ещё раз.");
  EXPECT_FALSE(is_singbox_running(*h.ctx->singbox));
  EXPECT_EQ(h.host->events(), (std::vector<Event>{ev("kill-switch-active", false)}));
  EXPECT_EQ(h.ctx->watchers.wait_until_none(0ms), true);
}

TEST(Engine, EarlyDeathWithADriverFailureAsksForAdministratorRights) {
  EngineHarness h;
  ScopedEnv after("KV_STANDIN_EXIT_AFTER_MS", "300");
  ScopedEnv code("KV_STANDIN_EXIT_CODE", "1");
  ScopedEnv log("KV_STANDIN_LOG_TEXT", "ERROR wintun: create adapter FAILED");
  EXPECT_EQ(start_connection(h.ctx, kUri).error(),
            "Не удалось подключиться (код 1). " +
                std::string(platform::tun_rights_texts().after_failed_start));
}

TEST(Engine, UnrequestedExitWithKillSwitchOffIsReported) {
  EngineHarness h;
  h.short_start_window();
  ScopedEnv after("KV_STANDIN_EXIT_AFTER_MS", "2600");
  ScopedEnv code("KV_STANDIN_EXIT_CODE", "3");
  ASSERT_TRUE(start_connection(h.ctx, kUri));
  h.host->clear();
  // The delay of the report is a figure of bench_engine (scripts/bench); here only a hang guard.
  ASSERT_TRUE(h.host->wait_for_events(4, kHangGuard));
  EXPECT_EQ(
      h.host->events(),
      (std::vector<Event>{ev("vpn-status", false), ev("kill-switch-active", false),
                          ev("tray-error", "Подключение прервалось (код 3). Попробуйте ещё раз."),
                          ev("singbox-exit", 3)}));
  EXPECT_FALSE(is_singbox_running(*h.ctx->singbox));
}

TEST(Engine, CleanUnrequestedExitWithKillSwitchOffSendsNoFailure) {
  EngineHarness h;
  h.short_start_window();
  ScopedEnv after("KV_STANDIN_EXIT_AFTER_MS", "2300");
  ScopedEnv code("KV_STANDIN_EXIT_CODE", "0");
  ASSERT_TRUE(start_connection(h.ctx, kUri));
  h.host->clear();
  ASSERT_TRUE(h.ctx->watchers.wait_until_none(kHangGuard));
  EXPECT_EQ(h.host->events(),
            (std::vector<Event>{ev("vpn-status", false), ev("kill-switch-active", false)}));
  EXPECT_EQ(h.host->refreshes(), 1);
}

TEST(Engine, UnrequestedExitStartsTheKillSwitch) {
  EngineHarness h;
  h.short_start_window();
  h.set_kill_switch(true);
  ScopedEnv after("KV_STANDIN_EXIT_AFTER_MS", "2300");
  ScopedEnv code("KV_STANDIN_EXIT_CODE", "0");  // even a clean exit
  ScopedEnv only("KV_STANDIN_ONLY_FOR", "active.json");
  ASSERT_TRUE(start_connection(h.ctx, kUri));
  h.host->clear();
  ASSERT_TRUE(h.host->wait_for_events(2, kHangGuard));
  EXPECT_EQ(h.host->events(),
            (std::vector<Event>{ev("vpn-status", false), ev("kill-switch-active", true)}));
  EXPECT_TRUE(is_kill_switch_active(*h.ctx->singbox));
  EXPECT_TRUE(is_singbox_running(*h.ctx->singbox));
  EXPECT_EQ(read_file(h.singbox_dir() / "kill-switch.json"), build_kill_switch_config());

  // A connect replaces the kill switch by the tunnel.
  h.host->clear();
  ASSERT_TRUE(start_connection(h.ctx, kUri));
  EXPECT_EQ(h.host->events(),
            (std::vector<Event>{ev("kill-switch-active", false), ev("vpn-status", true)}));
  EXPECT_FALSE(is_kill_switch_active(*h.ctx->singbox));
}

TEST(Engine, KillSwitchChildDyingIsReportedOnceAndNotRestarted) {
  EngineHarness h;
  h.short_start_window();
  h.set_kill_switch(true);
  ScopedEnv after("KV_STANDIN_EXIT_AFTER_MS", "2300");
  ScopedEnv code("KV_STANDIN_EXIT_CODE", "1");
  ASSERT_TRUE(start_connection(h.ctx, kUri));
  h.host->clear();
  ASSERT_TRUE(h.host->wait_for_events(6, kHangGuard));
  ASSERT_TRUE(h.ctx->watchers.wait_until_none(kHangGuard));
  EXPECT_EQ(
      h.host->events(),
      (std::vector<Event>{ev("vpn-status", false), ev("kill-switch-active", true),
                          ev("vpn-status", false), ev("kill-switch-active", false),
                          ev("tray-error", "Подключение прервалось (код 1). Попробуйте ещё раз."),
                          ev("singbox-exit", 1)}));
  EXPECT_FALSE(is_singbox_running(*h.ctx->singbox));
  EXPECT_FALSE(is_kill_switch_active(*h.ctx->singbox));
}

TEST(Engine, KillSwitchStartFailureSendsOneTrayError) {
  EngineHarness h;
  h.short_start_window();
  h.set_kill_switch(true);
  ScopedEnv after("KV_STANDIN_EXIT_AFTER_MS", "2300");
  ScopedEnv code("KV_STANDIN_EXIT_CODE", "1");
  ScopedEnv only("KV_STANDIN_ONLY_FOR", "active.json");
  ASSERT_TRUE(start_connection(h.ctx, kUri));
  h.host->clear();
  // The kill-switch document cannot be written: its name is taken by a folder.
  std::filesystem::create_directories(h.singbox_dir() / "kill-switch.json" / "x");
  ASSERT_TRUE(h.ctx->watchers.wait_until_none(kHangGuard));
  auto events = h.host->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "tray-error");
  EXPECT_NE(events[0].payload.get<std::string>().find("(os error "), std::string::npos);
  EXPECT_EQ(h.host->refreshes(), 0);
  EXPECT_FALSE(is_kill_switch_active(*h.ctx->singbox));
}

TEST(Engine, DisconnectRightAfterAnExitIsSilent) {
  EngineHarness h;
  h.short_start_window();
  h.set_kill_switch(true);
  ScopedEnv after("KV_STANDIN_EXIT_AFTER_MS", "2300");
  ScopedEnv code("KV_STANDIN_EXIT_CODE", "1");
  // The watcher looks only after 8 s, long after the child's death: the disconnect below comes
  // after the child has ended and before its watcher has seen that.
  h.ctx->timing.watch_interval = 8s;
  ASSERT_TRUE(start_connection(h.ctx, kUri));
  const auto ended_unseen = [&] {
    return h.ctx->singbox->child().with([](SingboxChild& slot) {
      if (!slot.process) return std::optional<bool>();  // taken out by the watcher
      auto state = slot.process->poll();  // an ended child keeps its exit code for the watcher
      return std::optional<bool>(state && state->has_value());
    });
  };
  const auto deadline = Clock::now() + kHangGuard;
  std::optional<bool> ended;
  while ((ended = ended_unseen().value_or(std::nullopt)) == false && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(ended, true) << "the child was not seen ended before its watcher looked";
  h.host->clear();
  ASSERT_TRUE(stop_connection(h.ctx));
  ASSERT_TRUE(h.ctx->watchers.wait_until_none(kHangGuard));
  for (const Event& e : h.host->events()) {
    EXPECT_NE(e.name, "tray-error");
    EXPECT_NE(e.name, "singbox-exit");
    EXPECT_NE(e, ev("kill-switch-active", true));
  }
  EXPECT_FALSE(is_singbox_running(*h.ctx->singbox));
  EXPECT_FALSE(is_kill_switch_active(*h.ctx->singbox));
}

TEST(Engine, OverlappingConnectsAndADisconnectInTheStartWindowLoseNoChild) {
  EngineHarness h;
  // On the worker pool, as the command dispatcher runs them.
  auto first = h.ctx->worker_pool->submit([&] { return vpn_connect(h.ctx, kUri, "A"); });
  auto second = h.ctx->worker_pool->submit([&] { return vpn_connect(h.ctx, kUri, "B"); });
  // A connect is in its start window once the child's log has been opened.
  const auto deadline = Clock::now() + kHangGuard;
  while (!std::filesystem::exists(h.singbox_dir() / "sing-box.log") && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  auto disconnect = h.ctx->worker_pool->submit([&] { return vpn_disconnect(h.ctx); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(disconnect.get());
#ifndef _WIN32
  // The three run one after another in an order of the scheduler's choosing: a connect that
  // came after the disconnect leaves its child running, and only that one.
  const bool running = is_singbox_running(*h.ctx->singbox);
  // No stand-in started here runs unnoticed. (POSIX only: pgrep finds them by the configuration
  // path in their command lines.)
  const auto standins = [&] {
    auto ps = platform::run_to_completion(
        {"/usr/bin/pgrep", {"-f", h.singbox_dir().string()}, {}, {}, {}, {}, true, {}});
    EXPECT_TRUE(ps);
    return ps ? ps->stdout_bytes : std::string("?");
  };
  const std::string found = standins();
  EXPECT_EQ(std::count(found.begin(), found.end(), '\n'), running ? 1 : 0) << found;
#endif
  ASSERT_TRUE(vpn_disconnect(h.ctx));
  EXPECT_FALSE(is_singbox_running(*h.ctx->singbox));
  ASSERT_TRUE(h.ctx->watchers.wait_until_none(kHangGuard));
#ifndef _WIN32
  EXPECT_EQ(standins(), "");
#endif
  const auto events = h.host->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), ev("kill-switch-active", false));
}

TEST(Engine, VersionAndDirectStart) {
  EngineHarness h;
  auto version = singbox_version(h.ctx);
  ASSERT_TRUE(version) << version.error();
  EXPECT_TRUE(version->starts_with("sing-box version 1.12.")) << *version;
  EXPECT_NE(version->back(), '\n');

  const auto config = h.tmp.path() / "mine.json";
  std::ofstream(config, std::ios::binary) << build_kill_switch_config();
  ASSERT_TRUE(singbox_start(h.ctx, config));
  EXPECT_EQ(h.host->events(), (std::vector<Event>{ev("vpn-status", true)}));
  EXPECT_EQ(read_file(h.singbox_dir() / "active.json"), build_kill_switch_config());

  std::ofstream(config, std::ios::binary) << "{\"bogus\": 1}";
  auto rejected = singbox_start(h.ctx, config);
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().starts_with("sing-box check failed:")) << rejected.error();
  EXPECT_TRUE(is_singbox_running(*h.ctx->singbox));  // the running child is left alone
  EXPECT_EQ(read_file(h.singbox_dir() / "active.json"), build_kill_switch_config());
}

}  // namespace
}  // namespace kv::engine
