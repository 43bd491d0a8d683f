#include "app/tray_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_desktop.h"
#include "util/utf8.h"

namespace kv::app {
namespace {

using host::FakeDesktop;
using host::FakeMenuItem;
using host::FakeTrayIcon;
using host::FakeWindow;

constexpr std::string_view kPrefix = "Karvessa VPN \u2014 ";

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// A sing-box child that is always running and ends at once when asked.
class StillRunningChild : public platform::Child {
 public:
  std::uint64_t id() const override { return 7; }
  Result<std::optional<platform::ExitCode>> poll() override { return std::nullopt; }
  void terminate_and_wait() override {}
};

void set_running(engine::SingboxState& singbox, bool running) {
  singbox.child().with([&](engine::SingboxChild& slot) {
    slot = engine::SingboxChild{singbox.next_launch(), nullptr};
    if (running) slot.process = std::make_unique<StillRunningChild>();
  });
}

// Runs `body` on a thread of its own; still running after the deadline means the threads wait
// for each other, and the test program cannot go on.
void within_deadline(std::function<void()> body) {
  std::packaged_task<void()> task(std::move(body));
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
    std::fputs("deadlock: the test body did not finish\n", stderr);
    std::abort();
  }
  runner.join();
  done.get();
}

TEST(TrayStatusText, FirstMatchingRowDecides) {
  struct Case {
    bool running;
    bool kill_switch;
    std::string label;
    std::string state;
  };
  const std::string cyrillic40 = repeat("ж", 40);
  const std::string exact32 = repeat("ю", 31) + "!";
  const std::string emoji = "\U0001F600";
  const Case cases[] = {
      {true, true, "Дом", "интернет заблокирован"},
      {false, true, "Дом", "интернет заблокирован"},
      {false, false, "Дом", "отключено"},
      {false, false, "", "отключено"},
      {true, false, "Дом", "Дом"},
      {true, false, "", "подключено"},
      {true, false, cyrillic40, repeat("ж", 32)},
      {true, false, exact32, exact32},
      {true, false, repeat("a", 31) + emoji + "b", repeat("a", 31) + emoji},
      {true, false, repeat("a", 32) + emoji, repeat("a", 32)},
      // Invalid bytes are replaced before the cut, and count as one character each.
      {true, false, "ab\xFF\xC3", "ab\uFFFD\uFFFD"},
      {true, false, repeat("\xFF", 40), repeat("\uFFFD", 32)},
      {true, false, repeat("a", 31) + "\xF0\x9F\x98", repeat("a", 31) + "\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = tray_status_text(c.running, c.kill_switch, c.label);
    EXPECT_EQ(text, std::string(kPrefix) + c.state);
    EXPECT_TRUE(utf8::is_valid_utf8(text));
  }
}

// A desktop with the tray built, the connection state and the profile behind it.
class TrayRefresh : public ::testing::Test {
 protected:
  TrayRefresh() {
    tray.tray_icon.with([&](auto& slot) { slot = icon; });
    tray.connect_item.with([&](auto& slot) { slot = connect; });
    tray.disconnect_item.with([&](auto& slot) { slot = disconnect; });
    tray.main_thread.with([&](auto& slot) { slot = &desktop.main_thread(); });
  }

  void refresh() { refresh_tray(&singbox, profile, &tray); }

  FakeDesktop desktop;
  std::shared_ptr<FakeTrayIcon> icon = desktop.make_tray_icon();
  std::shared_ptr<FakeMenuItem> connect = desktop.make_menu_item();
  std::shared_ptr<FakeMenuItem> disconnect = desktop.make_menu_item();
  engine::SingboxState singbox;
  records::VpnProfileState profile{records::VpnProfile{"vless://u@h:443", "Офис"}};
  TrayState tray;
};

TEST_F(TrayRefresh, ItemsAndTooltipFollowTheConnectionState) {
  struct Case {
    const char* name;
    bool running;
    bool kill_switch;
    std::string state;
  };
  const Case cases[] = {
      {"kill switch active", true, true, "интернет заблокирован"},
      {"not running", false, false, "отключено"},
      {"connected", true, false, "Офис"},
      {"not running again", false, false, "отключено"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_running(singbox, c.running);
    engine::set_kill_switch_active(singbox, c.kill_switch);
    refresh();
    EXPECT_EQ(icon->tooltip(), std::string(kPrefix) + c.state);
    EXPECT_EQ(connect->enabled(), !c.running);
    EXPECT_EQ(disconnect->enabled(), c.running);
  }
  EXPECT_EQ(icon->call_count("set_tooltip"), 4u);
}

TEST_F(TrayRefresh, LongProfileLabelIsCutInTheTooltip) {
  records::update_profile(profile, std::nullopt, repeat("ж", 40));
  set_running(singbox, true);
  refresh();
  EXPECT_EQ(icon->tooltip(), std::string(kPrefix) + repeat("ж", 32));
}

TEST_F(TrayRefresh, NoSingboxStateCountsAsNotRunning) {
  refresh_tray(nullptr, profile, &tray);
  EXPECT_EQ(icon->tooltip(), std::string(kPrefix) + "отключено");
  EXPECT_EQ(connect->enabled(), true);
  EXPECT_EQ(disconnect->enabled(), false);
}

TEST(TrayRefreshBeforeTheTray, DoesNothing) {
  engine::SingboxState singbox;
  set_running(singbox, true);
  records::VpnProfileState profile{records::VpnProfile{}};
  refresh_tray(&singbox, profile, nullptr);
  TrayState empty;
  refresh_tray(&singbox, profile, &empty);
  refresh_tray(nullptr, profile, &empty);
  EXPECT_EQ(empty.tray_icon.copy(), std::shared_ptr<host::TrayIcon>());
}

TEST_F(TrayRefresh, PoisonedSlotIsSkippedAndTheOthersAreStillSet) {
  EXPECT_THROW(tray.connect_item.with([](auto&) -> void { throw std::runtime_error("boom"); }),
               std::runtime_error);
  set_running(singbox, true);
  refresh();
  EXPECT_EQ(connect->call_count("set_enabled"), 0u);
  EXPECT_EQ(icon->tooltip(), std::string(kPrefix) + "Офис");
  EXPECT_EQ(disconnect->enabled(), true);
}

TEST_F(TrayRefresh, FailedCallsDoNotStopTheLaterOnes) {
  icon->fail("set_tooltip", "the tray is gone");
  connect->fail("set_enabled", "the item is gone");
  refresh();
  EXPECT_EQ(icon->tooltips().size(), 0u);
  EXPECT_EQ(connect->call_count("set_enabled"), 1u);
  EXPECT_EQ(disconnect->enabled(), false);
}

TEST_F(TrayRefresh, CallsAreCarriedOutOnTheMainThread) {
  refresh();
  // From the main thread itself the calls run inline instead of waiting for a free main thread.
  within_deadline([&] {
    auto done = desktop.main_thread().run_and_wait([&] {
      refresh();
      return Status{};
    });
    EXPECT_TRUE(done.has_value());
  });
  const std::thread::id main = desktop.fake_main_thread().id();
  for (const auto* handle : std::initializer_list<const host::FakeHandle*>{
           icon.get(), connect.get(), disconnect.get()}) {
    ASSERT_EQ(handle->calls().size(), 2u);
    for (const auto& call : handle->calls()) EXPECT_EQ(call.thread, main);
  }
}

TEST_F(TrayRefresh, NoSlotLockIsHeldDuringTheCalls) {
  // While each call runs, the main thread takes that handle's slot; a caller that still held it
  // would wait for the main thread, which would wait for the caller.
  icon->set_on_call([&] { tray.tray_icon.with([](auto&) {}); });
  connect->set_on_call([&] { tray.connect_item.with([](auto&) {}); });
  disconnect->set_on_call([&] { tray.disconnect_item.with([](auto&) {}); });
  within_deadline([&] { refresh(); });
  EXPECT_EQ(icon->call_count("set_tooltip"), 1u);
  EXPECT_EQ(disconnect->call_count("set_enabled"), 1u);
}

TEST_F(TrayRefresh, ConcurrentRefreshesSettleOnTheFinalState) {
  within_deadline([&] {
    std::atomic<bool> toggling{true};
    std::vector<std::jthread> refreshers;
    for (int t = 0; t < 4; ++t) {
      refreshers.emplace_back([&, t] {
        for (int i = 0; i < 100 || toggling; ++i) {
          // Every other refresh comes from the main thread, as a tray click handler's would.
          if ((i + t) % 2 == 0) {
            refresh();
          } else {
            static_cast<void>(desktop.main_thread().run_and_wait([&] {
              refresh();
              return Status{};
            }));
          }
        }
      });
    }
    std::jthread toggler([&] {
      for (int i = 0; i < 200; ++i) {
        set_running(singbox, i % 3 != 0);
        engine::set_kill_switch_active(singbox, i % 5 == 0);
        records::update_profile(profile, std::nullopt, "Профиль " + std::to_string(i));
      }
      set_running(singbox, true);
      engine::set_kill_switch_active(singbox, false);
      records::update_profile(profile, std::nullopt, "Итог");
      toggling = false;
    });
  });
  refresh();
  EXPECT_EQ(icon->tooltip(), std::string(kPrefix) + "Итог");
  EXPECT_EQ(connect->enabled(), false);
  EXPECT_EQ(disconnect->enabled(), true);
}

// A main thread that the test turns by hand, on its own thread: what other threads hand it waits
// until the test runs it, so the test decides the order in which the tasks of two threads reach
// the tray (the order a busy scheduler could choose).
class SteppedMainThread : public host::MainThread {
 public:
  bool is_main_thread() const override { return std::this_thread::get_id() == owner_; }

  Status run_and_wait(std::function<Status()> task) override {
    if (is_main_thread()) return task();
    std::promise<Status> done;
    std::future<Status> result = done.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(Job{std::this_thread::get_id(), std::move(task), &done});
    }
    changed_.notify_all();
    return result.get();
  }

  bool post(std::function<void()> task) override {
    return run_and_wait([task = std::move(task)] {
             task();
             return Status{};
           })
        .has_value();
  }

  // The thread is done with the main thread (its refresh returned).
  void finished(std::thread::id thread) {
    {
      std::lock_guard lock(mutex_);
      finished_.push_back(thread);
    }
    changed_.notify_all();
  }

  // Whether `thread` has handed over a task, waiting for it under a hang guard.
  bool wait_for_task_of(std::thread::id thread) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return find(thread) != -1; });
  }

  // Runs the tasks of `thread`, one after the other, until it is finished; false when it neither
  // handed over a task nor finished within the hang guard.
  bool serve_until_finished(std::thread::id thread) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        const bool moved = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
          return find(thread) != -1 || std::ranges::count(finished_, thread) > 0;
        });
        if (!moved) return false;
        const int at = find(thread);
        if (at == -1) return true;
        job = std::move(jobs_[static_cast<std::size_t>(at)]);
        jobs_.erase(jobs_.begin() + at);
      }
      job.done->set_value(job.task());
    }
  }

 private:
  struct Job {
    std::thread::id from;
    std::function<Status()> task;
    std::promise<Status>* done = nullptr;
  };

  int find(std::thread::id thread) const {
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      if (jobs_[i].from == thread) return static_cast<int>(i);
    }
    return -1;
  }

  const std::thread::id owner_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::vector<std::thread::id> finished_;
};

