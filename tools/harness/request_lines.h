// Standard input cut into request lines, and what of a request line an error quotes. Every byte
// read is looked at once: only newly read bytes are searched for the line break, so a long line
// costs time in proportion to its length. A line longer than kMaxLineBytes is not kept whole: its
// first bytes are kept for the error that names it, the rest is skipped up to the next line break.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kv::harness {

// Far above any request the page sends (a secure-store value is at most 64 KiB).
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
// An error quotes at most this much of the request it is about.
inline constexpr std::size_t kQuotedBytes = 80;

// One line without its line break (nor a carriage return before it). A line longer than the
// limit comes as its first kQuotedBytes bytes, with `too_long` set.
struct InputLine {
  std::string_view text;
  bool too_long = false;
};

using LineHandler = std::function<void(const InputLine&)>;

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line_bytes = kMaxLineBytes) : max_(max_line_bytes) {}

  // Hands over every line that `bytes` completes, in order.
  void feed(std::string_view bytes, const LineHandler& on_line);
  // At the end of input: hands over the last line when it has no line break.
  void finish(const LineHandler& on_line);

 private:
  void take(std::string_view part);
  void hand_over(const LineHandler& on_line);

  std::size_t max_;
  std::string line_;
  bool too_long_ = false;
};

// The start of a request line for an error: at most kQuotedBytes, cut before a character that
// would not fit, followed by "…" when anything is left out (always when `cut` says the line is
// longer than `text`).
std::string quoted_prefix(std::string_view text, bool cut = false);

}  // namespace kv::harness
