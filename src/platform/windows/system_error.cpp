#include "platform/system_error.h"

#include <cstring>  // _wcserror_s
#include <iterator>
#include <string>

#include "platform/windows/wide_text.h"
#include "platform/windows/win32.h"
#include "util/utf8.h"

namespace kv::platform {
namespace {

// The system's message for the code in the user's language, without the line break that
// FormatMessage puts at its end.
std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length > 0 && buffer != nullptr) message = to_utf8(std::wstring_view(buffer, length));
  ::LocalFree(buffer);
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n' ||
                              message.back() == '\r' || message.back() == '\t')) {
    message.pop_back();
  }
  if (message.empty()) message = "Unknown error " + std::to_string(code);
  return message;
}

// The C library's message for an errno value, read in UTF-16 (its narrow form follows the ANSI
// code page).
std::string c_library_message(int code) {
  wchar_t buffer[256] = {};
  if (::_wcserror_s(buffer, std::size(buffer), code) != 0 || buffer[0] == L'\0') {
    return "Unknown error " + std::to_string(code);
  }
  return to_utf8(buffer);
}

}  // namespace

std::string system_error_text(int code) {
  return system_message(static_cast<DWORD>(code)) + " (os error " + std::to_string(code) + ")";
}

std::string last_system_error_text() {
  return system_error_text(static_cast<int>(::GetLastError()));
}

std::string error_code_text(const std::error_code& error) {
  if (error.category() == std::system_category()) return system_error_text(error.value());
  if (error.category() == std::generic_category()) return c_library_message(error.value());
  return utf8::to_valid_utf8(error.message());
}

}  // namespace kv::platform
