// Trimming of white space in the Unicode sense (the White_Space property) from UTF-8 text.
#pragma once

#include <string_view>

namespace kv {

bool is_unicode_white_space(char32_t c);

// The text without white space at either end; bytes that are not valid UTF-8 are kept as text.
std::string_view trim_unicode_white_space(std::string_view utf8);

}  // namespace kv
