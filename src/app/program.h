// The program's assembly: components, application-wide states, the set-up hook, the command
// dispatcher, the application context built on its own thread, the event loop and the exit
// handling. Backends (GTK, or the headless one of the tests) are chosen by the caller.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_context.h"
#include "host/app.h"
#include "host/assets.h"
#include "platform/app_dirs.h"
#include "platform/autostart.h"
#include "platform/data_protection.h"

namespace kv::app {

inline constexpr int kStartupFailureExitCode = 101;

struct ProgramOptions {
  std::vector<std::string> args;  // the process arguments, the program first
  std::shared_ptr<host::Backend> backend;
  const host::AssetTable* assets = nullptr;
  std::shared_ptr<const platform::AppDirs> dirs;
  std::shared_ptr<platform::Autostart> autostart;
  std::shared_ptr<platform::DataProtection> protection;
  engine::SingboxLocations locations;
  std::function<bool()> is_elevated;
  // Receives the application once it is built (the test harness drives it from there).
  std::function<void(host::App&)> on_built;
  // Lets tests change the built application context (a missing icon, say).
  std::function<void(host::AppContext&)> adjust_context;
};

// Makes the program's folders for the current user only, before anything else makes them, and
// tightens them when an earlier version left them open: the roaming, local and cache
// application-data folders, the sing-box folder, and the web view's storage and cache folders
// where they exist. Missing parents are made for the user only too. Failures are left for the
// writes that follow to report.
void create_data_dirs(const platform::AppDirs& dirs);

// Runs the program until its event loop ends and gives the exit code; a failed start-up writes
// its message to standard error and gives 101.
int run_program(ProgramOptions options);

// Hides window "main" when "--minimized" (exactly) is among the process arguments.
void hide_main_window_if_minimized(host::App& app);

}  // namespace kv::app
