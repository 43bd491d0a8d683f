#include "platform/system_error.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "util/utf8.h"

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

std::string system_message(int code) {
  char buffer[256] = {};
  std::string message = message_from(::strerror_r(code, buffer, sizeof buffer), buffer);
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n' ||
                              message.back() == '\r' || message.back() == '\t')) {
    message.pop_back();
  }
  if (message.empty()) message = "Unknown error " + std::to_string(code);
  return message;
}

}  // namespace

std::string system_error_text(int code) {
  return system_message(code) + " (os error " + std::to_string(code) + ")";
}

std::string last_system_error_text() {
  return system_error_text(errno);
}

std::string error_code_text(const std::error_code& error) {
  // Both categories carry errno values here.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return system_error_text(error.value());
  }
  return utf8::to_valid_utf8(error.message());
}

}  // namespace kv::platform
