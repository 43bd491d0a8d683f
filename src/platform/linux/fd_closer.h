// Closes a file descriptor on every path out of a function.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace kv::platform {

// The destructor keeps errno as it was, so that the caller's error text is the one of the call
// that failed; close_now() closes at once and reports the result (a failed close can mean lost
// data on some file systems), with errno set by close() when it fails.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
  }
  int close_now() {
    if (fd_ < 0) return 0;
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

}  // namespace kv::platform
