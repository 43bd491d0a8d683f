// The application object: what the program is assembled from (components, application-wide
// states, the set-up hook, the command dispatcher) and the handle the rest of the program works
// with while it runs (states, windows, events to the page, the tray, the main thread, exit).
//
//   Builder builder;
//   builder.component(make_dialog_component())
//       .manage(std::make_shared<SingboxState>())
//       .setup([](App& app) -> Status { ... })
//       .invoke_handler([](Invocation call, ResponderPtr reply) { ... return known; });
//   auto app = builder.build(std::move(context), backend, args);
//   Result<int> code = (*app)->run([](App& app, const RunEvent& event) { ... });
//   // an error of run is a start-up failure: print it, exit with 101
//
// Threads: run() makes the calling thread the main thread (the backend's event loop). The
// set-up hook, the dispatcher, component commands, window event handlers, tray handlers and the
// run-event callback run there. Everything else on App may be called from any thread; calls
// that need the main thread wait for it, so hold no lock of the program while making them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/app_context.h"
#include "host/backend.h"
#include "host/bridge.h"
#include "host/desktop.h"
#include "util/result.h"

namespace kv::host {

class App;
class Component;

// Start-up failures, as run() gives them.
inline constexpr std::string_view kSetupFailedPrefix = "Failed to setup app: ";
inline constexpr std::string_view kSetupHookPrefix = "error encountered during setup hook: ";

struct RunEvent {
  enum class Kind {
    ready,  // the configured windows exist and the set-up hook has succeeded
    exit,   // the event loop has ended; the process ends (or restarts) after the callback
  };
  Kind kind = Kind::ready;
  int exit_code = 0;  // exit only
};

using SetupHook = std::function<Status(App&)>;
// Takes a call of one of the program's own commands and answers it through the responder (at
// once or later, from any thread). Gives false, without touching the responder, for a name it
// does not know; the page's call then rejects with "command <name> not found".
using CommandDispatcher = std::function<bool(Invocation, ResponderPtr)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;

// Typed application-wide states: one value per type, shared. The first registration of a type
// wins; a later one is dropped (and gives false). A lookup of a missing type gives nullptr.
class StateRegistry {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto found = states_.find(std::type_index(typeid(T)));
    if (found == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Components answer "plugin:<name>|<command>" calls, within the permission tables. The
  // host's own event, window and app components are always there; of two components with the
  // same name the first registered wins.
  Builder& component(std::unique_ptr<Component> component);

  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    states_->manage(std::move(state));
    return *this;
  }

  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandDispatcher dispatcher);

  // `args` are the process arguments, the program first. Fails when the context has no asset
  // table or a window without a label.
  Result<std::unique_ptr<App>> build(AppContext context, std::shared_ptr<Backend> backend,
                                     std::vector<std::string> args = {});

 private:
  std::vector<std::unique_ptr<Component>> components_;
  std::shared_ptr<StateRegistry> states_;
  SetupHook setup_;
  CommandDispatcher dispatcher_;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return states_->manage(std::move(state));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return states_->get<T>();
  }

  // The window with this label, nullptr when there is none (before run(), or closed).
  std::shared_ptr<Window> window(std::string_view label);
  MainThread& main_thread();
  // The windows and the main thread as the application layer's tray code takes them.
  Desktop& desktop();
  // The toolkit, for components (links, dialogs).
  Backend& backend();

  // Sends the event to every window's page; never blocks, any thread. Events reach each page in
  // the order they were sent; a page that is still loading receives them once it is ready.
  void emit_all(std::string_view event, const nlohmann::ordered_json& payload);
  // The same for one window; fails when there is no window with that label.
  Status emit_to(std::string_view window_label, std::string_view event,
                 const nlohmann::ordered_json& payload);

  // Ends the event loop with the code; the exit event follows. Any thread; the first code
  // counts. restart() ends it with 0 and then starts the program again with the same arguments.
  void exit(int code);
  void restart();

  const AppContext& context() const;
  // The process arguments, the program first.
  const std::vector<std::string>& args() const;

  // Builds the tray icon with its menu on the main thread (waiting for it when called from
  // elsewhere). The tray's handlers run on the main thread.
  Result<TrayHandles> create_tray(TraySpec spec);

  // Runs the program: the configured windows are created, the set-up hook runs once, the ready
  // event follows, then the loop runs until exit(). At its end the exit event is delivered and
  // run gives the exit code. Start-up failures come back as errors, already worded:
  // "Failed to setup app: " + the window's error, or "Failed to setup app: error encountered
  // during setup hook: " + the hook's error; no exit event is delivered for them. Once only.
  Result<int> run(RunEventHandler on_run_event = {});

 private:
  friend class Builder;
  struct Core;
  explicit App(std::shared_ptr<Core> core, std::shared_ptr<StateRegistry> states);

  std::shared_ptr<Core> core_;
  std::shared_ptr<StateRegistry> states_;
};

}  // namespace kv::host
