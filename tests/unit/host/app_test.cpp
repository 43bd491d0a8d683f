// The application object over the headless backend: states, the start-up sequence and its
// failures, the call bridge (permission tables, components, the program's dispatcher,
// responders), events on their way to the page, windows and the tray.
#include "host/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/product_context.h"
#include "fakes/fake_backend.h"
#include "host/assets.h"
#include "host/components.h"

namespace kv::host {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;
using Reply = FakeBackend::Reply;

template <class T>
T get(std::future<T>& future) {
  if (future.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within 10 s";
    std::abort();
  }
  return future.get();
}

Reply call(FakeBackend& backend, std::string_view command, ojson args = ojson::object(),
           std::string_view window = "main") {
  auto reply = backend.invoke(window, command, std::move(args));
  return get(reply);
}

std::vector<std::string> event_names(const std::vector<FakeBackend::ReceivedEvent>& events) {
  std::vector<std::string> names;
  for (const auto& event : events) names.push_back(event.name);
  return names;
}

class AppTest : public ::testing::Test {
 protected:
  ~AppTest() override { stop(); }

  // The program's own context: its window "main", its identity and its grants.
  static AppContext context() {
    auto built = app::build_app_context(embedded_assets());
    EXPECT_TRUE(built) << built.error();
    return *built;
  }

  // Builds and runs the application in the background until its start has finished.
  App& start(Builder& builder, RunEventHandler on_run_event = {},
             std::vector<std::string> args = {"/opt/karvessa/karvessa-vpn"}) {
    auto built = builder.build(context(), backend, std::move(args));
    EXPECT_TRUE(built) << built.error();
    app = std::move(*built);
    finished = run_in_background(*app, std::move(on_run_event));
    EXPECT_TRUE(backend->wait_until_started());
    return *app;
  }

  Result<int> finish() { return get(finished); }

  void stop() {
    if (!finished.valid()) return;
    app->exit(0);
    static_cast<void>(finish());
  }

  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::unique_ptr<App> app;
  std::future<Result<int>> finished;
};

// ---- application-wide states ----

struct Counter {
  int value = 0;
};
struct Missing {};

TEST_F(AppTest, StatesAreRegisteredOnceAndFoundByType) {
  Builder builder;
  builder.manage(std::make_shared<Counter>(Counter{1}))
      .manage(std::make_shared<Counter>(Counter{2}));
  App& running = start(builder);

  EXPECT_EQ(running.state<Counter>()->value, 1);
  EXPECT_FALSE(running.manage(std::make_shared<Counter>(Counter{3})));
  EXPECT_EQ(running.state<Counter>()->value, 1);
  EXPECT_EQ(running.state<Missing>(), nullptr);
  EXPECT_TRUE(running.manage(std::make_shared<Missing>()));
  EXPECT_NE(running.state<Missing>(), nullptr);
}

// ---- start-up and exit ----

TEST_F(AppTest, SetupRunsOnceOnTheMainThreadWithTheWindowsThenReadyThenExit) {
  std::vector<std::string> seen;
  std::mutex seen_mutex;
  auto note = [&](std::string what) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(std::move(what));
  };
  Builder builder;
  builder.setup([&](App& handle) -> Status {
    note(std::string("setup main-thread=") +
         (handle.main_thread().is_main_thread() ? "yes" : "no") +
         " window=" + (handle.window("main") ? "yes" : "no"));
    return {};
  });
  start(builder, [&](App& handle, const RunEvent& event) {
    const bool main = handle.main_thread().is_main_thread();
    if (event.kind == RunEvent::Kind::ready)
      note(std::string("ready main-thread=") + (main ? "yes" : "no"));
    if (event.kind == RunEvent::Kind::exit) {
      note("exit " + std::to_string(event.exit_code) + " main-thread=" + (main ? "yes" : "no"));
    }
  });

  app->exit(7);
  app->exit(9);  // the first code counts
  auto code = finish();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(seen, (std::vector<std::string>{"setup main-thread=yes window=yes",
                                            "ready main-thread=yes", "exit 7 main-thread=yes"}));
}

TEST_F(AppTest, MainWindowIsMadeFromTheConfiguration) {
  Builder builder;
  start(builder);
  auto config = backend->window_config("main");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->title, "Karvessa VPN");
  EXPECT_EQ(config->url, "index.html");
  EXPECT_EQ(config->width, 420.0);
  EXPECT_EQ(config->height, 720.0);
  EXPECT_EQ(config->min_width, 360.0);
  EXPECT_EQ(config->min_height, 560.0);
  EXPECT_TRUE(config->resizable && config->decorations && config->visible);
  EXPECT_EQ(backend->fake_window("main")->title(), "Karvessa VPN");
  EXPECT_TRUE(backend->fake_window("main")->flags().visible);
}

