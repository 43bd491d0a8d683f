#include "request_lines.h"

#include <algorithm>

namespace kv::harness {
namespace {

// How many bytes the UTF-8 sequence that `lead` starts has (1 for a byte that starts none).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The length of the longest start of `text` that does not end inside a character. Bytes that
// are no UTF-8 are left as they are (the protocol's writer replaces them).
std::size_t whole_characters(std::string_view text) {
  std::size_t start = text.size();
  for (int back = 0; back < 4 && start > 0; ++back) {
    const auto byte = static_cast<unsigned char>(text[--start]);
    if ((byte & 0xC0) == 0x80) continue;  // inside a character
    return text.size() - start >= sequence_length(byte) ? text.size() : start;
  }
  return text.size();
}

}  // namespace

void LineSplitter::feed(std::string_view bytes, const LineHandler& on_line) {
  for (;;) {
    const std::size_t end = bytes.find('\n');
    take(bytes.substr(0, end));
    if (end == std::string_view::npos) return;
    hand_over(on_line);
    bytes.remove_prefix(end + 1);
  }
}

void LineSplitter::finish(const LineHandler& on_line) {
  if (!line_.empty() || too_long_) hand_over(on_line);
}

void LineSplitter::take(std::string_view part) {
  if (!too_long_ && part.size() > max_ - line_.size()) {
    // From here on only the start that an error quotes is kept.
    too_long_ = true;
    line_.resize(std::min(line_.size(), kQuotedBytes));
    line_.shrink_to_fit();
  }
  if (too_long_) part = part.substr(0, kQuotedBytes - line_.size());
  line_.append(part);
}

void LineSplitter::hand_over(const LineHandler& on_line) {
  std::string_view text = line_;
  if (!too_long_ && text.ends_with('\r')) text.remove_suffix(1);
  on_line(InputLine{text, too_long_});
  line_.clear();
  too_long_ = false;
}

std::string quoted_prefix(std::string_view text, bool cut) {
  if (text.size() <= kQuotedBytes && !cut) return std::string(text);
  const std::string_view head = text.substr(0, kQuotedBytes);
  return std::string(head.substr(0, whole_characters(head))) + "…";
}

}  // namespace kv::harness
