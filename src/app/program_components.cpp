/*
 * Builds two host components: "shell", which opens external links and runs the sing-box sidecar,
 * and "autostart", which passes its three commands to a platform::Autostart entry. An execute or
 * spawn call is checked on the main thread for a text program, text or list args, a scope that
 * admits the program, the fixed sidecar name, and admit_sidecar_args against the sing-box folder.
 * Only then does a single worker thread build and run the command. Spawned children are kept under
 * a mutex until on_exit terminates them. The grant functions give windows these commands, with
 * execute and spawn each under a sidecar-only scope.
 */
#include "app/program_components.h"

#include <mutex>
#include <utility>
#include <vector>

#include "app/sidecar_args.h"
#include "engine/singbox_runner.h"
#include "engine/singbox_state.h"
#include "host/acl.h"
#include "host/component_table.h"
#include "platform/process.h"
#include "util/external_link.h"
#include "util/thread_pool.h"
#include "util/utf8.h"

namespace kv::app {
namespace {

using ojson = nlohmann::ordered_json;
using host::answer;
using host::app_of;
using host::find_arg;
using host::invalid_arg;
using host::required_string;

class SidecarComponent : public host::TableComponent {
 public:
  SidecarComponent(engine::SingboxLocations locations,
                   std::shared_ptr<const platform::AppDirs> dirs)
      : host::TableComponent("shell"), locations_(std::move(locations)), dirs_(std::move(dirs)) {
    add("open", [](host::ComponentCall& call) {
      auto path = required_string(call, "path");
      // The cast throws away reject's result, so rejecting and returning fit in one statement
      // inside a void lambda.
      if (!path) return static_cast<void>(call.responder->reject(path.error()));
      if (!is_external_link(*path)) {
        call.responder->reject("only http, https, mailto and tel links can be opened");
        return;
      }
      answer(call.responder, app_of(call).backend().open_uri(*path));
    });
    add("execute", [this](host::ComponentCall& call) { run_program(call, /*wait=*/true); });
    add("spawn", [this](host::ComponentCall& call) { run_program(call, /*wait=*/false); });
  }
  SidecarComponent(const SidecarComponent&) = delete;
  SidecarComponent& operator=(const SidecarComponent&) = delete;
  // on_exit runs in the destructor body, before workers_ is joined. A spawn that finishes during
  // that join finds exited_ set, and keep_spawned terminates its child.
  ~SidecarComponent() override { on_exit(); }

  // exited_ is set under the same lock that keep_spawned takes, so any child that arrives after
  // this point is terminated instead of kept.
  void on_exit() override {
    std::lock_guard lock(spawned_mutex_);
    exited_ = true;
    for (const auto& child : spawned_) child->terminate_and_wait();
    spawned_.clear();
  }

