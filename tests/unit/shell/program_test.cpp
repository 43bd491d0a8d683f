// The program's start-up on the headless backend: the set-up order, the hidden start, the
// close-to-hide window and every start-up failure with exit code 101.
#include "shell/program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>

#include "fakes/fake_autostart.h"
#include "fakes/fake_backend.h"
#include "fakes/plain_protection.h"
#include "records/profile.h"
#include "records/settings.h"
#include "shell/tray_state.h"
#include "support/temp_dir.h"

namespace kv::shell {
namespace {

using namespace std::chrono_literals;

// Builds options that point the program at this fixture's fake backend and fake autostart, and
// keeps the built app so the test thread can reach it.
class Program : public ::testing::Test {
 protected:
  // Copies the current backend and autostart pointers into the options, so a test that replaces
  // either must do so before calling this.
  ProgramOptions options(std::vector<std::string> args = {"karvessa-vpn"}) {
    ProgramOptions o;
    o.args = std::move(args);
    o.backend = backend;
    o.assets = &host::embedded_assets();
    o.dirs = std::make_shared<platform::FixedAppDirs>(tmp.path() / "roaming", tmp.path() / "local");
    o.autostart = autostart;
    o.protection = std::make_shared<platform::PlainProtection>();
    o.locations = {std::nullopt, tmp.path() / "build", fail("unknown path"), tmp.path() / "target"};
    // Every run built from these options reports itself as elevated.
    o.is_elevated = [] { return true; };
    // Runs on the program's thread once the app is built; the atomic lets the test thread read the
    // pointer this stores.
    o.on_built = [this](host::App& built) { app = &built; };
    return o;
  }

  // Runs the program on a thread of its own (its main thread); gives its exit code.
  std::future<int> start(ProgramOptions o) {
    // A launch::async future waits in its destructor for run_program to return, so a test that
    // ends without stop blocks until the program exits.
    return std::async(std::launch::async,
                      [o = std::move(o)]() mutable { return run_program(std::move(o)); });
  }

  // Ends a started program with exit(0) and returns the code run_program gave; the 60-second wait
  // bounds how long a hung shutdown can stall the test.
  int stop(std::future<int>& running) {
    EXPECT_TRUE(backend->wait_until_started());
    app.load()->exit(0);
    EXPECT_EQ(running.wait_for(60s), std::future_status::ready);
    return running.get();
  }

