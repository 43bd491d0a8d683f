/*
 * Implements the host's event, window, app, process and dialog components, each a TableComponent
 * whose constructor registers one handler per command. A handler reads its arguments with the
 * component_table helpers and rejects through the call's responder on the first bad one. Otherwise
 * it acts through the App (events, windows, context, exit) or through the backend's dialogs.
 * Dialog handlers answer from the dialog's completion callback by capturing the shared responder;
 * every other handler answers before it returns. The make_* functions hand out fresh instances for
 * registration.
 */
#include "host/components.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "host/component_table.h"
#include "platform/program_files.h"

namespace kv::host {
namespace {

using ojson = nlohmann::ordered_json;

// ---- event ----

bool is_valid_event_name(std::string_view name) {
  // The name must be non-empty, and every byte must be an ASCII letter or digit or one of - / : _.
  // For example, "vpn:state" passes and "vpn state" fails on the space. The cast to unsigned char
  // keeps isalnum defined for bytes above 127.
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '/' || c == ':' ||
           c == '_';
  });
}

Result<std::string> event_name_arg(const ComponentCall& call) {
  auto name = required_string(call, "event");
  // The failed Result goes back as it is, so required_string's message reaches the page unchanged.
  if (!name) return name;
  if (!is_valid_event_name(*name)) {
    return fail(invalid_arg(call, "event",
                            "Event name must include only alphanumeric characters, `-`, `/`, "
                            "`:` and `_`."));
  }
  return name;
}

// listen and unlisten only validate and acknowledge: no listener table is kept here, and listen
// resolves with the page's own handler number.
class EventComponent : public TableComponent {
 public:
  EventComponent() : TableComponent("event") {
    add("listen", [](ComponentCall& call) {
      auto name = event_name_arg(call);
      // The cast lets one return both reject and leave the void lambda; the bool that reject gives
      // is discarded.
      if (!name) return static_cast<void>(call.responder->reject(name.error()));
      const ojson* handler = find_arg(call, "handler");
      // The handler must be a JSON integer; a float such as 1.5 or a numeric string such as "1" is
      // rejected.
      if (handler == nullptr || !handler->is_number_integer()) {
        call.responder->reject(invalid_arg(call, "handler", "expected a listener number"));
        return;
      }
      call.responder->resolve(*handler);
    });
    add("unlisten", [](ComponentCall& call) {
      auto name = event_name_arg(call);
      if (!name) return static_cast<void>(call.responder->reject(name.error()));
      call.responder->resolve(nullptr);
    });
    add("emit", [](ComponentCall& call) {
      auto name = event_name_arg(call);
      if (!name) return static_cast<void>(call.responder->reject(name.error()));
      // emit resolves whether or not any page exists, while emit_to takes its answer from the
      // status that App::emit_to gives.
      app_of(call).emit_all(*name, payload_arg(call));
      call.responder->resolve(nullptr);
    });
    add("emit_to", [](ComponentCall& call) {
      auto name = event_name_arg(call);
      if (!name) return static_cast<void>(call.responder->reject(name.error()));
      // The target is a window label, or an object naming one.
      const ojson* target = find_arg(call, "target");
      // Both "main" and {"label":"main"} name the window main. A missing target, a number, or an
      // object without a string label is rejected.
      std::string label;
      if (target != nullptr && target->is_string()) {
        label = target->get<std::string>();
      } else if (target != nullptr && target->is_object() && target->contains("label") &&
                 (*target)["label"].is_string()) {
        label = (*target)["label"].get<std::string>();
      } else {
        call.responder->reject(invalid_arg(call, "target", "expected a window label"));
        return;
      }
      answer(call.responder, app_of(call).emit_to(label, *name, payload_arg(call)));
    });
  }
};

// ---- window ----

class WindowComponent : public TableComponent {
 public:
  // Each command acts on the window named by label, or by default on the calling window. Actions
  // resolve with null and queries with their value as JSON.
  WindowComponent() : TableComponent("window") {
    add_action("show", &Window::show);
    add_action("hide", &Window::hide);
    add_action("set_focus", &Window::set_focus);
    add_action("unminimize", &Window::unminimize);
    add_query("is_visible", &Window::is_visible);
    add_query("is_minimized", &Window::is_minimized);
    add_query("is_focused", &Window::is_focused);
    add_query("title", &Window::title);
    add_query("scale_factor", &Window::scale_factor);
    add("inner_size", [](ComponentCall& call) {
      // The size is built by hand into an ordered object, width then height, e.g.
      // {"width":800,"height":600}.
      auto window = target_window(call);
      if (!window) return static_cast<void>(call.responder->reject(window.error()));
      answer(call.responder, (*window)->inner_size(), [](const WindowSize& size) {
        return ojson{{"width", size.width}, {"height", size.height}};
      });
    });
  }

