/*
 * Assembles and runs the application. Builder::build checks the window labels, moves the context,
 * backend and hooks into a shared Core, and adds the host's event, window and app components ahead
 * of the program's own. App::run enters the backend loop; its start callback creates the
 * configured windows and runs the setup hook before the ready event. Page messages then flow from
 * Core::Pages through on_page_message and route, which authorizes each call and hands it to a
 * component or to the dispatcher; answers return through the PageRouter. The App destructor
 * detaches Pages and the router, so late reports and replies go nowhere.
 */
#include "host/app.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <set>
#include <shared_mutex>
#include <utility>

#include "host/acl.h"
#include "host/components.h"
#include "util/json_strict.h"

namespace kv::host {
namespace {

constexpr std::string_view kComponentPrefix = "plugin:";

// "plugin:dialog|open" -> {"dialog", "open"}; nothing when the name has no "|".
std::optional<std::pair<std::string, std::string>> split_component_command(std::string_view name) {
  // Callers pass only names that route has seen start with the prefix, so it is removed unchecked.
  // Only the first "|" splits: "plugin:a|b|c" gives {"a", "b|c"}.
  name.remove_prefix(kComponentPrefix.size());
  const std::size_t bar = name.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

// An exception not derived from std::exception leaves just "command <name> failed". start reuses
// this with the name "setup".
std::string exception_text(std::string_view command, std::exception_ptr error) {
  std::string text = "command " + std::string(command) + " failed";
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    text += ": ";
    text += e.what();
  } catch (...) {
  }
  return text;
}

}  // namespace

struct App::Core {
  AppContext context;
  std::shared_ptr<Backend> backend;
  std::vector<std::string> args;
  std::vector<std::unique_ptr<Component>> components;
  SetupHook setup;
  CommandDispatcher dispatcher;
  std::shared_ptr<PageRouter> router;
  App* app = nullptr;
  std::atomic<bool> ran{false};
  std::atomic<bool> restart_requested{false};

  // What the backend reports about windows and pages. The windows may outlive the application
  // object: once it is gone (detach), their reports go nowhere. A report in progress keeps the
  // application from going away until it is done, so the application never ends inside one
  // (nor on the main thread because of one).
  class Pages : public PageHost {
   public:
    explicit Pages(Core* core) : core_(core) {}
    void on_page_message(std::string_view label, std::string_view message,
                         bool from_app_origin) override {
      std::shared_lock lock(mutex_);
      if (core_ != nullptr) core_->on_page_message(label, message, from_app_origin);
    }
    void on_page_reset(std::string_view label) override {
      std::shared_lock lock(mutex_);
      if (core_ != nullptr) core_->router->page_reset(label);
    }
    void on_window_closed(std::string_view label) override {
      std::shared_lock lock(mutex_);
      if (core_ != nullptr) core_->on_window_closed(label);
    }
    // The unique lock waits until every report holding the shared lock has returned; only after
    // that is core_ cleared.
    void detach() {
      std::unique_lock lock(mutex_);
      core_ = nullptr;
    }

   private:
    std::shared_mutex mutex_;
    Core* core_;
  };

  std::shared_ptr<Pages> pages;

  Component* find_component(std::string_view name) {
    for (const auto& component : components) {
      if (component->name() == name) return component.get();
    }
    return nullptr;
  }

  void on_page_message(std::string_view label, std::string_view text, bool from_app_origin) {
    auto request = parse_page_message(text);
    // Nothing is answered for a message that fails to parse: it is only logged, since no responder
    // exists yet.
    if (!request) {
      std::fprintf(stderr, "karvessa host: window %.*s: %s\n", static_cast<int>(label.size()),
                   label.data(), request.error().c_str());
      return;
    }
    if (request->kind == PageRequest::Kind::ready) {
      // A ready report from a remote origin is ignored.
      if (from_app_origin) router->page_ready(label);
      return;
    }
    // The label and document number are captured with the call, so the router gets the page that
    // the call came from. The weak pointer lets a late reply be dropped once the router is gone,
    // instead of keeping it alive.
    const std::uint64_t document = router->document(label);
    std::weak_ptr<PageRouter> weak_router = router;
    auto responder = std::make_shared<Responder>([weak_router, label = std::string(label), document,
                                                  id = request->id](bool ok, std::string json) {
      if (auto target = weak_router.lock()) target->reply(label, document, id, ok, json);
    });
    // Argument errors are rejected before authorization, so even a command that is not allowed
    // answers with the argument error.
    if (request->args_error) {
      responder->reject(*request->args_error);
      return;
    }
    Invocation call;
    call.command = std::move(request->command);
    call.args = std::move(request->args);
    call.raw_args = std::move(request->raw_args);
    call.window_label = std::string(label);
    call.from_app_origin = from_app_origin;
    call.app = app;
    call.channel_sink = [weak_router, label = std::string(label), document](std::uint64_t id,
                                                                            std::string json) {
      if (auto target = weak_router.lock()) target->channel_message(label, document, id, json);
    };
    route(std::move(call), std::move(responder));
  }