 private:
  void run_program(host::ComponentCall& call, bool wait) {
    auto program = required_string(call, "program");
    if (!program) return static_cast<void>(call.responder->reject(program.error()));
    auto args = program_args(call);
    if (!args) return static_cast<void>(call.responder->reject(args.error()));
    // Three things must all pass: the call has a scope, that scope admits the program, and the
    // program is the fixed sidecar name. A scope that admits other programs therefore still runs
    // only the sidecar.
    if (!call.scope || !host::scope_allows_program(*call.scope, *program) ||
        *program != kSidecarProgram) {
      call.responder->reject("program " + *program + " is not allowed by the command scope");
      return;
    }
    // The scope admits any arguments; only the forms this program uses itself are run.
    auto folder = engine::singbox_data_dir(*dirs_);
    if (!folder) return static_cast<void>(call.responder->reject(folder.error()));
    // The page's list is replaced by the admitted one, whose file argument is the resolved real
    // path.
    args = admit_sidecar_args(*args, *folder);
    if (!args) return static_cast<void>(call.responder->reject(args.error()));
    // Off the main thread: sing-box may take its time.
    workers_.submit([this, locations = locations_, args = std::move(*args), wait,
                     responder = call.responder]() mutable {
      // Output is captured only for execute, which returns it in its answer.
      auto command = engine::singbox_command(locations, std::move(args), /*capture=*/wait);
      if (!command) return static_cast<void>(responder->reject(command.error()));
      if (wait) {
        answer(responder, platform::run_to_completion(std::move(*command)),
               [](const platform::FinishedProcess& done) {
                 // Output bytes are turned into valid UTF-8 before they go into the JSON; signal
                 // is always null here.
                 return ojson{{"code", done.exit_code},
                              {"signal", nullptr},
                              {"stdout", utf8::to_valid_utf8(done.stdout_bytes)},
                              {"stderr", utf8::to_valid_utf8(done.stderr_bytes)}};
               });
      } else {
        auto started = platform::start_process(std::move(*command));
        if (!started) return static_cast<void>(responder->reject(started.error()));
        // The id is read before keep_spawned takes ownership of the child.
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
    // Drops children whose poll fails or reports a finished state, so only running ones stay in
    // the list.
    std::erase_if(spawned_, [](const std::unique_ptr<platform::Child>& kept) {
      const auto state = kept->poll();
      return !state || state->has_value();
    });
    spawned_.push_back(std::move(child));
  }

  // Absent or null args give an empty list, and a single text gives a one-element list. Otherwise
  // only an array of texts is accepted: "version" gives {"version"}, while ["run", 5] is refused.
  static Result<std::vector<std::string>> program_args(const host::ComponentCall& call) {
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
  std::shared_ptr<const platform::AppDirs> dirs_;
  std::mutex spawned_mutex_;
  std::vector<std::unique_ptr<platform::Child>> spawned_;
  // Once set, it stays true; guarded by spawned_mutex_.
  bool exited_ = false;
  // Last: joined first on destruction, while the list above still exists.
  ThreadPool workers_{1};
};

class AutostartComponent : public host::TableComponent {
 public:
  explicit AutostartComponent(std::shared_ptr<platform::Autostart> entry)
      : host::TableComponent("autostart") {
    // Each handler holds its own shared reference to the entry, so the entry lives as long as the
    // table does.
    add("is_enabled", [entry](host::ComponentCall& call) {
      answer(call.responder, entry->is_enabled(), [](bool enabled) { return ojson(enabled); });
    });
    add("enable", [entry](host::ComponentCall& call) { answer(call.responder, entry->enable()); });
    add("disable",
        [entry](host::ComponentCall& call) { answer(call.responder, entry->disable()); });
  }
};

}  // namespace

std::unique_ptr<host::Component> make_sidecar_component(
    engine::SingboxLocations locations, std::shared_ptr<const platform::AppDirs> dirs) {
  return std::make_unique<SidecarComponent>(std::move(locations), std::move(dirs));
}

std::unique_ptr<host::Component> make_autostart_component(
    std::shared_ptr<platform::Autostart> entry) {
  return std::make_unique<AutostartComponent>(std::move(entry));
}

void grant_sidecar(host::PermissionTables& tables, std::string_view window) {
  host::grant(tables, {"shell", {"open"}}, window);
  // A fresh scope value is made for each add_scope, so execute and spawn get separate scopes.
  // "args": true admits any arguments, which leaves the argument check to admit_sidecar_args.
  const auto sidecar_scope = [] {
    return host::CommandScope{
        {nlohmann::json{{"args", true}, {"name", kSidecarProgram}, {"sidecar", true}}}, {}};
  };
  host::grant(tables, {"shell", {"execute"}}, window, host::add_scope(tables, sidecar_scope()));
  host::grant(tables, {"shell", {"spawn"}}, window, host::add_scope(tables, sidecar_scope()));
}

void grant_autostart(host::PermissionTables& tables, std::string_view window) {
  host::grant(tables, {"autostart", {"disable", "enable", "is_enabled"}}, window);
}

}  // namespace kv::app
