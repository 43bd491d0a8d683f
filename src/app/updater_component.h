// "updater": the page's update commands over the updater core. check answers the update found
// (or null) behind a handle, with `canInstall` telling whether this platform can install it;
// download keeps the installer in memory; install checks its signature and starts it;
// download_and_install does both. Progress goes over the call's channel `onEvent`. The network work
// runs on the component's own worker, never on the main thread; the component waits for it when it
// goes away. Its settings are the application context's component settings under "updater"
// (updater_settings); the installer's mode is their `windows.installMode`.
// A started installer replaces the program: right after the start the process ends with exit
// code 0, without the application's exit event (the page has disconnected before).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/acl.h"
#include "host/components.h"

namespace kv::app {

struct UpdaterComponentOptions {
  // Ends the process at once with the code; by default without any clean-up or exit event.
  // Tests record the call instead.
  std::function<void(int)> end_process;
  // Where the new folder for a downloaded installer is made; empty: the system's temporary
  // folder.
  std::filesystem::path temp_dir;
};

std::unique_ptr<host::Component> make_updater_component(UpdaterComponentOptions options = {});

inline constexpr std::string_view kUpdaterComponentName = "updater";

// The component's settings: {"endpoints": [endpoint], "pubkey": public_key (base64 of a minisign
// public-key file), "windows": {"installMode": install_mode}}.
nlohmann::json updater_settings(std::string_view endpoint, std::string_view public_key,
                                std::string_view install_mode);

// Grants the component's default set (check, download, download_and_install, install) to the
// windows matching `window` on the application's own origin.
void grant_updater(host::PermissionTables& tables, std::string_view window);

}  // namespace kv::app
