// An engine wired to temporary folders, the sing-box stand-in (or the real sing-box) and a host
// that records events.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/connection.h"
#include "engine/engine_context.h"
#include "platform/process.h"
#include "platform/singbox_system.h"
#include "support/posix_shims.h"
#include "support/temp_dir.h"

namespace kv::testing {

using namespace std::chrono_literals;

class RecordingHost final : public engine::EngineHost {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
    bool operator==(const Event&) const = default;
  };

  void emit(std::string_view event, const nlohmann::json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), payload});
    }
    changed_.notify_all();
  }
  void refresh_tray() override {
    {
      std::lock_guard lock(mutex_);
      ++refreshes_;
    }
    changed_.notify_all();
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int refreshes() {
    std::lock_guard lock(mutex_);
    return refreshes_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    refreshes_ = 0;
  }
  // Waits until `count` events have arrived; gives whether they did before the timeout.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  int refreshes_ = 0;
};

// Sets an environment variable for the stand-in for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { set_env(name, value); }
  ~ScopedEnv() { unset_env(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// The test's folder, named with Cyrillic letters and a space the way a user's folder may be:
// every path the engine builds, sing-box's command line and its files lie below it.
class UserNamedFolder {
 public:
  UserNamedFolder() : path_(outer_.path() / std::filesystem::path(u8"Пользователь Ёж")) {
    std::filesystem::create_directories(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  TempDir outer_;
  std::filesystem::path path_;
};

class EngineHarness {
 public:
  // `program` is the sing-box to run: the stand-in unless a test asks for the real one.
  explicit EngineHarness(const std::filesystem::path& program = KV_STANDIN_PATH) {
    namespace fs = std::filesystem;
    fs::create_directories(tmp.path() / "app");
    // Under the plain name the engine looks for ("sing-box", "sing-box.exe").
    const fs::path singbox = tmp.path() / "app" / platform::singbox_executable_names().back();
#ifdef _WIN32
    fs::copy_file(program, singbox);  // symbolic links need privileges on Windows
    // The libraries beside it travel with it.
    for (const auto& entry : fs::directory_iterator(program.parent_path())) {
      if (entry.path().extension() == ".dll") {
        fs::copy_file(entry.path(), tmp.path() / "app" / entry.path().filename());
      }
    }
#else
    fs::create_symlink(program, singbox);
#endif
    // The TUN driver library that must lie beside the program (Windows); the stand-in never
    // loads it.
    if (const auto driver = platform::tun_driver_library_name()) {
      std::ofstream(tmp.path() / "app" / *driver) << "driver";
    }
    ctx->dirs =
        std::make_shared<platform::FixedAppDirs>(tmp.path() / "roaming", tmp.path() / "local");
    ctx->singbox = std::make_shared<engine::SingboxState>();
    ctx->settings = std::make_shared<records::VpnSettingsState>(records::VpnSettings{});
    ctx->profile = std::make_shared<records::VpnProfileState>(records::VpnProfile{});
    ctx->protection = platform::make_user_data_protection(*ctx->dirs);
    ctx->host = host;
    ctx->locations = {tmp.path() / "app", tmp.path() / "build", fail("unknown path"),
                      tmp.path() / "build" / "target"};
    // The test's own folders: on Windows an elevated run would find them open to their user.
    ctx->locations.open_program = platform::open_program_file;
    ctx->is_elevated = [this] { return elevated.load(); };
    ctx->blocking_pool = std::make_shared<ThreadPool>(2);
    ctx->worker_pool = std::make_shared<ThreadPool>(4);
  }

  ~EngineHarness() {
    (void)engine::stop_connection(ctx);
    ctx->watchers.wait_until_none(60s);
  }

  std::filesystem::path singbox_dir() const {
    return tmp.path() / "local" / "singbox";
  }

  // For a test whose child must outlive the connect: one start check instead of ten, so the
  // stand-in's timed death (2 s and more) comes long after the connect has returned.
  void short_start_window() {
    ctx->timing.start_checks = 1;
  }

  void set_kill_switch(bool on) {
    ctx->settings->record().with([&](records::VpnSettings& s) { s.kill_switch = on; });
  }

  UserNamedFolder tmp;
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<engine::EngineContext> ctx = std::make_shared<engine::EngineContext>();
  std::atomic<bool> elevated{true};
};

}  // namespace kv::testing
