// Paths, environment values and the process's arguments as the program's UTF-8 text. On Windows
// the system works in UTF-16, and neither std::filesystem::path's narrow forms nor getenv nor
// main's argv decode or produce UTF-8 there (they use the ANSI code page), so every path,
// environment value and argument crosses here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

// The path that the UTF-8 text names. Windows: a sequence that is not UTF-8 becomes U+FFFD;
// Linux: the bytes as they are (a file name there is any bytes).
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text for messages and command lines; never throws. Windows: an unpaired
// surrogate becomes U+FFFD; Linux: bytes that are not UTF-8 become U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

// The environment variable's value as UTF-8 text; nothing when it is not set.
std::optional<std::string> environment_value(const char* name);

// The process's arguments as UTF-8 text, the program first. Windows: read from the process's
// wide command line (main's argv is in the ANSI code page, which loses every character outside
// it); `argv` only when that cannot be read. Linux: `argv` as it is.
std::vector<std::string> process_arguments(int argc, char** argv);

}  // namespace kv::platform
