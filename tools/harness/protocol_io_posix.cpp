#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "protocol_io.h"

namespace kv::harness {
namespace {

class FdOutput final : public ProtocolOutput {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;
  ~FdOutput() override { ::close(fd_); }

  void write(std::string_view text) override {
    std::lock_guard lock(mutex_);
    while (!text.empty()) {
      const ssize_t written = ::write(fd_, text.data(), text.size());
      if (written < 0 && errno == EINTR) continue;
      // The reader has gone: there is nobody left to tell.
      if (written <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(written));
    }
  }

 private:
  int fd_;
  std::mutex mutex_;
};

class PollingReader final : public InputReader {
 public:
  PollingReader(std::function<bool()> wait_ready, LineHandler on_line, std::function<void()> on_end)
      : wait_ready_(std::move(wait_ready)),
        on_line_(std::move(on_line)),
        on_end_(std::move(on_end)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      std::fprintf(stderr, "karvessa harness: %s\n", std::strerror(errno));
      wake_[0] = wake_[1] = -1;
    }
    thread_ = std::thread([this] { run(); });
  }
  PollingReader(const PollingReader&) = delete;
  PollingReader& operator=(const PollingReader&) = delete;

  ~PollingReader() override {
    stopping_ = true;
    if (wake_[1] >= 0) static_cast<void>(::write(wake_[1], "x", 1));
    thread_.join();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  void run() {
    while (!wait_ready_()) {
      if (stopping_) return;
    }
    LineSplitter lines;
    char buffer[65536];
    for (;;) {
      pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(watched, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (stopping_) return;
      const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)), on_line_);
    }
    if (stopping_) return;
    lines.finish(on_line_);
    on_end_();
  }

  std::function<bool()> wait_ready_;
  LineHandler on_line_;
  std::function<void()> on_end_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ProtocolOutput> take_standard_output() {
  std::signal(SIGPIPE, SIG_IGN);
  const int protocol_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "karvessa harness: standard output: %s\n", std::strerror(errno));
    return nullptr;
  }
  return std::make_unique<FdOutput>(protocol_fd);
}

std::unique_ptr<InputReader> read_standard_input(std::function<bool()> wait_ready,
                                                 LineHandler on_line,
                                                 std::function<void()> on_end) {
  return std::make_unique<PollingReader>(std::move(wait_ready), std::move(on_line),
                                         std::move(on_end));
}

}  // namespace kv::harness
