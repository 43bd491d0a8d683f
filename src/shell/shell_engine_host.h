// The engine's view of the application: events go out to every window, tray refreshes go to
// the tray of this process.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/engine_host.h"
#include "engine/singbox_state.h"
#include "records/profile.h"
#include "shell/tray_state.h"

namespace kv::shell {

class ShellEngineHost : public engine::EngineHost {
 public:
  // Sends one event with its payload to every window; failures are the sender's to swallow.
  using EmitToAll = std::function<void(std::string_view event, const nlohmann::json& payload)>;

  // The states are referenced, not owned; they must outlive the host.
  ShellEngineHost(EmitToAll emit_to_all, engine::SingboxState& singbox,
                  records::VpnProfileState& profile, TrayState& tray);

  void emit(std::string_view event, const nlohmann::json& payload) override;
  void refresh_tray() override;

 private:
  EmitToAll emit_to_all_;
  engine::SingboxState& singbox_;
  records::VpnProfileState& profile_;
  TrayState& tray_;
};

}  // namespace kv::shell