TEST_F(AppTest, StartUpFailuresComeBackWordedWithoutAnExitEvent) {
  struct Case {
    const char* name;
    bool window_fails;
    const char* expected;
  };
  for (const Case& c :
       {Case{"hook", false,
             "Failed to setup app: error encountered during setup hook: Application icon missing"},
        Case{"window", true, "Failed to setup app: no display"}}) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<FakeBackend>();
    if (c.window_fails) fresh->fail_window_creation("no display");
    bool hook_ran = false;
    bool exit_seen = false;
    Builder builder;
    builder.setup([&](App&) -> Status {
      hook_ran = true;
      return fail("Application icon missing");
    });
    auto built = builder.build(context(), fresh);
    ASSERT_TRUE(built);
    auto result = (*built)->run([&](App&, const RunEvent& event) {
      if (event.kind == RunEvent::Kind::exit) exit_seen = true;
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(hook_ran, !c.window_fails);
    EXPECT_FALSE(exit_seen);
  }
}

TEST_F(AppTest, RestartEndsTheLoopThenStartsTheProgramWithTheSameArguments) {
  Builder builder;
  builder.component(make_process_component());
  bool exit_seen = false;
  start(builder,
        [&](App&, const RunEvent& event) {
          if (event.kind == RunEvent::Kind::exit) {
            exit_seen = true;
            EXPECT_TRUE(backend->restarts().empty()) << "the exit event comes before the restart";
          }
        },
        {"/opt/karvessa/karvessa-vpn", "--minimized"});
  EXPECT_TRUE(call(*backend, "plugin:process|restart").ok);
  auto code = finish();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(exit_seen);
  EXPECT_EQ(backend->restarts(),
            (std::vector<std::vector<std::string>>{{"/opt/karvessa/karvessa-vpn", "--minimized"}}));
}

// ---- events ----

TEST_F(AppTest, EventsWaitForThePageAndArriveInOrder) {
  backend = std::make_shared<FakeBackend>(FakeBackend::Options{.pages_ready_at_start = false});
  Builder builder;
  builder.setup([](App& handle) -> Status {
    handle.emit_all("tray-error", "first");
    return {};
  });
  App& running = start(builder);
  std::thread([&] { running.emit_all("vpn-status", true); }).join();
  running.emit_all("singbox-exit", nullptr);
  // Let the main thread handle everything sent so far: nothing may reach the page yet.
  ASSERT_TRUE(running.main_thread().run_and_wait([] { return Status{}; }));
  EXPECT_TRUE(backend->events().empty());

  backend->page_ready("main");
  running.emit_all("kill-switch-active", false);
  ASSERT_TRUE(backend->wait_for_events(4));
  const auto events = backend->events();
  EXPECT_EQ(event_names(events), (std::vector<std::string>{"tray-error", "vpn-status",
                                                           "singbox-exit", "kill-switch-active"}));
  EXPECT_EQ(events[0].payload, "first");
  EXPECT_EQ(events[1].payload, true);
  EXPECT_TRUE(events[2].payload.is_null());
}

TEST_F(AppTest, AReloadedPageGetsTheEventsSentMeanwhileButNoRepliesOfTheOldPage) {
  backend = std::make_shared<FakeBackend>(FakeBackend::Options{.pages_ready_at_start = false});
  std::promise<ResponderPtr> held;
  Builder builder;
  builder.invoke_handler([&](Invocation, ResponderPtr responder) {
    held.set_value(responder);
    return true;
  });
  App& running = start(builder);
  auto old_call = backend->invoke("main", "slow_command");
  auto held_future = held.get_future();
  ResponderPtr responder = get(held_future);

  backend->reload_page("main");
  running.emit_all("vpn-status", false);
  responder->resolve("late");  // meant for the document that is gone
  ASSERT_TRUE(running.main_thread().run_and_wait([] { return Status{}; }));
  EXPECT_TRUE(backend->events().empty());

  backend->page_ready("main");
  ASSERT_TRUE(backend->wait_for_events(1));
  EXPECT_EQ(event_names(backend->events()), std::vector<std::string>{"vpn-status"});
  EXPECT_FALSE(get(old_call).ok);  // the fake page gave it up when it was replaced
  EXPECT_EQ(backend->stray_replies(), 0u);
}

TEST_F(AppTest, EmittingNeverWaitsForTheMainThread) {
  Builder builder;
  App& running = start(builder);
  // Promises rather than std::latch: g++ 12's atomic waits can miss a wake-up where the system
  // has no futex (the Windows build).
  std::promise<void> release;
  std::promise<void> busy;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(running.main_thread().post([&busy, released] {
    busy.set_value();
    released.wait();
  }));
  busy.get_future().wait();
  running.emit_all("vpn-status", true);  // would hang here if it waited for the main thread
  EXPECT_TRUE(running.emit_to("main", "tray-error", "x"));
  EXPECT_FALSE(running.emit_to("settings", "tray-error", "x"));
  release.set_value();
  ASSERT_TRUE(backend->wait_for_events(2));
  EXPECT_EQ(event_names(backend->events()), (std::vector<std::string>{"vpn-status", "tray-error"}));
}

// ---- the call bridge ----

TEST_F(AppTest, CallsAreDecidedByTablesComponentsAndTheDispatcher) {
  Builder builder;
  builder.invoke_handler([](Invocation call, ResponderPtr responder) {
    if (call.command != "vpn_is_connected") return false;
    responder->resolve(ojson{{"b", 1}, {"a", ojson::array({true, nullptr})}});
    return true;
  });
  start(builder);

  struct Case {
    std::string command;
    bool from_app_origin;
    bool ok;
    ojson value;
  };
  const std::vector<Case> cases = {
      {"vpn_is_connected", true, true, ojson{{"b", 1}, {"a", ojson::array({true, nullptr})}}},
      {"VPN_IS_CONNECTED", true, false, "command VPN_IS_CONNECTED not found"},
      {"plugin:window|close", true, false, "Command plugin:window|close not allowed by ACL"},
      {"plugin:menu|new", true, false, "plugin:menu|new is not available in this program"},
      {"plugin:updater|check", true, false,
       "plugin:updater|check is not available in this program"},
      {"plugin:app|version", true, true, "0.1.0"},
      {"plugin:app|name", true, true, "Karvessa VPN"},
      {"plugin:app|identifier", true, true, "com.karvessavpn.desktop"},
      {"plugin:app|version", false, false, "Command plugin:app|version not allowed by ACL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + (c.from_app_origin ? "" : " (remote page)"));
    backend->set_page_origin("main", c.from_app_origin);
    Reply reply = call(*backend, c.command);
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.value, c.value);
  }
}

TEST_F(AppTest, AnUnknownCommandFromARemotePageNeverReachesTheDispatcher) {
  std::atomic<int> dispatched{0};
  Builder builder;
  builder.invoke_handler([&](Invocation, ResponderPtr) {
    ++dispatched;
    return false;
  });
  start(builder);
  backend->set_page_origin("main", false);
  Reply reply = call(*backend, "vpn_connect");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "Command vpn_connect not allowed by ACL");
  EXPECT_EQ(dispatched.load(), 0);

  // Nor does a call whose arguments nest too deeply to be read; it is answered with the error,
  // so the page's promise settles.
  backend->set_page_origin("main", true);
  ojson deep = ojson::array();
  for (int i = 0; i < 200; ++i) deep = ojson::array({std::move(deep)});
  reply = call(*backend, "vpn_save_profile", ojson{{"profile", std::move(deep)}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "unreadable bridge message: invalid JSON: nesting deeper than 128 levels");
  EXPECT_EQ(dispatched.load(), 0);
}

TEST_F(AppTest, AResponderAnswersOnceFromAnyThread) {
  std::promise<bool> second_answer_taken;
  Builder builder;
  builder.invoke_handler([&](Invocation call, ResponderPtr responder) {
    if (call.command == "forgotten") return true;  // drops the responder unanswered
    std::thread([responder, &second_answer_taken] {
      EXPECT_TRUE(responder->resolve("first"));
      second_answer_taken.set_value(responder->reject("second") || responder->resolve("third"));
    }).detach();
    return true;
  });
  start(builder);

  Reply reply = call(*backend, "worker_command");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, "first");
  auto taken = second_answer_taken.get_future();
  EXPECT_FALSE(get(taken));

  Reply forgotten = call(*backend, "forgotten");
  EXPECT_FALSE(forgotten.ok);
  EXPECT_EQ(forgotten.value, "the command ended without an answer");
  ASSERT_TRUE(app->main_thread().run_and_wait([] { return Status{}; }));
  EXPECT_EQ(backend->stray_replies(), 0u);
}