// A worker's refresh read "connected"; then a disconnect and its refresh came, and the main
// thread got to the disconnect's refresh first. The tray must still end on "disconnected".
TEST(TrayRefreshRace, ARefreshThatStartedBeforeADisconnectCannotLandAfterIt) {
  auto main = std::make_shared<SteppedMainThread>();
  FakeDesktop desktop(main);
  auto icon = desktop.make_tray_icon();
  auto connect = desktop.make_menu_item();
  auto disconnect = desktop.make_menu_item();
  engine::SingboxState singbox;
  records::VpnProfileState profile{records::VpnProfile{"vless://u@h:443", "Офис"}};
  TrayState tray;
  tray.tray_icon.with([&](auto& slot) { slot = icon; });
  tray.connect_item.with([&](auto& slot) { slot = connect; });
  tray.disconnect_item.with([&](auto& slot) { slot = disconnect; });
  tray.main_thread.with([&](auto& slot) { slot = main.get(); });
  const auto refresher = [&] {
    return std::thread([&] {
      refresh_tray(&singbox, profile, &tray);
      main->finished(std::this_thread::get_id());
    });
  };

  set_running(singbox, true);  // connected: the connect's worker refreshes
  std::thread connected = refresher();
  const bool waits = main->wait_for_task_of(connected.get_id());
  set_running(singbox, false);  // the disconnect, and its refresh
  std::thread disconnected = refresher();
  // A guard that ran out leaves the threads waiting: the test then ends at once (unjoined threads
  // end the process) instead of hanging.
  ASSERT_TRUE(waits);
  ASSERT_TRUE(main->serve_until_finished(disconnected.get_id()));
  ASSERT_TRUE(main->serve_until_finished(connected.get_id()));
  disconnected.join();
  connected.join();

  EXPECT_EQ(icon->tooltip(), std::string(kPrefix) + "отключено");
  EXPECT_EQ(connect->enabled(), true);
  EXPECT_EQ(disconnect->enabled(), false);
  // Each refresh read the state and set all three in one task of the main thread.
  for (const auto* handle : std::initializer_list<const host::FakeHandle*>{
           icon.get(), connect.get(), disconnect.get()}) {
    for (const auto& call : handle->calls()) EXPECT_EQ(call.thread, std::this_thread::get_id());
  }
}