  kv::testing::TempDir tmp;
  std::shared_ptr<host::FakeBackend> backend = std::make_shared<host::FakeBackend>();
  std::shared_ptr<platform::FakeAutostart> autostart = std::make_shared<platform::FakeAutostart>();
  // Null until on_built runs; stop and the state checks dereference it only after the backend
  // reports started.
  std::atomic<host::App*> app{nullptr};
};

TEST_F(Program, StartsWithItsStatesTrayAndVisibleWindow) {
  auto running = start(options());
  ASSERT_TRUE(backend->wait_until_started());
  EXPECT_NE(app.load()->state<records::VpnProfileState>(), nullptr);
  EXPECT_NE(app.load()->state<records::VpnSettingsState>(), nullptr);
  EXPECT_NE(app.load()->state<TrayState>(), nullptr);
  const auto tray = backend->tray_snapshot();
  EXPECT_EQ(tray.id, "main-tray");
  EXPECT_EQ(tray.tooltip, "Karvessa VPN — отключено");
  ASSERT_EQ(tray.items.size(), 4u);
  // With nothing connected, connect is enabled and disconnect disabled.
  EXPECT_EQ(tray.items[0], (host::FakeBackend::TrayItemState{"tray_connect", "Подключить", true}));
  EXPECT_EQ(tray.items[1],
            (host::FakeBackend::TrayItemState{"tray_disconnect", "Отключить", false}));
  EXPECT_TRUE(backend->fake_window("main")->flags().visible);
  // Start-up reads the autostart setting exactly once and never changes it.
  EXPECT_EQ(autostart->queries, 1);
  EXPECT_EQ(autostart->enables + autostart->disables, 0);

  // A close request hides the window; the program keeps running.
  EXPECT_FALSE(backend->request_close("main"));
  EXPECT_FALSE(backend->fake_window("main")->flags().visible);
  EXPECT_EQ(stop(running), 0);
}

TEST_F(Program, HiddenStartOnlyForTheExactArgument) {
  for (const auto& [arg, hidden] :
       std::vector<std::pair<std::string, bool>>{{"--minimized", true},
                                                 {"--Minimized", false},
                                                 {"-minimized", false},
                                                 {"--minimized=1", false}}) {
    // A fresh backend per argument, made before options() copies it; the autostart fake is reused,
    // so its counters add up unchecked.
    backend = std::make_shared<host::FakeBackend>();
    auto running = start(options({"karvessa-vpn", arg}));
    ASSERT_TRUE(backend->wait_until_started());
    // Only the exact, case-sensitive "--minimized" hides the window; near spellings and a value
    // suffix start it visible.
    EXPECT_EQ(backend->fake_window("main")->flags().visible, !hidden) << arg;
    EXPECT_EQ(stop(running), 0);
  }
}

// Without a tray icon on screen a hidden window could not be brought back: the hidden start
// shows the window, and closing it quits through the tray's quit path (disconnect, exit 0).
TEST_F(Program, WithoutATrayIconTheWindowIsNeverStranded) {
  // The backend reports its tray icon as not shown, which turns off both the hidden start and
  // close-to-hide.
  backend = std::make_shared<host::FakeBackend>(host::FakeBackend::Options{.tray_shown = false});
  auto running = start(options({"karvessa-vpn", "--minimized"}));
  ASSERT_TRUE(backend->wait_until_started());
  EXPECT_TRUE(backend->tray_snapshot().exists);
  EXPECT_TRUE(backend->fake_window("main")->flags().visible);

  // The close is still vetoed at the window, yet the program goes on to quit without any exit
  // request.
  EXPECT_FALSE(backend->request_close("main"));
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(running.get(), 0);
  EXPECT_EQ(backend->exit_code(), 0);
  const auto events = backend->events("main");
  // The quit path's disconnect shows up as a vpn-status event with false sent to the main window.
  const auto disconnected = host::FakeBackend::ReceivedEvent{"main", "vpn-status", false};
  EXPECT_NE(std::find(events.begin(), events.end(), disconnected), events.end());
}

TEST_F(Program, StartUpFailuresEndWith101AndTheirMessage) {
  struct Case {
    std::string what;
    std::function<void(ProgramOptions&)> arrange;
    std::string message;
  };
  // Each case breaks one set-up step; its message is searched for in what the program wrote to
  // stderr.
  const std::vector<Case> cases = {
      {"no icon",
       [](ProgramOptions& o) {
         // An empty icon pixel buffer counts as a missing application icon in the setup hook.
         o.adjust_context = [](host::AppContext& c) { c.default_window_icon.rgba.clear(); };
       },
       "Failed to setup app: error encountered during setup hook: Application icon missing"},
      {"autostart",
       [this](ProgramOptions&) { autostart->query_error = "Access is denied. (os error 5)"; },
       "Failed to setup app: error encountered during setup hook: Access is denied. (os error 5)"},
      {"window", [this](ProgramOptions&) { backend->fail_window_creation("no display"); },
       "Failed to setup app: no display"},
      // An exception on the context's thread would end the process with the runtime's abort
      // code (3 on Windows).
      {"context thread throws",
       [](ProgramOptions& o) {
         // The throw escapes the context adjustment, yet the run still ends with 101 and the
         // message.
         o.adjust_context = [](host::AppContext&) { throw std::runtime_error("no icon table"); };
       },
       "the generated application context failed during its creation: no icon table"},
  };
  for (const Case& c : cases) {
    // Fresh fakes per case keep one case's injected failure out of the next.
    backend = std::make_shared<host::FakeBackend>();
    autostart = std::make_shared<platform::FakeAutostart>();
    ProgramOptions o = options();
    c.arrange(o);
    ::testing::internal::CaptureStderr();
    // Run on the test thread: a failed start returns 101 by itself, so no exit request is needed.
    const int code = run_program(std::move(o));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 101) << c.what;
    EXPECT_NE(printed.find(c.message), std::string::npos) << c.what << ": " << printed;
  }
}

}  // namespace
}  // namespace kv::shell
