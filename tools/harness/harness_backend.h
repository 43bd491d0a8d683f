// The backend the harness runs the program on, one per system: the headless one with its own
// main thread and recording tray; on Windows the headless one on the process's main thread, which
// runs the Win32 message loop, with the notification-area tray. Also the program's protection of
// its records, as the system gives it.
#pragma once

#include <memory>

#include "fakes/fake_backend.h"
#include "platform/app_dirs.h"
#include "platform/data_protection.h"
#include "util/result.h"

namespace kv::harness {

// Called on the thread that will run the program's event loop.
Result<std::shared_ptr<host::FakeBackend>> make_backend();

// The user's data protection as the program makes it. On Linux KV_HARNESS_KEYRING_WAIT_MS sets
// how long a call waits for the Secret Service's answer (tests make it long or short).
std::shared_ptr<platform::DataProtection> make_protection(const platform::AppDirs& dirs);

}  // namespace kv::harness
