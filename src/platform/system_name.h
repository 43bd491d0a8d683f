// The name of the operating system this program runs on, in the word the provider's account
// service knows it by: the page sends it with the device headers and words its texts by it.
#pragma once

#include <string_view>

namespace kv::platform {

// "windows" or "linux".
std::string_view system_name();

}  // namespace kv::platform
