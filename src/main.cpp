// Karvessa VPN desktop client: the window, the tray and the connection engine, on GTK.
#include <cstdio>
#include <string>
#include <vector>

#include "app/program.h"
#include "app/singbox_locations.h"
#include "host/assets.h"
#include "host/gtk/gtk_backend.h"
#include "platform/app_dirs.h"
#include "platform/autostart.h"
#include "platform/data_protection.h"
#include "platform/process.h"
#include "util/product.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto started = kv::host::gtk::start(kv::host::gtk::default_options(kv::kAppIdentifier));
  if (!started) {
    std::fprintf(stderr, "Karvessa VPN: %s\n", started.error().c_str());
    return kv::app::kStartupFailureExitCode;
  }
  // Another instance runs already: it has been asked to show its window.
  if (started->handed_over) return 0;

  std::shared_ptr<const kv::platform::AppDirs> dirs = kv::platform::make_system_app_dirs();
  kv::app::ProgramOptions options;
  options.args = std::move(args);
  options.backend = started->backend;
  options.assets = &kv::host::embedded_assets();
  options.dirs = dirs;
  options.autostart = kv::platform::make_system_autostart(std::string(kv::kProductName),
                                                          {std::string(kv::kMinimizedArg)});
  options.protection = kv::platform::make_user_data_protection(*dirs);
  options.locations = kv::app::program_singbox_locations();
  options.is_elevated = kv::platform::is_process_elevated;
  return kv::app::run_program(std::move(options));
}
