// The time since this process started, in milliseconds, for start-up traces. Counts from the
// moment the system created the process, so the loading of the shared libraries counts too.
#pragma once

namespace kv::platform {

double ms_since_process_start();

}  // namespace kv::platform
