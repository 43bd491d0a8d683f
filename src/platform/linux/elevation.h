// How the Linux build decides whether this process may open the TUN adapter.
#pragma once

#include <string_view>

namespace kv::platform {

// Whether the CapEff line of a /proc/<pid>/status text has CAP_NET_ADMIN (bit 12) set. A missing
// line or a value that is not a hexadecimal mask counts as "not set".
bool cap_eff_has_net_admin(std::string_view proc_status_text);

}  // namespace kv::platform
