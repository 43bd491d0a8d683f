// The host's components: the page calls them as "plugin:<component>|<command>", and a call
// reaches a component only when the permission tables allow it (host/acl.h). The event, window
// and app components belong to the host itself; the others are registered by the program:
// command execution ("shell"), dialogs, the process component and autostart.
//
// A granted command that no component here implements is rejected with
// "plugin:<component>|<command> is not available in this program".
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/engine_context.h"
#include "host/bridge.h"
#include "platform/autostart.h"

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

// "shell": open (http, https, mailto and tel links only, in the system's default handler);
// execute and spawn (only the program that the call's scope admits, which may only be
// "binaries/sing-box": the sing-box found at `locations`). execute runs it to its end and
// answers {"code", "signal", "stdout", "stderr"}; spawn starts it and answers its process id. A
// spawned program that still runs when the program ends is stopped then.
std::unique_ptr<Component> make_shell_component(engine::SingboxLocations locations);

// "dialog": open, save and message through the backend's native dialogs.
std::unique_ptr<Component> make_dialog_component();

// "process": exit with a code, and restart (the exit event, then a new start of the program).
std::unique_ptr<Component> make_process_component();

// "autostart": is_enabled, enable, disable.
std::unique_ptr<Component> make_autostart_component(std::shared_ptr<platform::Autostart> entry);

}  // namespace kv::host
