// Everything the connection engine works with: the folders, the application-wide states, the
// host that receives events, where sing-box is looked for, and the two thread pools. Shared by
// the commands and by the watcher threads, which keep it alive while they run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/engine_host.h"
#include "engine/singbox_state.h"
#include "platform/app_dirs.h"
#include "platform/data_protection.h"
#include "platform/process.h"
#include "records/profile.h"
#include "records/settings.h"
#include "util/result.h"
#include "util/thread_pool.h"

namespace kv::engine {

// The folders where sing-box and the TUN driver library are looked for, handed in by the
// program's assembly.
struct SingboxLocations {
  std::optional<std::filesystem::path> exe_dir;       // the program's own folder
  std::optional<std::filesystem::path> build_tree;    // the build that made it; holds "binaries"
  Result<std::filesystem::path> resource_dir;         // the application's resource folder
  std::optional<std::filesystem::path> build_output;  // the build's output folder
  // Opens a candidate found there for running, when it may be run (the opened file is what
  // starts); tests whose folders are their user's own (an elevated run under Wine or on a CI
  // machine) open them with platform::open_program_file instead.
  std::function<Result<platform::FileHandle>(const std::filesystem::path&)> open_program =
      platform::open_trusted_program_file;
};

struct EngineTiming {
  std::chrono::milliseconds start_check_interval{200};
  int start_checks = 10;
  std::chrono::milliseconds watch_interval{250};
};

// Counts the running watcher threads, so that a shutdown (or a test) can wait for them.
class WatcherCount {
 public:
  void started();
  void ended();
  // Gives false when watchers are still running at the deadline.
  bool wait_until_none(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
};

struct EngineContext {
  std::shared_ptr<const platform::AppDirs> dirs;
  std::shared_ptr<SingboxState> singbox;
  std::shared_ptr<records::VpnSettingsState> settings;
  std::shared_ptr<records::VpnProfileState> profile;
  std::shared_ptr<platform::DataProtection> protection;
  std::shared_ptr<EngineHost> host;
  SingboxLocations locations;
  std::function<bool()> is_elevated;
  // sing-box "check" and "version" run here while the calling worker waits.
  std::shared_ptr<ThreadPool> blocking_pool;
  // The asynchronous commands run here.
  std::shared_ptr<ThreadPool> worker_pool;
  EngineTiming timing;
  WatcherCount watchers;
};

}  // namespace kv::engine
