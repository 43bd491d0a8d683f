// Links that leave the program for the system's default handler: http and https addresses with a
// host part, mailto and tel links. The scheme is matched without regard to ASCII case.
#pragma once

#include <string_view>

namespace kv {

bool is_external_link(std::string_view uri);

}  // namespace kv
