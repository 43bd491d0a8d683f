// Builds the sing-box configuration document of a connected tunnel from a "vless://" URI and
// the user's split-tunnel settings. Pure: no files, no locks, same text for the same inputs.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/singbox_system.h"
#include "records/settings.h"
#include "util/result.h"

namespace kv::engine {

// The public DNS-over-HTTPS resolver (port 443, path "/dns-query") reached through the tunnel.
inline constexpr std::string_view kRemoteDnsServer = "1.1.1.1";

using QueryMap = std::map<std::string, std::string, std::less<>>;

// `process_names` turns the split-tunnel entries into sing-box's process names (the platform's
// rule, `platform::process_name_rule()`, for a document that runs here).
Result<std::string> build_vless_config(std::string_view uri, const records::VpnSettings& settings,
                                       platform::ProcessNameRule process_names);

// The body of the preview command: the document for the current settings, nothing written.
Result<std::string> vpn_build_config_preview(std::string_view connection_uri,
                                             records::VpnSettingsState& state,
                                             platform::ProcessNameRule process_names);

// Splits at ",", trims each part and drops the empty ones.
std::vector<std::string> split_alpn_list(std::string_view text);

// `serviceName` when present (even empty), else `service_name` when present.
std::optional<std::string> service_name_param(const QueryMap& query);

}  // namespace kv::engine
