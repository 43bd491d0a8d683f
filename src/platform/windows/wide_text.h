// Text at the edge of the Windows API: the program works in UTF-8, the wide (W) functions take
// UTF-16. Every bad sequence on either side becomes one U+FFFD; nothing is rejected.
#pragma once

#include <string>
#include <string_view>

namespace kv::platform {

std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

}  // namespace kv::platform
