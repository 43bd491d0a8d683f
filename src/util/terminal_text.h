// Terminal control sequences in program output that is turned into text for people to read.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// The text without ANSI escape sequences: each control sequence (ESC '[', parameter and
// intermediate bytes, then a final byte from '@' to '~') is removed whole, one cut off at the
// end of the text is removed up to the end, and any other ESC character is removed alone, so
// the result never holds an ESC.
std::string strip_ansi_escapes(std::string_view text);

}  // namespace kv
