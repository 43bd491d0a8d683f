/*
 * Implements the free functions over SingboxState: taking out and stopping the held child, the
 * exit path, and reading or setting the two flags, each through its field's Guarded wrapper. It
 * also makes the private sing-box folder and writes owner-only files. When a Guarded access fails,
 * the readers answer false; only stop_singbox_child reports it. stop_for_exit takes the operation
 * mutex before closing, so it waits for any connect or start already running.
 */
#include "engine/singbox_state.h"

#include "platform/files.h"
#include "util/product.h"

namespace kv::engine {

Status stop_singbox_child(SingboxState& state) {
  // std::exchange puts an empty slot (launch 0, no process) in place and hands out the old one, so
  // the field is already clear when termination starts.
  auto taken = state.child().with([](SingboxChild& slot) { return std::exchange(slot, {}); });
  if (!taken) return fail(std::string(kPoisonedLockText));
  // The lock is released: readers never wait for a stopping process.
  if (taken->process) taken->process->terminate_and_wait();
  return {};
}

void stop_for_exit(SingboxState& state) {
  std::lock_guard operation(state.operation_mutex());
  state.close_for_exit();
  // The flag is raised before the child is terminated, so its end is already marked as requested.
  set_stop_requested(state, true);
  (void)stop_singbox_child(state);
}

bool is_singbox_running(SingboxState& state) {
  return state.child()
      .with([](SingboxChild& slot) { return slot.process != nullptr; })
      .value_or(false);
}

void set_stop_requested(SingboxState& state, bool value) {
  state.stop_requested().with([&](bool& flag) { flag = value; });
}

bool take_stop_requested(SingboxState& state) {
  return state.stop_requested()
      .with([](bool& flag) { return std::exchange(flag, false); })
      .value_or(false);
}

bool is_kill_switch_active(SingboxState& state) {
  return state.kill_switch_active().copy().value_or(false);
}

void set_kill_switch_active(SingboxState& state, bool value) {
  state.kill_switch_active().with([&](bool& flag) { flag = value; });
}

Result<std::filesystem::path> singbox_data_dir(const platform::AppDirs& dirs) {
  auto local = dirs.local_app_data_dir();
  if (!local) return fail(local.error());
  std::filesystem::path dir = *local / kSingboxFolderName;
  // The folder and its files hold the server's user id: the current user's alone.
  if (auto made = platform::create_private_dir(*local); !made) return fail(made.error());
  if (auto made = platform::create_private_dir(dir); !made) return fail(made.error());
  return dir;
}

Status write_text_file(const std::filesystem::path& path, std::string_view text) {
  return platform::replace_file(path, text, /*owner_only=*/true);
}

}  // namespace kv::engine
