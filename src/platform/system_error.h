// The system's text for an operating-system error: "message (os error N)".
#pragma once

#include <string>

namespace kv::platform {

std::string system_error_text(int code);

// The text for the calling thread's last error (errno on Linux, GetLastError on Windows).
std::string last_system_error_text();

}  // namespace kv::platform
