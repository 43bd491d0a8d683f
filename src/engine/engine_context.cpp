#include "engine/engine_context.h"

namespace kv::engine {

void WatcherCount::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void WatcherCount::ended() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  changed_.notify_all();
}

bool WatcherCount::wait_until_none(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

}  // namespace kv::engine
