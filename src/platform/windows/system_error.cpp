#include "platform/system_message.h"

#include <cstring>  // _wcserror_s
#include <iterator>
#include <string>

#include "platform/windows/wide_text.h"
#include "platform/windows/win32.h"

namespace kv::platform {

// The system's message for the code in the user's language.
std::string system_message(int code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length > 0 && buffer != nullptr) message = to_utf8(std::wstring_view(buffer, length));
  ::LocalFree(buffer);
  return message;
}

std::string system_code_number(int code) {
  return std::to_string(static_cast<DWORD>(code));
}

int last_system_error_code() {
  return static_cast<int>(::GetLastError());
}

// The C library's message for an errno value, read in UTF-16 (its narrow form follows the ANSI
// code page).
std::string c_library_error_text(int code) {
  wchar_t buffer[256] = {};
  if (::_wcserror_s(buffer, std::size(buffer), code) != 0 || buffer[0] == L'\0') {
    return "Unknown error " + std::to_string(code);
  }
  return to_utf8(buffer);
}

}  // namespace kv::platform
