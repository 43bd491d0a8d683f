// The command line and file names as UTF-8, the way sing-box (a Go program) sees them on every
// system. On Windows the arguments are read as UTF-16 and converted, and files are opened through
// the wide functions: the narrow ones use the ANSI code page, which cannot name most folders.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "util/result.h"

namespace standin {

// The program's arguments as UTF-8, the program's own name first.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// std::fopen with a UTF-8 file name.
std::FILE* open_file(const std::string& path, const char* mode);

// The system's text for an errno value as Go words it ("no such file or directory").
std::string errno_text(int error);

// os.ReadFile: the file's bytes, or its error ("open F: no such file or directory").
kv::Result<std::string> read_whole_file(const std::string& path);

}  // namespace standin
