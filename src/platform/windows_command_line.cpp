#include "platform/windows_command_line.h"

#include <algorithm>

namespace kv::platform {

std::string quote_windows_argument(std::string_view argument, std::string_view also_quoted) {
  const auto needs_quotes = [&](char c) {
    return std::string_view(" \t\n\v\"").find(c) != std::string_view::npos ||
           also_quoted.find(c) != std::string_view::npos;
  };
  if (!argument.empty() && std::none_of(argument.begin(), argument.end(), needs_quotes)) {
    return std::string(argument);
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    quoted += c;
    backslashes = 0;
  }
  // Before the closing quote, backslashes are doubled so that it stays a closing quote.
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

}  // namespace kv::platform