  // Every call: the permission tables first, then a component or the program's dispatcher.
  void route(Invocation call, ResponderPtr responder) {
    // Copied because the call is moved onward, while the name is still needed for error texts and
    // in the catch.
    const std::string name = call.command;
    auto allowed = authorize(context.acl, name, call.window_label, call.from_app_origin);
    if (!allowed) {
      responder->reject(allowed.error());
      return;
    }
    // Exceptions thrown synchronously by a component or the dispatcher become rejections. An empty
    // dispatcher, or one that returns false, gives "command <name> not found".
    try {
      if (name.starts_with(kComponentPrefix)) {
        call_component(std::move(call), std::move(*allowed), responder);
      } else if (!dispatcher || !dispatcher(std::move(call), responder)) {
        responder->reject("command " + name + " not found");
      }
    } catch (...) {
      responder->reject(exception_text(name, std::current_exception()));
    }
  }

  void call_component(Invocation call, std::optional<nlohmann::json> scope,
                      const ResponderPtr& responder) {
    const std::string name = call.command;
    auto parts = split_component_command(name);
    // A name without "|", an unknown component and a component that declines the command all get
    // the same not-available text.
    Component* component = parts ? find_component(parts->first) : nullptr;
    if (component == nullptr) {
      responder->reject(not_available_text(name));
      return;
    }
    ComponentCall component_call{parts->second, std::move(call), std::move(scope), responder};
    if (!component->handle(component_call)) responder->reject(not_available_text(name));
  }

  void on_window_closed(std::string_view label) {
    router->remove_page(label);
    // Nothing left to show: the program ends, as it would with its last window closed.
    bool any_left = false;
    for (const WindowConfig& config : context.windows) {
      if (router->has_page(config.label)) any_left = true;
    }
    if (!any_left) backend->quit_loop(0);
  }

