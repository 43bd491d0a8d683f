// Standard base64 (the "+" and "/" alphabet, "=" padding), strict: no white space, no missing
// padding, no bits set beyond the last byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The bytes, or none when `text` is not strict base64.
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

}  // namespace kv
