// Program files as the file chooser's program filter shows them. The page asks for programs as
// it would on Windows, with a filter of the extension "exe"; each system answers with its own
// kind of program file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kv::platform {

// Whether a chooser filter with these extensions (without the dot) asks for programs: exactly
// one extension, "exe" in any letter case.
bool names_programs(const std::vector<std::string>& extensions);

// Whether the file is a program here. Windows: a file whose name ends in ".exe" in any letter
// case. Linux: a regular file (a link counts as its target) with an execute permission bit set.
bool is_program_file(const std::filesystem::path& path);

}  // namespace kv::platform
