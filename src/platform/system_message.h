// What each system's part of the error texts fetches (linux/ and windows/system_error.cpp); the
// texts are shaped the same way on every system in system_error.cpp. Only the platform layer
// includes this.
#pragma once

#include <string>

namespace kv::platform {

// The system's own message for an error code, as the system gives it (trailing line breaks and
// all); empty when it has none.
std::string system_message(int code);

// The code as "Unknown error N" writes it when the system has no message: as the system's codes
// are read (an errno value is signed, a Windows error code unsigned).
std::string system_code_number(int code);

// The calling thread's last error code (errno, GetLastError).
int last_system_error_code();

// The text for an errno value of the C library (the codes of std::generic_category).
std::string c_library_error_text(int code);

}  // namespace kv::platform
