// The host's components: the page calls them as "plugin:<component>|<command>", and a call
// reaches a component only when the permission tables allow it (host/acl.h). The event, window
// and app components belong to the host itself; dialogs and the process component are the host's
// too but registered by the program, like the program's own components (src/app).
//
// A granted command that no component here implements is rejected with
// "plugin:<component>|<command> is not available in this program".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/bridge.h"

namespace kv::host {

// One call of a component command, on the main thread.
struct ComponentCall {
  std::string command;  // the part after "|", e.g. "open"
  Invocation invocation;
  // The scope of the matching permission entries, for commands that have one.
  std::optional<nlohmann::json> scope;
  ResponderPtr responder;
};

class Component {
 public:
  virtual ~Component() = default;
  // "event", "dialog", ...: the part between "plugin:" and "|".
  virtual std::string_view name() const = 0;
  // Takes the call and answers through its responder, now or later. Gives false, without
  // answering, for a command the component does not have.
  virtual bool handle(ComponentCall& call) = 0;
  // The program is ending: called on the main thread once the exit event has been handled.
  virtual void on_exit() {}
};

// "plugin:<component>|<command> is not available in this program".
std::string not_available_text(std::string_view command);

// The host's own components, always registered.
std::unique_ptr<Component> make_event_component();
std::unique_ptr<Component> make_window_component();
std::unique_ptr<Component> make_app_component();

// "dialog": open, save and message through the backend's native dialogs.
std::unique_ptr<Component> make_dialog_component();

// "process": exit with a code, and restart (the exit event, then a new start of the program).
std::unique_ptr<Component> make_process_component();

}  // namespace kv::host
