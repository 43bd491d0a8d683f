// The process's start time in /proc/self/stat (clock ticks since boot, 10 ms steps) against
// CLOCK_BOOTTIME.
#include "platform/process_clock.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kv::platform {

double ms_since_process_start() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  unsigned long long start_ticks = 0;
  if (std::FILE* stat = std::fopen("/proc/self/stat", "r")) {
    char line[1024] = {};
    const std::size_t got = std::fread(line, 1, sizeof line - 1, stat);
    std::fclose(stat);
    // Field 22 (starttime); the fields after the command name in parentheses begin at field 3.
    const char* field = std::strrchr(line, ')');
    for (int number = 2; field != nullptr && field < line + got && number < 22; ++field) {
      if (*field == ' ') ++number;
    }
    if (field != nullptr) start_ticks = std::strtoull(field, nullptr, 10);
  }
  const double now_ms =
      static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  const double start_ms =
      static_cast<double>(start_ticks) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return now_ms - start_ms;
}

}  // namespace kv::platform
