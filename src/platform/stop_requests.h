// Requests from outside to end the program: SIGTERM, SIGINT and SIGHUP on Linux; on Windows the
// console's close, logoff and shutdown notifications and the end of the user's session. While a
// watch lives, each request runs its callback on a thread of the watch (never inside a signal
// handler); the callback asks the event loop to end, and the program's own exit path does the
// rest.
#pragma once

#include <functional>
#include <memory>

#include "util/result.h"

namespace kv::platform {

class StopRequestWatch {
 public:
  virtual ~StopRequestWatch() = default;
};

// Starts watching. Destroying the watch waits for a callback that is running, and from then on a
// request has the system's default effect again. On Windows a notification that ends the session
// is held until the watch is destroyed (the system ends the process once it is answered), so the
// program destroys it only after its exit path has run. One watch at a time.
Result<std::unique_ptr<StopRequestWatch>> watch_stop_requests(std::function<void()> on_request);

}  // namespace kv::platform
