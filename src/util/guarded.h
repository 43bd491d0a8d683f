// A value behind a mutex that is poisoned for good when a holder leaves by an exception.
// A poisoned lock can still be taken; callers decide what to do instead (defaults, no-op, error).
#pragma once

#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kv {

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f(T&) under the lock unless the lock is poisoned. Gives the result (or true for a void
  // f), or nothing when poisoned. An exception from f poisons the lock and goes on to the caller.
  template <class F>
  auto with(F&& f) {
    using R = std::invoke_result_t<F, T&>;
    std::lock_guard lock(mutex_);
    if constexpr (std::is_void_v<R>) {
      if (poisoned_) return false;
      run(std::forward<F>(f));
      return true;
    } else {
      if (poisoned_) return std::optional<R>();
      return std::optional<R>(run(std::forward<F>(f)));
    }
  }

  // A copy of the value, or nothing when poisoned.
  std::optional<T> copy() {
    return with([](T& v) { return v; });
  }

  bool poisoned() {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  template <class F>
  decltype(auto) run(F&& f) {
    try {
      return std::forward<F>(f)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace kv