 private:
  // The window named by the argument `label`, or the calling one.
  static Result<std::shared_ptr<Window>> target_window(const ComponentCall& call) {
    auto label = optional_string(call, "label");
    if (!label) return fail(label.error());
    // An absent or null label falls back to the calling window, so {} targets the caller. A
    // non-string label is rejected before any lookup.
    const std::string name = label->value_or(call.invocation.window_label);
    auto window = app_of(call).window(name);
    // An unknown label such as "x" rejects with "window x not found".
    if (!window) return fail("window " + name + " not found");
    return window;
  }

  // The pointer to member lets one lambda serve every action that returns a Status; the window is
  // looked up again on each call.
  void add_action(std::string command, Status (Window::*action)()) {
    add(std::move(command), [action](ComponentCall& call) {
      auto window = target_window(call);
      if (!window) return static_cast<void>(call.responder->reject(window.error()));
      answer(call.responder, ((**window).*action)());
    });
  }

  template <class T>
  void add_query(std::string command, Result<T> (Window::*query)()) {
    add(std::move(command), [query](ComponentCall& call) {
      auto window = target_window(call);
      if (!window) return static_cast<void>(call.responder->reject(window.error()));
      answer(call.responder, ((**window).*query)(), [](const T& value) { return ojson(value); });
    });
  }
};

// ---- app ----

class AppComponent : public TableComponent {
 public:
  // Each command resolves with one field of the App's context and ignores its arguments.
  AppComponent() : TableComponent("app") {
    add("version",
        [](ComponentCall& call) { call.responder->resolve(app_of(call).context().version); });
    add("name",
        [](ComponentCall& call) { call.responder->resolve(app_of(call).context().product_name); });
    add("identifier",
        [](ComponentCall& call) { call.responder->resolve(app_of(call).context().identifier); });
  }
};

// ---- process ----

class ProcessComponent : public TableComponent {
 public:
  ProcessComponent() : TableComponent("process") {
    add("exit", [](ComponentCall& call) {
      const ojson* code = find_arg(call, "code");
      // An absent or null code exits with 0; a non-integer such as 1.5 or "2" is rejected before
      // anything else happens.
      int exit_code = 0;
      if (code != nullptr && !code->is_null()) {
        if (!code->is_number_integer()) {
          call.responder->reject(invalid_arg(call, "code", "expected an integer"));
          return;
        }
        exit_code = code->get<int>();
      }
      // The call is resolved before exit is invoked, and before restart below, so its answer is
      // already with the responder whatever happens next.
      call.responder->resolve(nullptr);
      app_of(call).exit(exit_code);
    });
    add("restart", [](ComponentCall& call) {
      call.responder->resolve(nullptr);
      app_of(call).restart();
    });
  }
};

// ---- dialog ----

