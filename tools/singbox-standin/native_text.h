// The command line and file names as UTF-8, the way sing-box (a Go program) sees them on every
// system. On Windows the arguments are read as UTF-16 and converted, and files are opened through
// the wide functions: the narrow ones use the ANSI code page, which cannot name most folders.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace standin {

// The program's arguments as UTF-8, the program's own name first.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// std::fopen with a UTF-8 file name.
std::FILE* open_file(const std::string& path, const char* mode);

}  // namespace standin
