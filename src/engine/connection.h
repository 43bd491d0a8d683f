// Connect and disconnect, and the bodies of the asynchronous commands. Each takes the state's
// operation mutex for its whole run, so connects, disconnects, starts and stops never overlap.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine_context.h"
#include "util/result.h"

namespace kv::engine {

inline constexpr std::string_view kActiveConfigName = "active.json";

// Builds the tunnel configuration from the URI, checks it and runs sing-box with it. Without the
// rights to open the TUN adapter it fails with `platform::tun_rights_texts().needs_rights`.
Status start_connection(const std::shared_ptr<EngineContext>& ctx, const std::string& uri);
// Stops whatever sing-box runs and reports the disconnected state.
Status stop_connection(const std::shared_ptr<EngineContext>& ctx);

// Command bodies, blocking: the command dispatcher runs them on the engine's worker pool.
Status vpn_connect(const std::shared_ptr<EngineContext>& ctx, const std::string& connection_uri,
                   std::optional<std::string> profile_label);
Status vpn_disconnect(const std::shared_ptr<EngineContext>& ctx);
Status singbox_start(const std::shared_ptr<EngineContext>& ctx,
                     const std::filesystem::path& config_path);
// Marks the stop as requested and stops the child; no event, the kill-switch flag unchanged.
Status singbox_stop(const std::shared_ptr<EngineContext>& ctx);
Result<std::string> singbox_version(const std::shared_ptr<EngineContext>& ctx);

}  // namespace kv::engine
