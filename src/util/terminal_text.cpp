#include "util/terminal_text.h"

namespace kv {

std::string strip_ansi_escapes(std::string_view text) {
  constexpr char kEscape = '\x1b';
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t escape = text.find(kEscape, i);
    if (escape == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, escape - i));
    i = escape + 1;
    if (i >= text.size() || text[i] != '[') continue;
    // Control sequence: parameter bytes 0x30-0x3F, intermediate bytes 0x20-0x2F, final byte.
    ++i;
    while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x3F) ++i;
    if (i < text.size() && text[i] >= 0x40 && text[i] <= 0x7E) ++i;
  }
  return out;
}

}  // namespace kv
