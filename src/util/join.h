// Joining texts with a separator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv {

// The items in order with `separator` between each two: {"rc", "1"} and "." give "rc.1".
inline std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace kv
