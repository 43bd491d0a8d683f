// The fixed sing-box document that holds the TUN adapter and blocks every connection.
#pragma once

#include <string>

namespace kv::engine {

std::string build_kill_switch_config();

}  // namespace kv::engine
