// Starting a program through the Windows shell's "open" operation, the way a downloaded installer
// is started: unlike CreateProcessW the shell honours the program's own manifest, so an installer
// that asks for administrator rights gets the elevation prompt.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.h"

namespace kv::platform {

// Starts `program` with `parameters` as its command-line text, passed on as it is (the caller
// quotes), with its window shown normally, and returns without waiting for it. The error is the
// system's text when the shell could not start it. On Linux it always fails with "opening
// installers is supported on Windows only".
Status open_with_desktop(const std::filesystem::path& program, const std::string& parameters);

// Whether open_with_desktop can start a downloaded installer here (Windows only); the updater
// checks and downloads everywhere but offers to install only where this is true.
bool can_start_installers();

}  // namespace kv::platform
