// Waiting for the request to stop: SIGINT or SIGTERM on POSIX systems; Ctrl-C, Ctrl-Break or the
// console closing on Windows. SIGHUP (sing-box reloads on it) is caught and ignored.
#pragma once

#include <chrono>
#include <optional>

namespace standin {

// Installs the handlers. Call once, before the service reports that it started.
void catch_stop_requests();

// True once a stop was requested; false when `timeout` ran out first.
bool wait_for_stop(std::optional<std::chrono::milliseconds> timeout);

}  // namespace standin
