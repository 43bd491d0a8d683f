// The process's file mode creation mask set for one scope and put back after it (POSIX). The
// mask belongs to the whole process: set it only while no other thread of the test makes files.
#pragma once

#include <sys/stat.h>

namespace kv::testing {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace kv::testing
