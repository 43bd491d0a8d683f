// Paths and environment values as the program's UTF-8 text. On Windows the system works in
// UTF-16, and neither std::filesystem::path's narrow forms nor getenv decode or produce UTF-8
// there (they use the ANSI code page), so every path and environment value crosses here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv::platform {

// The path that the UTF-8 text names. Windows: a sequence that is not UTF-8 becomes U+FFFD;
// Linux: the bytes as they are (a file name there is any bytes).
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text for messages and command lines; never throws. Windows: an unpaired
// surrogate becomes U+FFFD; Linux: bytes that are not UTF-8 become U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

// The environment variable's value as UTF-8 text; nothing when it is not set.
std::optional<std::string> environment_value(const char* name);

}  // namespace kv::platform
