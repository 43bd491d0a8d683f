#include "app/updater_component.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "app/tray_state.h"
#include "host/app.h"
#include "platform/open_with_desktop.h"
#include "updater/installer.h"
#include "updater/updater.h"
#include "util/json_strict.h"
#include "util/thread_pool.h"

namespace kv::app {
namespace {

using ojson = nlohmann::ordered_json;

// The component's settings in the application context.
const nlohmann::json& settings_of(const host::AppContext& context) {
  static const nlohmann::json none;
  const auto found = context.component_settings.find(kUpdaterComponentName);
  return found == context.component_settings.end() ? none : found->second;
}

// The settings' `windows.installMode`.
Result<updater::InstallMode> configured_install_mode(const nlohmann::json& settings) {
  const auto windows = settings.find("windows");
  if (windows == settings.end() || !windows->is_object()) {
    return fail("the updater configuration names no `windows.installMode`");
  }
  const auto mode = windows->find("installMode");
  if (mode == windows->end() || !mode->is_string()) {
    return fail("the updater configuration names no `windows.installMode`");
  }
  return updater::install_mode_by_name(mode->get<std::string>());
}

void end_process_now(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

class UpdaterComponent final : public host::Component {
 public:
  explicit UpdaterComponent(UpdaterComponentOptions options) : options_(std::move(options)) {
    if (!options_.end_process) options_.end_process = end_process_now;
  }

  std::string_view name() const override { return kUpdaterComponentName; }

  bool handle(host::ComponentCall& call) override {
    const std::string& command = call.command;
    if (command != "check" && command != "download" && command != "install" &&
        command != "download_and_install") {
      return false;
    }
    const host::AppContext& context = call.invocation.app->context();
    const nlohmann::json& settings = settings_of(context);
    std::vector<std::string> launch_args = call.invocation.app->args();
    if (!launch_args.empty()) launch_args.erase(launch_args.begin());

    if (command == "check") {
      updater::CheckConfig config;
      const auto& endpoints = settings.at("endpoints");
      config.endpoint = endpoints.empty() ? "" : endpoints.at(0).get<std::string>();
      config.current_version = context.version;
      config.public_key = settings.at("pubkey").get<std::string>();
      workers_.submit([this, config, responder = call.responder] {
        auto found = updater::check_for_update(config);
        if (!found) return (void)responder->reject(found.error());
        if (!*found) return (void)responder->resolve(nullptr);
        const std::uint64_t rid = keep(**found);
        const updater::Update& u = **found;
        responder->resolve(ojson{{"rid", rid},
                                 {"currentVersion", u.current_version},
                                 {"version", u.version},
                                 {"date", u.date ? ojson(*u.date) : ojson(nullptr)},
                                 {"body", u.body ? ojson(*u.body) : ojson(nullptr)},
                                 {"rawJson", json::to_ordered(u.raw_json)},
                                 {"canInstall", platform::can_start_installers()}});
      });
      return true;
    }

    const ojson& args = call.invocation.args.value;
    auto rid_value = args.is_object() ? args.find("rid") : args.end();
    if (rid_value == args.end() || !rid_value->is_number_unsigned()) {
      call.responder->reject("plugin:updater|" + command + " needs the update's `rid`");
      return true;
    }
    auto update = find(rid_value->get<std::uint64_t>());
    if (!update) {
      call.responder->reject("the update handle is not known; check for updates again");
      return true;
    }
    std::optional<host::Channel> channel;
    if (command != "install") {
      auto c = call.invocation.channel("onEvent");
      if (c) channel = std::move(*c);
    }
    updater::InstallConfig config;
    config.launch_args = std::move(launch_args);
    config.temp_dir = options_.temp_dir;
    if (command != "download") {
      auto mode = configured_install_mode(settings);
      if (!mode) {
        call.responder->reject(mode.error());
        return true;
      }
      config.mode = *mode;
    }
    const std::uint64_t rid = rid_value->get<std::uint64_t>();
    workers_.submit([this, command, rid, update = *update, config, channel,
                     responder = call.responder, app = call.invocation.app] {
      auto on_event = [&](const nlohmann::json& message) {
        if (channel) channel->send(json::to_ordered(message));
      };
      Status done;
      if (command == "download") {
        auto bytes = updater::download(update, config.download, on_event);
        if (bytes) store_bytes(rid, std::move(*bytes));
        done = bytes ? Status{} : fail(bytes.error());
      } else if (command == "install") {
        auto bytes = take_bytes(rid);
        done = bytes ? updater::install_downloaded(update, *bytes, config)
                     : fail("the update has not been downloaded yet");
      } else {
        done = updater::download_and_install(update, config, on_event);
      }
      // The installer runs: it replaces this program, which ends here, without its clean-up.
      // The tray icon goes first: Windows would keep a dead one until the pointer passes.
      if (done && command != "download") {
        if (auto tray = app->state<TrayState>()) remove_tray_icon(*tray);
        options_.end_process(0);
      }
      if (done) {
        responder->resolve(nullptr);
      } else {
        responder->reject(done.error());
      }
    });
    return true;
  }

 private:
  std::uint64_t keep(updater::Update update) {
    std::lock_guard lock(mutex_);
    updates_[++next_rid_] = std::move(update);
    return next_rid_;
  }
  std::optional<updater::Update> find(std::uint64_t rid) {
    std::lock_guard lock(mutex_);
    auto it = updates_.find(rid);
    if (it == updates_.end()) return std::nullopt;
    return it->second;
  }
  void store_bytes(std::uint64_t rid, std::string bytes) {
    std::lock_guard lock(mutex_);
    downloads_[rid] = std::move(bytes);
  }
  std::optional<std::string> take_bytes(std::uint64_t rid) {
    std::lock_guard lock(mutex_);
    auto it = downloads_.find(rid);
    if (it == downloads_.end()) return std::nullopt;
    std::string bytes = std::move(it->second);
    downloads_.erase(it);
    return bytes;
  }

  UpdaterComponentOptions options_;
  std::mutex mutex_;
  std::uint64_t next_rid_ = 0;
  std::map<std::uint64_t, updater::Update> updates_;
  std::map<std::uint64_t, std::string> downloads_;
  ThreadPool workers_{1};  // last: joined before the members above go away
};

}  // namespace

std::unique_ptr<host::Component> make_updater_component(UpdaterComponentOptions options) {
  return std::make_unique<UpdaterComponent>(std::move(options));
}

nlohmann::json updater_settings(std::string_view endpoint, std::string_view public_key,
                                std::string_view install_mode) {
  return {
      {"endpoints", nlohmann::json::array({std::string(endpoint)})},
      {"pubkey", std::string(public_key)},
      {"windows", {{"installMode", std::string(install_mode)}}},
  };
}

void grant_updater(host::PermissionTables& tables, std::string_view window) {
  host::grant(tables,
              {kUpdaterComponentName, {"check", "download", "download_and_install", "install"}},
              window);
}

}  // namespace kv::app
