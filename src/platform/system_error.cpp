#include "platform/system_error.h"

#include "platform/system_message.h"
#include "util/utf8.h"

namespace kv::platform {

std::string system_error_text(int code) {
  std::string message = system_message(code);
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n' ||
                              message.back() == '\r' || message.back() == '\t')) {
    message.pop_back();
  }
  if (message.empty()) message = "Unknown error " + system_code_number(code);
  return message + " (os error " + std::to_string(code) + ")";
}

std::string last_system_error_text() {
  return system_error_text(last_system_error_code());
}

std::string error_code_text(const std::error_code& error) {
  if (error.category() == std::system_category()) return system_error_text(error.value());
  if (error.category() == std::generic_category()) return c_library_error_text(error.value());
  return utf8::to_valid_utf8(error.message());
}

}  // namespace kv::platform
