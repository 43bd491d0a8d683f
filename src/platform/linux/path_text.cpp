/*
 * Converts between UTF-8 text and Linux paths, environment values and command-line arguments. Path
 * bytes are taken as they stand.
 */
#include "platform/path_text.h"

#include <cstdlib>

#include "util/utf8.h"

namespace kv::platform {

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  // Path bytes that are not valid UTF-8 go through to_valid_utf8 instead of being rejected.
  return utf8::to_valid_utf8(path.native());
}

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable gives nullopt, and a set but empty one gives an empty string.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> process_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace kv::platform
