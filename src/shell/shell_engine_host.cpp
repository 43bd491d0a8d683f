#include "shell/shell_engine_host.h"

#include <utility>

namespace kv::shell {

ShellEngineHost::ShellEngineHost(EmitToAll emit_to_all, engine::SingboxState& singbox,
                                 records::VpnProfileState& profile, TrayState& tray)
    : emit_to_all_(std::move(emit_to_all)), singbox_(singbox), profile_(profile), tray_(tray) {}

void ShellEngineHost::emit(std::string_view event, const nlohmann::json& payload) {
  if (emit_to_all_) emit_to_all_(event, payload);
}

void ShellEngineHost::refresh_tray() {
  shell::refresh_tray(&singbox_, profile_, &tray_);
}

}  // namespace kv::shell
