// The system's text for an operating-system error: "message (os error N)", always UTF-8. Every
// error of the system that the program puts into words goes through here: on Windows the C++
// library's own texts (std::error_code::message, the what() of std::system_error) come in the
// ANSI code page, which is not UTF-8 on, say, a Russian system.
#pragma once

#include <string>
#include <system_error>

namespace kv::platform {

std::string system_error_text(int code);

// The text for the calling thread's last error (errno on Linux, GetLastError on Windows).
std::string last_system_error_text();

// The text for an error code of the C++ library (std::filesystem and the like): the system's
// text as above for the system's codes; for the C library's errno codes (which mingw's
// std::filesystem reports on Windows) the C library's message; for other categories their own
// message with invalid UTF-8 replaced.
std::string error_code_text(const std::error_code& error);

}  // namespace kv::platform
