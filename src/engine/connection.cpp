#include "engine/connection.h"

#include <mutex>

#include "engine/singbox_runner.h"
#include "engine/vless_config.h"
#include "platform/files.h"
#include "platform/singbox_system.h"
#include "util/product.h"
#include "util/unicode_space.h"

namespace kv::engine {
namespace {

namespace fs = std::filesystem;

// Runs `body` under the operation mutex, then refreshes the tray when it succeeded, once the
// mutex is released: the tray's calls wait for the main thread.
template <class Body>
Status serialised(const std::shared_ptr<EngineContext>& ctx, Body body) {
  Status result;
  {
    std::lock_guard operation(ctx->singbox->operation_mutex());
    result = body();
  }
  if (result) ctx->host->refresh_tray();
  return result;
}

Status connect_locked(const std::shared_ptr<EngineContext>& ctx, const std::string& uri) {
  if (!ctx->is_elevated()) return fail(std::string(platform::tun_rights_texts().needs_rights));
  if (auto provided = ensure_tun_driver_library(ctx->locations); !provided) return provided;
  const records::VpnSettings settings = records::current_settings(*ctx->settings);
  auto config = build_vless_config(uri, settings, platform::process_name_rule());
  if (!config) return fail(config.error());
  auto dir = singbox_data_dir(*ctx->dirs);
  if (!dir) return fail(dir.error());
  const fs::path path = *dir / kActiveConfigName;
  if (auto written = write_text_file(path, *config); !written) return written;
  if (auto checked = check_singbox_config(*ctx, path); !checked) return checked;
  set_stop_requested(*ctx->singbox, false);
  set_kill_switch_active(*ctx->singbox, false);
  ctx->host->emit(kEventKillSwitchActive, false);
  if (auto launched = launch_singbox(ctx, path); !launched) return launched;
  ctx->host->emit(kEventVpnStatus, true);
  return {};
}

Status start_locked(const std::shared_ptr<EngineContext>& ctx, const fs::path& config_path) {
  if (auto provided = ensure_tun_driver_library(ctx->locations); !provided) return provided;
  if (auto checked = check_singbox_config(*ctx, config_path); !checked) return checked;
  auto dir = singbox_data_dir(*ctx->dirs);
  if (!dir) return fail(dir.error());
  const fs::path target = *dir / kActiveConfigName;
  std::error_code ec;
  if (!fs::equivalent(config_path, target, ec)) {
    // Copied through the owner-only writer: a copy would take the source's mode.
    auto bytes = platform::read_file_bytes(config_path);
    if (!bytes) return fail(bytes.error());
    if (auto written = write_text_file(target, *bytes); !written) return written;
  }
  set_stop_requested(*ctx->singbox, false);
  if (auto stopped = stop_singbox_child(*ctx->singbox); !stopped) return stopped;
  if (auto launched = launch_singbox(ctx, target); !launched) return launched;
  ctx->host->emit(kEventVpnStatus, true);
  return {};
}

}  // namespace

Status start_connection(const std::shared_ptr<EngineContext>& ctx, const std::string& uri) {
  return serialised(ctx, [&] { return connect_locked(ctx, uri); });
}

Status stop_connection(const std::shared_ptr<EngineContext>& ctx) {
  return serialised(ctx, [&]() -> Status {
    SingboxState& state = *ctx->singbox;
    set_stop_requested(state, true);
    if (auto done = stop_singbox_child(state); !done) return done;
    set_kill_switch_active(state, false);
    ctx->host->emit(kEventVpnStatus, false);
    ctx->host->emit(kEventKillSwitchActive, false);
    return {};
  });
}

Status vpn_connect(const std::shared_ptr<EngineContext>& ctx, const std::string& connection_uri,
                   std::optional<std::string> profile_label) {
  std::string label = profile_label ? std::move(*profile_label) : std::string(kProductName);
  // A profile that cannot be saved does not stop the connect. Then the profile in memory stays
  // the stored one too: the tray's tooltip keeps the last saved label and its connect item the
  // last saved server, as after a restart.
  (void)records::vpn_save_profile(*ctx->dirs, *ctx->protection, connection_uri, std::move(label),
                                  *ctx->profile);
  return start_connection(ctx, connection_uri);
}

Status vpn_disconnect(const std::shared_ptr<EngineContext>& ctx) {
  return stop_connection(ctx);
}

Status singbox_start(const std::shared_ptr<EngineContext>& ctx, const fs::path& config_path) {
  return serialised(ctx, [&] { return start_locked(ctx, config_path); });
}

Status singbox_stop(const std::shared_ptr<EngineContext>& ctx) {
  // Under the operation lock: a stop during a connect's start-up window waits for the connect,
  // then stops the child it stored, instead of finding nothing and leaving its flag behind to
  // silence the next unrequested exit.
  std::lock_guard operation(ctx->singbox->operation_mutex());
  set_stop_requested(*ctx->singbox, true);
  return stop_singbox_child(*ctx->singbox);
}

Result<std::string> singbox_version(const std::shared_ptr<EngineContext>& ctx) {
  Result<platform::FinishedProcess> finished;
  try {
    finished = ctx->blocking_pool
                   ->submit([locations = ctx->locations] { return run_singbox_version(locations); })
                   .get();
  } catch (const std::exception& ex) {
    return fail(std::string("blocking task failed: ") + ex.what());
  }
  if (!finished) return fail(finished.error());
  if (finished->exit_code != 0) {
    return fail("sing-box version failed: " + singbox_output_text(finished->stderr_bytes));
  }
  return std::string(trim_unicode_white_space(singbox_output_text(finished->stdout_bytes)));
}

}  // namespace kv::engine
