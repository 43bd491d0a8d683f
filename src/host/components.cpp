#include "host/components.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/singbox_runner.h"
#include "host/acl.h"
#include "host/app.h"
#include "platform/process.h"
#include "platform/program_files.h"
#include "util/thread_pool.h"
#include "util/utf8.h"

namespace kv::host {
namespace {

using ojson = nlohmann::ordered_json;

// The wording of a rejected argument: names the key and the command, then the reason.
std::string invalid_arg(const ComponentCall& call, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command +
         "`: " + std::string(reason);
}

const ojson* find_arg(const ComponentCall& call, std::string_view key) {
  const ojson& args = call.invocation.args.value;
  if (!args.is_object()) return nullptr;
  auto found = args.find(std::string(key));
  return found == args.end() ? nullptr : &*found;
}

Result<std::string> required_string(const ComponentCall& call, std::string_view key) {
  const ojson* value = find_arg(call, key);
  if (value == nullptr) return fail(invalid_arg(call, key, "command misses required key"));
  if (!value->is_string()) return fail(invalid_arg(call, key, "expected a string"));
  return value->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const ComponentCall& call,
                                                   std::string_view key) {
  const ojson* value = find_arg(call, key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return fail(invalid_arg(call, key, "expected a string"));
  return std::optional<std::string>(value->get<std::string>());
}

Result<bool> optional_bool(const ComponentCall& call, std::string_view key) {
  const ojson* value = find_arg(call, key);
  if (value == nullptr || value->is_null()) return false;
  if (!value->is_boolean()) return fail(invalid_arg(call, key, "expected a boolean"));
  return value->get<bool>();
}

ojson payload_arg(const ComponentCall& call) {
  const ojson* value = find_arg(call, "payload");
  return value == nullptr ? ojson(nullptr) : *value;
}

App& app_of(const ComponentCall& call) {
  return *call.invocation.app;
}

// A table of commands: the component's name and, per command, what runs it.
class TableComponent : public Component {
 public:
  using Handler = std::function<void(ComponentCall&)>;

  explicit TableComponent(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  bool handle(ComponentCall& call) override {
    auto found = handlers_.find(call.command);
    if (found == handlers_.end()) return false;
    found->second(call);
    return true;
  }

 protected:
  void add(std::string command, Handler handler) {
    handlers_.insert_or_assign(std::move(command), std::move(handler));
  }

 private:
  std::string name_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

// Answers with the value, or rejects with the error text.
template <class T, class ToJson>
void answer(const ResponderPtr& responder, Result<T> result, ToJson to_json) {
  if (result) {
    responder->resolve(to_json(*result));
  } else {
    responder->reject(result.error());
  }
}

void answer(const ResponderPtr& responder, const Status& status) {
  if (status) {
    responder->resolve(nullptr);
  } else {
    responder->reject(status.error());
  }
}

// ---- event ----

bool is_valid_event_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '/' || c == ':' ||
           c == '_';
  });
}

Result<std::string> event_name_arg(const ComponentCall& call) {
  auto name = required_string(call, "event");
  if (!name) return name;
  if (!is_valid_event_name(*name)) {
    return fail(invalid_arg(call, "event",
                            "Event name must include only alphanumeric characters, `-`, `/`, "
                            "`:` and `_`."));
  }
  return name;
}

class EventComponent : public TableComponent {
 public:
  EventComponent() : TableComponent("event") {
    add("listen", [](ComponentCall& call) {
      auto name = event_name_arg(call);
      if (!name) return static_cast<void>(call.responder->reject(name.error()));
      const ojson* handler = find_arg(call, "handler");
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
      app_of(call).emit_all(*name, payload_arg(call));
      call.responder->resolve(nullptr);
    });
    add("emit_to", [](ComponentCall& call) {
      auto name = event_name_arg(call);
      if (!name) return static_cast<void>(call.responder->reject(name.error()));
      // The target is a window label, or an object naming one.
      const ojson* target = find_arg(call, "target");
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
    const std::string name = label->value_or(call.invocation.window_label);
    auto window = app_of(call).window(name);
    if (!window) return fail("window " + name + " not found");
    return window;
  }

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
      int exit_code = 0;
      if (code != nullptr && !code->is_null()) {
        if (!code->is_number_integer()) {
          call.responder->reject(invalid_arg(call, "code", "expected an integer"));
          return;
        }
        exit_code = code->get<int>();
      }
      call.responder->resolve(nullptr);
      app_of(call).exit(exit_code);
    });
    add("restart", [](ComponentCall& call) {
      call.responder->resolve(nullptr);
      app_of(call).restart();
    });
  }
};

// ---- shell ----

// The scheme of a link in lower case, when it has one ("https" of "HTTPS://x").
std::optional<std::string> uri_scheme(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (char c : uri.substr(0, colon)) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) == 0 && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(static_cast<char>(std::tolower(byte)));
  }
  if (std::isalpha(static_cast<unsigned char>(scheme.front())) == 0) return std::nullopt;
  return scheme;
}

