/*
 * Tests how tray menu and tray icon events drive the engine and the main window. The fixture
 * builds an engine context over fresh state in a temporary folder, a host that records what it is
 * told, and a fake desktop whose main window starts hidden, minimised and unfocused. Connect runs
 * as a task on the worker pool, so a test must wait for that task before checking its events. Quit
 * goes to `exit_app`, which only records the code, so the test process keeps running.
 */
#include "app/tray_menu.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "engine/connection.h"
#include "fakes/fake_desktop.h"
#include "platform/singbox_system.h"
#include "support/temp_dir.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;

// Records each emitted event and counts tray refreshes under a mutex, since connect reports from
// the worker pool's thread while the test reads on its own.
class Recorder final : public engine::EngineHost {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
  }
  void refresh_tray() override {
    std::lock_guard lock(mutex);
    ++refreshes;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  int refreshes = 0;
};

class TrayMenu : public ::testing::Test {
 protected:
  TrayMenu() {
    auto& e = *ctx.engine;
    e.dirs = std::make_shared<platform::FixedAppDirs>(tmp.path() / "roaming", tmp.path() / "local");
    e.singbox = std::make_shared<engine::SingboxState>();
    e.settings = std::make_shared<records::VpnSettingsState>(records::VpnSettings{});
    e.profile = std::make_shared<records::VpnProfileState>(records::VpnProfile{});
    e.host = host;
    e.locations = {std::nullopt, tmp.path() / "build", fail("unknown path"), tmp.path() / "target"};
    // Never elevated, so a connect with a usable profile fails on the rights check, as
    // FailedConnectReportsItsText expects.
    e.is_elevated = [] { return false; };
    // One thread each: tasks on a pool run one at a time, which click_connect relies on.
    e.blocking_pool = std::make_shared<ThreadPool>(1);
    e.worker_pool = std::make_shared<ThreadPool>(1);
    ctx.desktop = &desktop;
    ctx.exit_app = [this](int code) { exit_codes.push_back(code); };
  }

  // Runs the connect item and waits for its task.
  void click_connect() {
    on_tray_menu_event(ctx, "tray_connect");
    // The empty task can only run once the single worker is free of the connect task, so waiting
    // on it means the connect's events are already recorded.
    ctx.engine->worker_pool->submit([] {}).get();
  }

  kv::testing::TempDir tmp;
  std::shared_ptr<Recorder> host = std::make_shared<Recorder>();
  host::FakeDesktop desktop;
  std::shared_ptr<host::FakeWindow> window = desktop.add_window("main", {false, true, false});
  TrayContext ctx{
      std::make_shared<engine::EngineContext>(), std::make_shared<TrayState>(), nullptr, {}};
  std::vector<int> exit_codes;
};

TEST_F(TrayMenu, ConnectWithoutAUsableProfileReportsAndShowsTheWindow) {
  // No URI at all, an empty one, and one with an upper-case scheme; each must give the same
  // no-profile report.
  for (std::optional<std::string> uri :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("VLESS://u@h")}) {
    host->events.clear();
    window->set_flags({false, true, false});
    records::update_profile(*ctx.engine->profile, uri, std::nullopt);
    // update_profile leaves the URI as it is when given nullopt, so the first case clears it by
    // hand.
    if (!uri)
      ctx.engine->profile->record().with([](records::VpnProfile& p) { p.connection_uri.reset(); });
    click_connect();
    ASSERT_EQ(host->events.size(), 1u);
    EXPECT_EQ(host->events[0],
              std::make_pair(std::string("tray-error"), nlohmann::json(kNoProfileText)));
    // The window ends visible, restored and focused, so the user sees the error.
    EXPECT_EQ(window->flags(), (host::FakeWindow::Flags{true, false, true}));
  }
}

TEST_F(TrayMenu, FailedConnectReportsItsText) {
  records::update_profile(*ctx.engine->profile, "vless://u@h", std::nullopt);
  click_connect();
  ASSERT_EQ(host->events.size(), 1u);
  EXPECT_EQ(host->events[0].second, std::string(platform::tun_rights_texts().needs_rights));
  EXPECT_TRUE(window->flags().visible);
  // The connect failed, yet the profile was still given a non-empty label.
  EXPECT_FALSE(records::current_profile(*ctx.engine->profile).profile_label.empty());
}

TEST_F(TrayMenu, DisconnectQuitOpenAndIcon) {
  on_tray_menu_event(ctx, "tray_disconnect");
  // Nothing was running, yet the disconnect still reports both states and refreshes the tray.
  EXPECT_EQ(host->events.size(), 2u);  // vpn-status false, kill-switch-active false
  EXPECT_EQ(host->refreshes, 2);       // the disconnect's own and the handler's

  // Throwing inside the child slot's lock poisons it, so the next disconnect cannot read the
  // child.
  EXPECT_THROW(ctx.engine->singbox->child().with(
                   [](engine::SingboxChild&) -> void { throw std::runtime_error("x"); }),
               std::runtime_error);
  host->events.clear();
  on_tray_menu_event(ctx, "tray_disconnect");
  ASSERT_EQ(host->events.size(), 1u);
  EXPECT_EQ(host->events[0],
            std::make_pair(std::string("tray-error"),
                           nlohmann::json("poisoned lock: another task failed inside")));
  // A failing disconnect still refreshes the tray once.
  EXPECT_EQ(host->refreshes, 3);

  on_tray_menu_event(ctx, "tray_quit");  // the failed stop is ignored
  EXPECT_EQ(exit_codes, std::vector<int>{0});

  on_tray_icon_event(ctx, {host::TrayIconEvent::Kind::left_click});
  // A single left click leaves the hidden window hidden; only a double click shows it.
  EXPECT_FALSE(window->flags().visible);
  on_tray_icon_event(ctx, {host::TrayIconEvent::Kind::double_click});
  EXPECT_EQ(window->flags(), (host::FakeWindow::Flags{true, false, true}));
  window->set_flags({false, true, false});
  on_tray_menu_event(ctx, "tray_open");
  EXPECT_EQ(window->flags(), (host::FakeWindow::Flags{true, false, true}));
  // Event ids match case-sensitively: neither this one nor an unknown id ends the program.
  on_tray_menu_event(ctx, "TRAY_OPEN");
  on_tray_menu_event(ctx, "unknown");
  EXPECT_EQ(exit_codes, std::vector<int>{0});
}

}  // namespace
}  // namespace kv::app
