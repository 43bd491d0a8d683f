// What the connection engine needs of the application around it: events to the page and a
// refresh of the tray. Both may be called from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace kv::engine {

inline constexpr std::string_view kEventVpnStatus = "vpn-status";
inline constexpr std::string_view kEventKillSwitchActive = "kill-switch-active";
inline constexpr std::string_view kEventTrayError = "tray-error";
inline constexpr std::string_view kEventSingboxExit = "singbox-exit";

class EngineHost {
 public:
  virtual ~EngineHost() = default;
  // Sends the event with its payload to every window; a failed send is ignored.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Recomputes the tray's tooltip and the enabled state of its items.
  virtual void refresh_tray() = 0;
};

}  // namespace kv::engine
