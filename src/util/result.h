// Errors are values: an operation that can fail gives its value or the text shown to the user.
#pragma once

#include <expected>
#include <string>

namespace kv {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace kv