TEST_F(AppTest, TheDispatcherGetsArgumentsBytesAndAChannelToThePage) {
  std::promise<Invocation> received;
  Builder builder;
  builder.invoke_handler([&](Invocation call, ResponderPtr responder) {
    if (auto channel = call.channel("onEvent")) {
      channel->send(ojson{{"event", "Started"}});
      channel->send(ojson{{"event", "Finished"}});
    }
    received.set_value(call);
    responder->resolve(nullptr);
    return true;
  });
  start(builder);
  Reply reply = call(
      *backend, "vpn_set_settings",
      ojson{{"settings", {{"kill_switch", true}}}, {"onEvent", {{"__KARVESSA_CHANNEL__", 5}}}});
  ASSERT_TRUE(reply.ok);
  auto future = received.get_future();
  Invocation invocation = get(future);
  EXPECT_EQ(invocation.window_label, "main");
  EXPECT_EQ(invocation.args.value["settings"]["kill_switch"], true);
  EXPECT_FALSE(invocation.raw_args);
  EXPECT_EQ(invocation.app, app.get());
  EXPECT_EQ(backend->channel_messages("main", 5),
            (std::vector<ojson>{{{"event", "Started"}}, {{"event", "Finished"}}}));
  EXPECT_FALSE(invocation.channel("settings"));
}

