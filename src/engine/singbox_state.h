// The one record of the sing-box process that runs for the user, and the two flags that tell
// the exit handling why it ended. Each field has a lock of its own; no code holds two at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/app_dirs.h"
#include "platform/process.h"
#include "util/guarded.h"
#include "util/result.h"

namespace kv::engine {

// A started sing-box child with the number of the launch that started it, so that a watcher
// acts only on its own child.
struct SingboxChild {
  std::uint64_t launch = 0;
  std::unique_ptr<platform::Child> process;
};

class SingboxState {
 public:
  Guarded<SingboxChild>& child() { return child_; }
  Guarded<bool>& stop_requested() { return stop_requested_; }
  Guarded<bool>& kill_switch_active() { return kill_switch_active_; }

  // Held across every connect, disconnect, direct start and kill-switch start, so that at most
  // one sing-box child exists and every started child is either held here or stopped.
  std::mutex& operation_mutex() { return operation_mutex_; }
  std::uint64_t next_launch() { return ++launches_; }

  // Set once when the program ends: no sing-box is started from then on.
  void close_for_exit() { closed_ = true; }
  bool closed_for_exit() const { return closed_; }

 private:
  Guarded<SingboxChild> child_;
  Guarded<bool> stop_requested_;
  Guarded<bool> kill_switch_active_;
  std::mutex operation_mutex_;
  std::atomic<std::uint64_t> launches_{0};
  std::atomic<bool> closed_{false};
};

inline constexpr std::string_view kProgramEndingText = "the program is ending";

// The program's exit: no start from now on, then the held child is stopped. It waits for a
// connect or start that is under way, so that no child it starts is left running.
void stop_for_exit(SingboxState& state);

// Takes the child out and, if there was one, terminates it and waits for it to end.
Status stop_singbox_child(SingboxState& state);
// Whether a child is held (a held child that has already ended counts until it is taken out).
bool is_singbox_running(SingboxState& state);
void set_stop_requested(SingboxState& state, bool value);
// Reads and clears the flag under one hold of its lock.
bool take_stop_requested(SingboxState& state);
bool is_kill_switch_active(SingboxState& state);
void set_kill_switch_active(SingboxState& state, bool value);

// The sing-box folder ("singbox" in the local application-data folder), created when missing,
// like the folder that holds it, for the current user only.
Result<std::filesystem::path> singbox_data_dir(const platform::AppDirs& dirs);

// Writes the whole file, readable by the current user only; the error is the system's text.
Status write_text_file(const std::filesystem::path& path, std::string_view text);

}  // namespace kv::engine
