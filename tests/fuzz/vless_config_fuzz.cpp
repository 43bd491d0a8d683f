// Any text given as a connection URI yields a document or an error text, never a crash. The
// first byte picks the split-tunnel settings so the route builder is exercised too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/vless_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kv::records::VpnSettings settings;
  settings.split_tunnel.split_tunnel_enabled = (data[0] & 1) != 0;
  if ((data[0] & 2) != 0)
    settings.split_tunnel.split_tunnel_mode = kv::records::SplitTunnelMode::include;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  settings.split_tunnel.split_tunnel_processes = {std::string(text.substr(0, 16)), " x "};
  auto doc = kv::engine::build_vless_config(text, settings, kv::platform::process_name_rule());
  if (doc && (doc->empty() || doc->front() != '{' || doc->back() != '}')) __builtin_trap();
  return 0;
}