// ---- components ----

TEST_F(AppTest, ThePageEmitsAndListensThroughTheEventComponent) {
  Builder builder;
  start(builder);
  EXPECT_EQ(call(*backend, "plugin:event|listen", {{"event", "vpn-status"}, {"handler", 3}}).value,
            3);
  EXPECT_TRUE(
      call(*backend, "plugin:event|unlisten", {{"event", "vpn-status"}, {"eventId", 3}}).ok);
  Reply bad = call(*backend, "plugin:event|listen", {{"event", "vpn status"}, {"handler", 1}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.value.get<std::string>().find("`event`"), std::string::npos);

  EXPECT_TRUE(
      call(*backend, "plugin:event|emit", {{"event", "from-page"}, {"payload", {1, 2}}}).ok);
  EXPECT_TRUE(
      call(*backend, "plugin:event|emit_to", {{"target", "main"}, {"event", "to-main"}}).ok);
  EXPECT_FALSE(call(*backend, "plugin:event|emit_to", {{"target", "other"}, {"event", "lost"}}).ok);
  ASSERT_TRUE(backend->wait_for_events(2));
  const auto events = backend->events();
  EXPECT_EQ(event_names(events), (std::vector<std::string>{"from-page", "to-main"}));
  EXPECT_EQ(events[0].payload, ojson({1, 2}));
}

TEST_F(AppTest, TheWindowComponentActsOnTheCallingWindow) {
  Builder builder;
  start(builder);
  auto window = backend->fake_window("main");
  EXPECT_TRUE(call(*backend, "plugin:window|hide").ok);
  EXPECT_EQ(call(*backend, "plugin:window|is_visible").value, false);
  window->set_flags({false, true, false});
  EXPECT_EQ(call(*backend, "plugin:window|is_minimized").value, true);
  EXPECT_TRUE(call(*backend, "plugin:window|show").ok);
  EXPECT_TRUE(call(*backend, "plugin:window|unminimize").ok);
  EXPECT_TRUE(call(*backend, "plugin:window|set_focus").ok);
  EXPECT_EQ(window->flags(), (FakeWindow::Flags{true, false, true}));
  EXPECT_EQ(call(*backend, "plugin:window|title").value, "Karvessa VPN");
  EXPECT_EQ(call(*backend, "plugin:window|inner_size").value,
            (ojson{{"width", 420}, {"height", 720}}));
  window->fail("show", "the display went away");
  EXPECT_EQ(call(*backend, "plugin:window|show").value, "the display went away");
}

TEST_F(AppTest, DialogsAnswerThroughTheirComponent) {
  Builder builder;
  builder.component(make_dialog_component());
  start(builder);

  backend->fake_dialogs().answer_open(std::optional<std::vector<std::string>>{{"/tmp/app.exe"}});
  Reply chosen =
      call(*backend, "plugin:dialog|open",
           {{"multiple", false}, {"filters", {{{"name", "Программы"}, {"extensions", {"exe"}}}}}});
  EXPECT_EQ(chosen.value, "/tmp/app.exe");
  ASSERT_EQ(backend->fake_dialogs().open_requests().size(), 1u);
  EXPECT_EQ(backend->fake_dialogs().open_requests()[0].filters[0].extensions,
            std::vector<std::string>{"exe"});
  // The page's "exe" filter is the system's program filter (Linux: executable files).
  EXPECT_TRUE(backend->fake_dialogs().open_requests()[0].filters[0].programs);
  call(*backend, "plugin:dialog|open",
       {{"filters", {{{"name", "Текст"}, {"extensions", {"txt"}}}}}});
  EXPECT_FALSE(backend->fake_dialogs().open_requests().back().filters[0].programs);
  EXPECT_TRUE(call(*backend, "plugin:dialog|open").value.is_null()) << "cancelled";
  EXPECT_FALSE(call(*backend, "plugin:dialog|open", {{"filters", "exe"}}).ok);
}

TEST_F(AppTest, ProcessExitEndsTheLoopWithTheCode) {
  Builder builder;
  builder.component(make_process_component());
  start(builder);
  EXPECT_TRUE(call(*backend, "plugin:process|exit", {{"code", 3}}).ok);
  auto code = finish();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
}

// ---- windows and the tray ----

TEST_F(AppTest, APreventedCloseKeepsTheWindowAndAnUnpreventedOneEndsTheProgram) {
  Builder builder;
  builder.setup([](App& handle) -> Status {
    auto window = handle.window("main");
    window->on_event([window](WindowEvent& event) {
      if (event.kind != WindowEvent::Kind::close_requested) return;
      event.prevent_close();
      static_cast<void>(window->hide());
    });
    return {};
  });
  start(builder);
  EXPECT_FALSE(backend->request_close("main"));
  ASSERT_NE(app->window("main"), nullptr);
  EXPECT_FALSE(backend->fake_window("main")->flags().visible);

  auto plain = std::make_shared<FakeBackend>();
  auto other = Builder().build(context(), plain);
  ASSERT_TRUE(other);
  auto finished_other = run_in_background(**other);
  ASSERT_TRUE(plain->wait_until_started());
  EXPECT_TRUE(plain->request_close("main"));
  auto code = get(finished_other);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ((*other)->window("main"), nullptr);
}

// A handler that holds its own window (as above) must not keep the window, and with it the
// main thread, alive once the window has closed or the backend has gone.
TEST_F(AppTest, AHandlerHoldingItsWindowLetsGoOnceTheWindowClosesOrTheBackendGoes) {
  for (const bool prevent : {true, false}) {
    backend = std::make_shared<FakeBackend>();
    std::weak_ptr<Window> held;
    Builder builder;
    builder.setup([&held, prevent](App& handle) -> Status {
      auto window = handle.window("main");
      held = window;
      window->on_event([window, prevent](WindowEvent& event) {
        if (prevent && event.kind == WindowEvent::Kind::close_requested) event.prevent_close();
      });
      return {};
    });
    start(builder);
    EXPECT_EQ(backend->request_close("main"), !prevent);
    if (prevent) {
      EXPECT_FALSE(held.expired());
      stop();
      app.reset();
      backend.reset();
    } else {
      // Closed for good: the backend still runs, the window is gone.
      EXPECT_TRUE(finish());
    }
    EXPECT_TRUE(held.expired()) << "prevent=" << prevent;
  }
}

TEST_F(AppTest, TheTrayKeepsItsItemsInOrderAndRunsItsHandlersOnTheMainThread) {
  std::vector<std::string> clicked;
  std::optional<TrayHandles> handles;
  Builder builder;
  builder.setup([&](App& handle) -> Status {
    TraySpec spec;
    spec.id = "main-tray";
    spec.icon = handle.context().default_window_icon;
    spec.tooltip = "Karvessa VPN";
    spec.items = {{"tray_connect", "Подключить"}, {"tray_quit", "Выход"}};
    spec.on_menu = [&clicked, &handle](std::string_view id) {
      EXPECT_TRUE(handle.main_thread().is_main_thread());
      clicked.emplace_back(id);
      if (id == "tray_quit") handle.exit(0);
    };
    auto tray = handle.create_tray(std::move(spec));
    if (!tray) return fail(tray.error());
    handles = std::move(*tray);
    return {};
  });
  start(builder);
  ASSERT_TRUE(handles);
  ASSERT_TRUE(handles->icon->set_tooltip("Karvessa VPN — отключено"));
  ASSERT_TRUE(handles->items.at("tray_connect")->set_enabled(false));

  auto tray = backend->tray_snapshot();
  EXPECT_EQ(tray.id, "main-tray");
  EXPECT_EQ(tray.tooltip, "Karvessa VPN — отключено");
  EXPECT_EQ(tray.icon.width, 32u);
  EXPECT_EQ(tray.items, (std::vector<FakeBackend::TrayItemState>{
                            {"tray_connect", "Подключить", false}, {"tray_quit", "Выход", true}}));
  EXPECT_FALSE(backend->click_tray_item("tray_open"));
  ASSERT_TRUE(backend->click_tray_item("tray_quit"));
  auto code = finish();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(clicked, std::vector<std::string>{"tray_quit"});
}

}  // namespace
}  // namespace kv::host
