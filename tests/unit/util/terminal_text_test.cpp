#include "util/terminal_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kv {
namespace {

TEST(TerminalText, StripsAnsiEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain text, [31m and all", "plain text, [31m and all"},
      // sing-box's coloured level words
      {"\x1b[31mFATAL\x1b[0m[0000] decode config", "FATAL[0000] decode config"},
      {"+0000 2026-01-01 00:00:00 \x1b[36mINFO\x1b[0m started",
       "+0000 2026-01-01 00:00:00 INFO started"},
      // parameters, intermediates and other final bytes
      {"a\x1b[1;38;5;208mb\x1b[Kc\x1b[2 qd\x1b[?25le", "abcde"},
      {"\x1b[m\x1b[0m", ""},
      // a sequence cut off at the end of the text
      {"tail\x1b[3", "tail"},
      {"tail\x1b[", "tail"},
      {"tail\x1b", "tail"},
      // not a control sequence: only the ESC goes
      {"a\x1b"
       "cb",
       "acb"},
      {"a\x1b\x1b[0mb", "ab"},
      // a broken sequence keeps the byte that broke it
      {"a\x1b[3\nb", "a\nb"},
      {"\x1b[31m\xd0\x9e\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0\x1b[0m",
       "\xd0\x9e\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(strip_ansi_escapes(input), expected) << input;
  }
}

}  // namespace
}  // namespace kv