bool is_openable_link(std::string_view uri) {
  auto scheme = uri_scheme(uri);
  if (!scheme) return false;
  if (*scheme == "http" || *scheme == "https") {
    return uri.substr(scheme->size()).starts_with("://") && uri.size() > scheme->size() + 3;
  }
  return (*scheme == "mailto" || *scheme == "tel") && uri.size() > scheme->size() + 1;
}

class ShellComponent : public TableComponent {
 public:
  explicit ShellComponent(engine::SingboxLocations locations)
      : TableComponent("shell"), locations_(std::move(locations)) {
    add("open", [](ComponentCall& call) {
      auto path = required_string(call, "path");
      if (!path) return static_cast<void>(call.responder->reject(path.error()));
      if (!is_openable_link(*path)) {
        call.responder->reject("only http, https, mailto and tel links can be opened");
        return;
      }
      answer(call.responder, app_of(call).backend().open_uri(*path));
    });
    add("execute", [this](ComponentCall& call) { run_program(call, /*wait=*/true); });
    add("spawn", [this](ComponentCall& call) { run_program(call, /*wait=*/false); });
  }
  ShellComponent(const ShellComponent&) = delete;
  ShellComponent& operator=(const ShellComponent&) = delete;
  ~ShellComponent() override { on_exit(); }

  void on_exit() override {
    std::lock_guard lock(spawned_mutex_);
    exited_ = true;
    for (const auto& child : spawned_) child->terminate_and_wait();
    spawned_.clear();
  }

 private:
  void run_program(ComponentCall& call, bool wait) {
    auto program = required_string(call, "program");
    if (!program) return static_cast<void>(call.responder->reject(program.error()));
    auto args = program_args(call);
    if (!args) return static_cast<void>(call.responder->reject(args.error()));
    if (!call.scope || !scope_allows_program(*call.scope, *program) ||
        *program != kSidecarProgram) {
      call.responder->reject("program " + *program + " is not allowed by the command scope");
      return;
    }
    // Off the main thread: sing-box may take its time.
    workers_.submit([this, locations = locations_, args = std::move(*args), wait,
                     responder = call.responder]() mutable {
      auto command = engine::singbox_command(locations, std::move(args), /*capture=*/wait);
      if (!command) return static_cast<void>(responder->reject(command.error()));
      if (wait) {
        answer(responder, platform::run_to_completion(std::move(*command)),
               [](const platform::FinishedProcess& done) {
                 return ojson{{"code", done.exit_code},
                              {"signal", nullptr},
                              {"stdout", utf8::to_valid_utf8(done.stdout_bytes)},
                              {"stderr", utf8::to_valid_utf8(done.stderr_bytes)}};
               });
      } else {
        auto started = platform::start_process(std::move(*command));
        if (!started) return static_cast<void>(responder->reject(started.error()));
        const std::uint64_t id = (*started)->id();
        keep_spawned(std::move(*started));
        responder->resolve(ojson(id));
      }
    });
  }

  // Spawned programs are kept until they end, so that the program's exit can stop them.
  void keep_spawned(std::unique_ptr<platform::Child> child) {
    std::lock_guard lock(spawned_mutex_);
    if (exited_) return child->terminate_and_wait();
    std::erase_if(spawned_, [](const std::unique_ptr<platform::Child>& kept) {
      const auto state = kept->poll();
      return !state || state->has_value();
    });
    spawned_.push_back(std::move(child));
  }

