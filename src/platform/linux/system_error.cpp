#include "platform/system_message.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/system_error.h"

namespace kv::platform {
namespace {

// strerror_r comes in two forms: the GNU one returns the message (which may or may not be the
// buffer), the XSI one returns 0 and fills the buffer. Overloading on the return type picks the
// right reading for whichever form the C library declares.
[[maybe_unused]] std::string message_from(const char* gnu_result, const char* /*buffer*/) {
  return gnu_result != nullptr ? std::string(gnu_result) : std::string();
}

[[maybe_unused]] std::string message_from(int xsi_result, const char* buffer) {
  return xsi_result == 0 ? std::string(buffer) : std::string();
}

}  // namespace

std::string system_message(int code) {
  char buffer[256] = {};
  return message_from(::strerror_r(code, buffer, sizeof buffer), buffer);
}

std::string system_code_number(int code) {
  return std::to_string(code);
}

int last_system_error_code() {
  return errno;
}

std::string c_library_error_text(int code) {
  // The C library's codes are the system's own here.
  return system_error_text(code);
}

}  // namespace kv::platform
