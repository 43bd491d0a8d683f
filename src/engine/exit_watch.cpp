#include "engine/exit_watch.h"

#include <thread>

#include "engine/kill_switch_config.h"
#include "engine/singbox_runner.h"
#include "platform/singbox_system.h"
#include "util/ascii.h"
#include "util/unicode_space.h"

namespace kv::engine {
namespace {

bool needs_administrator(std::string_view tail, const std::function<bool()>& is_elevated) {
  if (!is_elevated()) return true;
  const std::string lower = ascii::to_lower(tail);
  auto has = [&](std::string_view marker) { return lower.find(marker) != std::string::npos; };
  return has("access is denied") || has("privilege") || has("not permitted") ||
         (has("wintun") && has("failed")) || has("createadapter") || has("failed to start tun");
}

enum class Poll { running, ended, gone };

}  // namespace

std::string exit_failure_message(std::optional<platform::ExitCode> code, std::string_view log_tail,
                                 const std::function<bool()>& is_elevated) {
  const std::string number = code ? std::to_string(*code) : "None";
  const platform::TunRightsTexts& rights = platform::tun_rights_texts();
  if (needs_administrator(log_tail, is_elevated)) {
    return "Не удалось подключиться (код " + number + "). " +
           std::string(rights.after_failed_start);
  }
  if (!trim_unicode_white_space(log_tail).empty())
    return "Подключение прервалось (код " + number + "). Попробуйте ещё раз.";
  return "Подключение прервалось (код " + number + "). " + std::string(rights.after_silent_exit);
}

void watch_singbox_exit(std::shared_ptr<EngineContext> ctx, std::filesystem::path log_path,
                        std::uint64_t launch) {
  std::optional<platform::ExitCode> code;
  while (true) {
    std::this_thread::sleep_for(ctx->timing.watch_interval);
    // One poll without waiting under the child lock; an ended child is taken out here.
    auto outcome = ctx->singbox->child().with([&](SingboxChild& slot) {
      if (!slot.process || slot.launch != launch) return Poll::gone;
      auto state = slot.process->poll();
      if (state && !*state) return Poll::running;
      code = state ? std::optional<platform::ExitCode>(**state) : std::nullopt;
      slot = {};
      return Poll::ended;
    });
    if (!outcome || *outcome == Poll::gone) break;
    if (*outcome == Poll::running) continue;
    // Read before the handler runs: a kill-switch start recreates the log.
    const std::string tail = read_log_tail(log_path, kLogTailLimit);
    handle_singbox_exit(ctx, launch, code, tail);
    break;
  }
  ctx->watchers.ended();
}

void handle_singbox_exit(const std::shared_ptr<EngineContext>& ctx, std::uint64_t launch,
                         std::optional<platform::ExitCode> code, const std::string& log_tail) {
  SingboxState& state = *ctx->singbox;
  {
    std::lock_guard operation(state.operation_mutex());
    // Take out the ended child if it is still held; a newer child means a connect or start has
    // replaced it meanwhile, and this exit no longer concerns the user.
    bool superseded = false;
    state.child().with([&](SingboxChild& slot) {
      if (slot.process && slot.launch == launch) slot = {};
      superseded = slot.process != nullptr;
    });
    if (superseded) return;

    const bool stop_requested = take_stop_requested(state);
    const bool kill_switch_setting = records::current_settings(*ctx->settings).kill_switch;
    const bool kill_switch_active = is_kill_switch_active(state);

    if (!stop_requested && kill_switch_setting && !kill_switch_active) {
      if (auto started = start_kill_switch(ctx); !started) {
        ctx->host->emit(kEventTrayError, started.error());
        return;
      }
    } else {
      set_kill_switch_active(state, false);
      ctx->host->emit(kEventVpnStatus, false);
      ctx->host->emit(kEventKillSwitchActive, false);
      if (!stop_requested && code != 0) {
        ctx->host->emit(kEventTrayError, exit_failure_message(code, log_tail, ctx->is_elevated));
        ctx->host->emit(kEventSingboxExit, code ? nlohmann::json(*code) : nlohmann::json(nullptr));
      }
    }
  }
  // After the operation lock is released: the tray's calls wait for the main thread.
  ctx->host->refresh_tray();
}

Status start_kill_switch(const std::shared_ptr<EngineContext>& ctx) {
  if (auto provided = ensure_tun_driver_library(ctx->locations); !provided) return provided;
  auto dir = singbox_data_dir(*ctx->dirs);
  if (!dir) return fail(dir.error());
  const std::filesystem::path path = *dir / kKillSwitchFileName;
  if (auto written = write_text_file(path, build_kill_switch_config()); !written) return written;
  if (auto checked = check_singbox_config(*ctx, path); !checked) return checked;
  if (auto launched = launch_singbox(ctx, path); !launched) return launched;
  set_kill_switch_active(*ctx->singbox, true);
  ctx->host->emit(kEventVpnStatus, false);
  ctx->host->emit(kEventKillSwitchActive, true);
  return {};
}

}  // namespace kv::engine
