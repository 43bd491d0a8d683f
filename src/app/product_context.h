// The product's description for the host: its identity, window "main", the build and installer
// settings the running program sees, the settings of its components (the updater's endpoint and
// key), the package information, the default window icon and the grants of every component the
// page may call. Everything is fixed when the program is built; nothing here is read from a file
// or changed at run time.
#pragma once

#include "host/acl.h"
#include "host/app_context.h"
#include "host/assets.h"
#include "util/result.h"

namespace kv::app {

// The grants of the program resolved: the host's core parts, dialogs and the process component,
// and the program's autostart, updater, command-execution ("shell") and secure-store components,
// each for window "main" on the application's own origin; `execute` and `spawn` of "shell" with
// scopes 1 and 2, both admitting only the sing-box sidecar.
host::PermissionTables build_permission_tables();

// Builds the context from constants and the build's settings, and takes over `assets`, which
// must outlive it. Reads no file, registry value or environment variable; two calls give equal
// contexts. Fails only when a built-in text does not parse.
Result<host::AppContext> build_app_context(const host::AssetTable& assets);

}  // namespace kv::app
