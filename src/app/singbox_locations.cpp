/*
 * Works out where sing-box is looked for. The executable's folder serves as both the executable
 * and resource folder, and the build output comes from an environment variable or from the build
 * tree. A release build drops the build output.
 */
#include "app/singbox_locations.h"

#include <string>

#include "platform/app_dirs.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "util/utf8.h"

namespace kv::app {

std::optional<std::filesystem::path> program_build_tree() {
#ifdef KV_BUILD_TREE_DIR
  return platform::path_from_utf8(KV_BUILD_TREE_DIR);
#else
  return std::nullopt;
#endif
}

engine::SingboxLocations singbox_locations(std::optional<std::filesystem::path> build_tree) {
  // Starts with no executable folder, the given build tree, an error for the resource folder and
  // no build output; each is filled only when found.
  engine::SingboxLocations at{std::nullopt, std::move(build_tree),
                              fail(std::string(platform::kUnknownPathText)), std::nullopt};
  if (auto exe = platform::current_executable_path(); exe && exe->has_parent_path()) {
    at.exe_dir = exe->parent_path();
    // Resources are installed beside the program.
    at.resource_dir = *at.exe_dir;
  }
  const std::optional<std::string> output = platform::environment_value(kBuildOutputVariable);
  // An empty or non-UTF-8 value is ignored, and the build tree's "target" is used when there is a
  // tree.
  if (output && !output->empty() && utf8::is_valid_utf8(*output)) {
    at.build_output = platform::path_from_utf8(*output);
  } else if (at.build_tree) {
    at.build_output = *at.build_tree / "target";
  }
  return at;
}

engine::SingboxLocations program_singbox_locations() {
  engine::SingboxLocations at = singbox_locations(program_build_tree());
#ifndef KV_DEVELOPMENT_BUILD
  // A release program has no build folders, whatever the environment names.
  at.build_output.reset();
#endif
  return at;
}

}  // namespace kv::app
