// Running a job to its end on a new thread with a given stack size.
#pragma once

#include <cstddef>
#include <functional>

#include "util/result.h"

namespace kv::platform {

// Starts a thread with `stack_bytes` of stack, runs `job` on it and waits for it. The error is
// the system's text when the thread cannot be started.
Status run_with_stack(std::size_t stack_bytes, const std::function<void()>& job);

}  // namespace kv::platform