  Status start(App& handle) {
    // Windows are created in configuration order. On the first failure that page is removed and
    // start stops, leaving the earlier windows. The setup hook runs only after every window
    // exists, and its exceptions become error text.
    for (const WindowConfig& config : context.windows) {
      if (!config.create) continue;
      router->add_page(config.label);
      WindowSpec spec{config, context.assets, &context.default_window_icon,
                      &context.build.dev_server};
      auto window = backend->create_window(spec, pages);
      if (!window) {
        router->remove_page(config.label);
        return fail(std::string(kSetupFailedPrefix) + window.error());
      }
    }
    if (!setup) return {};
    Status done;
    try {
      done = setup(handle);
    } catch (...) {
      done = fail(exception_text("setup", std::current_exception()));
    }
    if (!done) {
      return fail(std::string(kSetupFailedPrefix) + std::string(kSetupHookPrefix) + done.error());
    }
    return {};
  }
};

Builder::Builder() : states_(std::make_shared<StateRegistry>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::component(std::unique_ptr<Component> component) {
  if (component) components_.push_back(std::move(component));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandDispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(AppContext context, std::shared_ptr<Backend> backend,
                                            std::vector<std::string> args) {
  // The labels are checked before anything is moved out of the builder. A failed build therefore
  // keeps its components, hook and dispatcher, though the context passed by value is gone.
  if (!backend) return fail("no desktop backend");
  std::set<std::string, std::less<>> labels;
  for (const WindowConfig& window : context.windows) {
    if (window.label.empty()) return fail("a window of the configuration has no label");
    if (!labels.insert(window.label).second) {
      return fail("two windows of the configuration are labelled " + window.label);
    }
  }
  auto core = std::make_shared<App::Core>();
  core->context = std::move(context);
  // The router must be built from backend before the backend pointer is moved into the core.
  core->router = std::make_shared<PageRouter>(backend);
  core->backend = std::move(backend);
  core->args = std::move(args);
  core->setup = std::move(setup_);
  core->dispatcher = std::move(dispatcher_);
  // The raw Core pointer stays valid until ~App calls detach.
  core->pages = std::make_shared<App::Core::Pages>(core.get());
  core->components.push_back(make_event_component());
  core->components.push_back(make_window_component());
  core->components.push_back(make_app_component());
  // The host's components are already in, so a program component named event, window or app is
  // dropped. Dropped components are destroyed by the clear below.
  for (auto& component : components_) {
    if (core->find_component(component->name()) == nullptr) {
      core->components.push_back(std::move(component));
    }
  }
  components_.clear();
  // A fresh registry lets this builder build again without sharing states with the app just built.
  auto states = std::move(states_);
  states_ = std::make_shared<StateRegistry>();
  std::unique_ptr<App> app(new App(std::move(core), std::move(states)));
  return app;
}

App::App(std::shared_ptr<Core> core, std::shared_ptr<StateRegistry> states)
    : core_(std::move(core)), states_(std::move(states)) {
  // The back-pointer is what on_page_message gives each Invocation as app.
  core_->app = this;
}

App::~App() {
  // Pages is detached first, so no new report starts; then the router drops pending replies and
  // events.
  core_->pages->detach();
  core_->router->detach();
  core_->app = nullptr;
}

std::shared_ptr<Window> App::window(std::string_view label) {
  return core_->backend->window(label);
}

MainThread& App::main_thread() {
  return core_->backend->main_thread();
}

Desktop& App::desktop() {
  return *core_->backend;
}

Backend& App::backend() {
  return *core_->backend;
}

void App::emit_all(std::string_view event, const nlohmann::ordered_json& payload) {
  core_->router->emit_all(event, json::dump_compact(payload));
}

Status App::emit_to(std::string_view window_label, std::string_view event,
                    const nlohmann::ordered_json& payload) {
  return core_->router->emit_to(window_label, event, json::dump_compact(payload));
}

void App::exit(int code) {
  core_->backend->quit_loop(code);
}

void App::restart() {
  // The flag is set before the loop ends, so run sees it after run_loop returns.
  core_->restart_requested = true;
  exit(0);
}

const AppContext& App::context() const {
  return core_->context;
}

const std::vector<std::string>& App::args() const {
  return core_->args;
}

Result<TrayHandles> App::create_tray(TraySpec spec) {
  // Starts as a failure; when run_and_wait succeeds, the lambda has overwritten it. Capturing by
  // reference is sound only because the call waits.
  Result<TrayHandles> tray = fail("the tray was not created");
  auto done = main_thread().run_and_wait([&]() -> Status {
    tray = core_->backend->create_tray(spec);
    return {};
  });
  if (!done) return fail(done.error());
  return tray;
}

Result<int> App::run(RunEventHandler on_run_event) {
  // exchange makes a second call fail, even when the two calls overlap.
  if (core_->ran.exchange(true)) return fail("the application has run already");
  std::optional<std::string> startup_error;
  const int code = core_->backend->run_loop([&] {
    if (auto started = core_->start(*this); !started) {
      startup_error = started.error();
      // Exit code 101 is discarded: startup_error makes run return the error, skipping the exit
      // event, on_exit and any restart.
      core_->backend->quit_loop(101);
      return;
    }
    if (on_run_event) on_run_event(*this, RunEvent{RunEvent::Kind::ready, 0});
  });
  if (startup_error) return fail(*startup_error);

  if (on_run_event) {
    const RunEvent exit_event{RunEvent::Kind::exit, code};
    auto delivered = main_thread().run_and_wait([&]() -> Status {
      on_run_event(*this, exit_event);
      return {};
    });
    // A main thread that is gone for good: deliver it here rather than not at all.
    if (!delivered) on_run_event(*this, exit_event);
  }
  // Components get on_exit after the exit event and before any restart.
  for (const auto& component : core_->components) component->on_exit();
  if (core_->restart_requested) {
    // A failed restart is only logged; run still returns the loop's code.
    if (auto restarted = core_->backend->restart_process(core_->args); !restarted) {
      std::fprintf(stderr, "karvessa host: the restart failed: %s\n", restarted.error().c_str());
    }
  }
  return code;
}

}  // namespace kv::host