  static Result<std::vector<std::string>> program_args(const ComponentCall& call) {
    const ojson* value = find_arg(call, "args");
    std::vector<std::string> args;
    if (value == nullptr || value->is_null()) return args;
    if (value->is_string()) return std::vector<std::string>{value->get<std::string>()};
    if (!value->is_array()) return fail(invalid_arg(call, "args", "expected a list of texts"));
    for (const ojson& arg : *value) {
      if (!arg.is_string()) return fail(invalid_arg(call, "args", "expected a list of texts"));
      args.push_back(arg.get<std::string>());
    }
    return args;
  }

  engine::SingboxLocations locations_;
  std::mutex spawned_mutex_;
  std::vector<std::unique_ptr<platform::Child>> spawned_;
  bool exited_ = false;
  // Last: joined first on destruction, while the list above still exists.
  ThreadPool workers_{1};
};

// ---- dialog ----

Result<FileDialogOptions> file_dialog_options(const ComponentCall& call) {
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
  if (filters == nullptr || filters->is_null()) return options;
  const std::string bad_filters = "expected a list of {name, extensions}";
  if (!filters->is_array()) return fail(invalid_arg(call, "filters", bad_filters));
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
    parsed.programs = platform::names_programs(parsed.extensions);
    options.filters.push_back(std::move(parsed));
  }
  return options;
}

class DialogComponent : public TableComponent {
 public:
  DialogComponent() : TableComponent("dialog") {
    add("open", [](ComponentCall& call) {
      auto options = file_dialog_options(call);
      if (!options) return static_cast<void>(call.responder->reject(options.error()));
      const bool multiple = options->multiple;
      app_of(call).backend().dialogs().open(
          *options, [responder = call.responder,
                     multiple](Result<std::optional<std::vector<std::string>>> chosen) {
            answer(responder, std::move(chosen),
                   [multiple](const std::optional<std::vector<std::string>>& paths) {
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
              return path ? ojson(*path) : ojson(nullptr);
            });
          });
    });
    add("message", [](ComponentCall& call) {
      auto message = required_string(call, "message");
      auto title = optional_string(call, "title");
      auto kind = optional_string(call, "kind");
      if (!message) return static_cast<void>(call.responder->reject(message.error()));
      if (!title) return static_cast<void>(call.responder->reject(title.error()));
      if (!kind) return static_cast<void>(call.responder->reject(kind.error()));
      MessageDialogOptions options{title->value_or(""), *message, kind->value_or("info")};
      app_of(call).backend().dialogs().message(
          options, [responder = call.responder](Result<bool> done) {
            answer(responder, std::move(done), [](bool ok) { return ojson(ok); });
          });
    });
  }
};

// ---- autostart ----

class AutostartComponent : public TableComponent {
 public:
  explicit AutostartComponent(std::shared_ptr<platform::Autostart> entry)
      : TableComponent("autostart") {
    add("is_enabled", [entry](ComponentCall& call) {
      answer(call.responder, entry->is_enabled(), [](bool enabled) { return ojson(enabled); });
    });
    add("enable", [entry](ComponentCall& call) { answer(call.responder, entry->enable()); });
    add("disable", [entry](ComponentCall& call) { answer(call.responder, entry->disable()); });
  }
};

}  // namespace

std::string not_available_text(std::string_view command) {
  return std::string(command) + " is not available in this program";
}

std::unique_ptr<Component> make_event_component() {
  return std::make_unique<EventComponent>();
}

std::unique_ptr<Component> make_window_component() {
  return std::make_unique<WindowComponent>();
}

std::unique_ptr<Component> make_app_component() {
  return std::make_unique<AppComponent>();
}

std::unique_ptr<Component> make_shell_component(engine::SingboxLocations locations) {
  return std::make_unique<ShellComponent>(std::move(locations));
}

std::unique_ptr<Component> make_dialog_component() {
  return std::make_unique<DialogComponent>();
}

std::unique_ptr<Component> make_process_component() {
  return std::make_unique<ProcessComponent>();
}

std::unique_ptr<Component> make_autostart_component(std::shared_ptr<platform::Autostart> entry) {
  return std::make_unique<AutostartComponent>(std::move(entry));
}

}  // namespace kv::host
