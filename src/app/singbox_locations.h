// Where this program looks for sing-box and its TUN driver library: beside the executable, in
// the resource folder (installed beside it too), and, for a development build, in the build tree
// that made it, when that tree is a folder of the system the program runs on.
#pragma once

#include <filesystem>
#include <optional>

#include "engine/engine_context.h"

namespace kv::app {

// The variable that moves the build's output folder elsewhere.
inline constexpr const char* kBuildOutputVariable = "KARVESSA_BUILD_OUTPUT_DIR";

// The build tree of this program; none for a release build or a build made on another system (a
// cross build).
std::optional<std::filesystem::path> program_build_tree();

// The locations for the given build tree: E and R from the running executable, B as given, T
// from KARVESSA_BUILD_OUTPUT_DIR when it is set and valid UTF-8, else B/"target" (none without B).
engine::SingboxLocations singbox_locations(std::optional<std::filesystem::path> build_tree);

// The locations of this program as built and installed; a release build has neither build tree
// nor output folder.
engine::SingboxLocations program_singbox_locations();

}  // namespace kv::app
