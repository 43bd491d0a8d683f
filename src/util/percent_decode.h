// Percent-decoding ("%41" -> "A") of URL paths and form-encoded text.
#pragma once

#include <string>
#include <string_view>

namespace kv::url {

// What a "+" stands for: itself in a URL path, a space in form-encoded text.
enum class Plus { literal, space };

// Decodes every "%" followed by two hex digits (either letter case) into that byte; a "%" without
// them is kept as it is. The result may hold bytes that are not UTF-8.
std::string percent_decode(std::string_view text, Plus plus = Plus::literal);

}  // namespace kv::url