TEST(ShowMainWindow, ShowsRestoresAndFocusesAHiddenMinimisedWindow) {
  FakeDesktop desktop;
  auto main = desktop.add_window("main", {.visible = false, .minimized = true, .focused = false});
  ASSERT_TRUE(show_main_window(desktop).has_value());
  EXPECT_EQ(main->flags(),
            (FakeWindow::Flags{.visible = true, .minimized = false, .focused = true}));
  EXPECT_EQ(main->operations(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  for (const auto& call : main->calls()) EXPECT_EQ(call.thread, desktop.fake_main_thread().id());
}

TEST(ShowMainWindow, FirstFailureIsReturnedAndStopsTheLaterCalls) {
  const std::vector<std::string> order = {"show", "unminimize", "set_focus"};
  for (std::size_t failing = 0; failing < order.size(); ++failing) {
    SCOPED_TRACE(order[failing]);
    FakeDesktop desktop;
    auto main = desktop.add_window("main", {.visible = false, .minimized = true});
    main->fail(order[failing], "cannot " + order[failing]);
    auto shown = show_main_window(desktop);
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error(), "cannot " + order[failing]);
    EXPECT_EQ(main->operations(),
              std::vector<std::string>(order.begin(),
                                       order.begin() + static_cast<std::ptrdiff_t>(failing) + 1));
  }
}

TEST(ShowMainWindow, MissingMainWindowSucceedsWithoutTouchingOthers) {
  FakeDesktop desktop;
  auto other = desktop.add_window("settings");
  EXPECT_TRUE(show_main_window(desktop).has_value());
  EXPECT_TRUE(other->calls().empty());
}

}  // namespace
}  // namespace kv::app