Result<FileDialogOptions> file_dialog_options(const ComponentCall& call) {
  // All four scalar options are read before any is checked, so the first failure in the order
  // title, defaultPath, multiple, directory is the one reported. A missing title becomes an empty
  // string; defaultPath stays optional.
  FileDialogOptions options;
  auto title = optional_string(call, "title");
  auto default_path = optional_string(call, "defaultPath");
  auto multiple = optional_bool(call, "multiple");
  auto directory = optional_bool(call, "directory");
  if (!title) return fail(title.error());
  if (!default_path) return fail(default_path.error());
  if (!multiple) return fail(multiple.error());
  if (!directory) return fail(directory.error());
  options.title = title->value_or("");
  options.default_path = *default_path;
  options.multiple = *multiple;
  options.directory = *directory;
  const ojson* filters = find_arg(call, "filters");
  // Absent or null filters leave the filter list empty.
  if (filters == nullptr || filters->is_null()) return options;
  const std::string bad_filters = "expected a list of {name, extensions}";
  if (!filters->is_array()) return fail(invalid_arg(call, "filters", bad_filters));
  // Each filter must be an object with a string name and an array of string extensions. One bad
  // filter or extension, e.g. {"name":"Text","extensions":["txt",3]}, rejects the whole call.
  for (const ojson& filter : *filters) {
    if (!filter.is_object() || !filter.contains("name") || !filter["name"].is_string() ||
        !filter.contains("extensions") || !filter["extensions"].is_array()) {
      return fail(invalid_arg(call, "filters", bad_filters));
    }
    FileFilter parsed{filter["name"].get<std::string>(), {}};
    for (const ojson& extension : filter["extensions"]) {
      if (!extension.is_string()) return fail(invalid_arg(call, "filters", bad_filters));
      parsed.extensions.push_back(extension.get<std::string>());
    }
    // Each filter's programs come from its extensions through platform::names_programs.
    parsed.programs = platform::names_programs(parsed.extensions);
    options.filters.push_back(std::move(parsed));
  }
  return options;
}

// Each command validates its options, hands them to the backend's dialog and captures the shared
// responder, so the answer comes from the dialog's completion callback.
class DialogComponent : public TableComponent {
 public:
  DialogComponent() : TableComponent("dialog") {
    add("open", [](ComponentCall& call) {
      auto options = file_dialog_options(call);
      if (!options) return static_cast<void>(call.responder->reject(options.error()));
      // Copied into the callback, which may run after options has gone out of scope.
      const bool multiple = options->multiple;
      app_of(call).backend().dialogs().open(
          *options, [responder = call.responder,
                     multiple](Result<std::optional<std::vector<std::string>>> chosen) {
            answer(responder, std::move(chosen),
                   [multiple](const std::optional<std::vector<std::string>>& paths) {
                     // A cancelled dialog or an empty selection resolves null. Otherwise multiple
                     // gives the array of paths, e.g. ["/a","/b"], and a single dialog gives only
                     // the first path, e.g. "/a".
                     if (!paths || paths->empty()) return ojson(nullptr);
                     return multiple ? ojson(*paths) : ojson(paths->front());
                   });
          });
    });
    add("save", [](ComponentCall& call) {
      auto options = file_dialog_options(call);
      if (!options) return static_cast<void>(call.responder->reject(options.error()));
      app_of(call).backend().dialogs().save(
          *options, [responder = call.responder](Result<std::optional<std::string>> chosen) {
            answer(responder, std::move(chosen), [](const std::optional<std::string>& path) {
              // A cancelled save resolves null; a chosen path resolves as its string.
              return path ? ojson(*path) : ojson(nullptr);
            });
          });
    });
    add("message", [](ComponentCall& call) {
      auto message = required_string(call, "message");
      auto title = optional_string(call, "title");
      auto kind = optional_string(call, "kind");
      // Errors are reported in the order message, title, kind. kind defaults to "info" and title
      // to an empty string.
      if (!message) return static_cast<void>(call.responder->reject(message.error()));
      if (!title) return static_cast<void>(call.responder->reject(title.error()));
      if (!kind) return static_cast<void>(call.responder->reject(kind.error()));
      MessageDialogOptions options{title->value_or(""), *message, kind->value_or("info")};
      app_of(call).backend().dialogs().message(
          options, [responder = call.responder](Result<bool> done) {
            // Resolves with the dialog's boolean result.
            answer(responder, std::move(done), [](bool ok) { return ojson(ok); });
          });
    });
  }
};

}  // namespace

// Given "plugin:dialog|open", this gives "plugin:dialog|open is not available in this program".
std::string not_available_text(std::string_view command) {
  return std::string(command) + " is not available in this program";
}

// Each call gives a new, independent instance, with its command table built in the constructor.
std::unique_ptr<Component> make_event_component() {
  return std::make_unique<EventComponent>();
}

std::unique_ptr<Component> make_window_component() {
  return std::make_unique<WindowComponent>();
}

std::unique_ptr<Component> make_app_component() {
  return std::make_unique<AppComponent>();
}

std::unique_ptr<Component> make_dialog_component() {
  return std::make_unique<DialogComponent>();
}

std::unique_ptr<Component> make_process_component() {
  return std::make_unique<ProcessComponent>();
}

}  // namespace kv::host
