// Text at the edge of the Windows API: the program works in UTF-8, the wide (W) functions take
// UTF-16. Every bad sequence on either side becomes one U+FFFD; nothing is rejected.
#pragma once

#include <string>
#include <string_view>

namespace kv::platform {

inline bool is_high_surrogate(wchar_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
inline bool is_low_surrogate(wchar_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

}  // namespace kv::platform
