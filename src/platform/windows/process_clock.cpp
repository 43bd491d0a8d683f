// The process's creation time (GetProcessTimes) against the system clock, both in 100 ns units.
#include "platform/process_clock.h"

#include "platform/windows/win32.h"

namespace kv::platform {
namespace {

double ms_of(const FILETIME& time) {
  const auto ticks = (static_cast<unsigned long long>(time.dwHighDateTime) << 32) |
                     static_cast<unsigned long long>(time.dwLowDateTime);
  return static_cast<double>(ticks) / 1e4;
}

}  // namespace

double ms_since_process_start() {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user) == 0) return 0.0;
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return ms_of(now) - ms_of(created);
}

}  // namespace kv::platform
