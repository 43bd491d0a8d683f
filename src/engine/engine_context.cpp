#include "engine/engine_context.h"

#include "platform/path_text.h"
#include "platform/process.h"
#include "util/utf8.h"

#ifndef KV_BUILD_TREE_DIR
#error "KV_BUILD_TREE_DIR must name the build tree"
#endif

namespace kv::engine {

namespace {
// The variable that moves the build's output folder elsewhere.
constexpr const char* kBuildOutputVariable = "KARVESSA_BUILD_OUTPUT_DIR";
}  // namespace

SingboxLocations system_singbox_locations() {
  SingboxLocations at{
      std::nullopt, KV_BUILD_TREE_DIR, fail(std::string(platform::kUnknownPathText)), {}};
  if (auto exe = platform::current_executable_path(); exe && exe->has_parent_path()) {
    at.exe_dir = exe->parent_path();
    // Resources are installed beside the program.
    at.resource_dir = *at.exe_dir;
  }
  const std::optional<std::string> output = platform::environment_value(kBuildOutputVariable);
  if (output && !output->empty() && utf8::is_valid_utf8(*output)) {
    at.build_output = platform::path_from_utf8(*output);
  } else if (!at.build_tree.empty()) {
    at.build_output = at.build_tree / "target";
  }
  return at;
}

void WatcherCount::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void WatcherCount::ended() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  changed_.notify_all();
}

bool WatcherCount::wait_until_none(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

}  // namespace kv::engine
