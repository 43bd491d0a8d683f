// The backend the harness runs the program on, one per system: the headless one with its own
// main thread and recording tray; on Windows the headless one on the process's main thread, which
// runs the Win32 message loop, with the notification-area tray.
#pragma once

#include <memory>

#include "fakes/fake_backend.h"
#include "util/result.h"

namespace kv::harness {

// Called on the thread that will run the program's event loop.
Result<std::shared_ptr<host::FakeBackend>> make_backend();

}  // namespace kv::harness
