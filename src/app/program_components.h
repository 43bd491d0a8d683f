// The program's own components over the host: command execution ("shell"), which runs only the
// sing-box sidecar, and autostart.
#pragma once

#include <memory>
#include <string_view>

#include "engine/engine_context.h"
#include "host/acl.h"
#include "host/components.h"
#include "platform/app_dirs.h"
#include "platform/autostart.h"

namespace kv::app {

// The external program shipped beside the executable, the only one the page may have run.
inline constexpr std::string_view kSidecarProgram = "binaries/sing-box";

// The sidecar component, named "shell" to the page: open (http, https, mailto and tel links only,
// in the system's default handler); execute and spawn (only the program that the call's scope
// admits, which may only be "binaries/sing-box": the sing-box found at `locations`, and only with
// the argument forms of admit_sidecar_args, files in the sing-box folder of `dirs`). execute runs
// it to its end and answers {"code", "signal", "stdout", "stderr"}; spawn starts it and answers its
// process id. A spawned program that still runs when the program ends is stopped then.
std::unique_ptr<host::Component> make_sidecar_component(
    engine::SingboxLocations locations, std::shared_ptr<const platform::AppDirs> dirs);

// Grants "shell" to the windows matching `window` on the application's own origin: open, and
// execute and spawn each with a scope of its own (the next free numbers) that admits only the
// sidecar, with any arguments.
void grant_sidecar(host::PermissionTables& tables, std::string_view window);

// "autostart": is_enabled, enable, disable.
std::unique_ptr<host::Component> make_autostart_component(
    std::shared_ptr<platform::Autostart> entry);

// Grants "autostart" (disable, enable, is_enabled) to the windows matching `window` on the
// application's own origin.
void grant_autostart(host::PermissionTables& tables, std::string_view window);

}  // namespace kv::app
