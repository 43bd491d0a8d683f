// Connect and disconnect, and the bodies of the asynchronous commands. Each takes the state's
// operation mutex for its whole run, so connects, disconnects, starts and stops never overlap.
#pragma once

#include <filesystem>
#include <future>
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

// Command bodies (blocking; the async forms below run them on the worker pool).
Status vpn_connect(const std::shared_ptr<EngineContext>& ctx, const std::string& connection_uri,
                   std::optional<std::string> profile_label);
Status vpn_disconnect(const std::shared_ptr<EngineContext>& ctx);
Status singbox_start(const std::shared_ptr<EngineContext>& ctx,
                     const std::filesystem::path& config_path);
// Marks the stop as requested and stops the child; no event, the kill-switch flag unchanged.
Status singbox_stop(const std::shared_ptr<EngineContext>& ctx);
Result<std::string> singbox_version(const std::shared_ptr<EngineContext>& ctx);

std::future<Status> vpn_connect_async(std::shared_ptr<EngineContext> ctx,
                                      std::string connection_uri,
                                      std::optional<std::string> profile_label);
std::future<Status> vpn_disconnect_async(std::shared_ptr<EngineContext> ctx);
std::future<Status> singbox_start_async(std::shared_ptr<EngineContext> ctx,
                                        std::filesystem::path config_path);
std::future<Result<std::string>> singbox_version_async(std::shared_ptr<EngineContext> ctx);

}  // namespace kv::engine
