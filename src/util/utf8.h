// UTF-8 helpers: repair of untrusted byte strings and conversion between bytes and code points.
#pragma once

#include <string>
#include <string_view>

namespace kv::utf8 {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// Decodes `bytes` the way a browser decodes UTF-8: every maximal invalid subpart (an illegal lead
// byte, a truncated sequence, an overlong form, a surrogate, a value above U+10FFFF) becomes one
// U+FFFD. A byte-order mark is kept as U+FEFF.
std::u32string decode(std::string_view bytes);

// `decode` re-encoded: valid input comes back unchanged, invalid sequences become U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of `code_point`; surrogates and values above U+10FFFF append U+FFFD.
void append_code_point(std::string& out, char32_t code_point);

std::string encode(std::u32string_view code_points);

}  // namespace kv::utf8
