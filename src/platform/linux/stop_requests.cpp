#include "platform/stop_requests.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/system_error.h"

namespace kv::platform {
namespace {

constexpr std::array<int, 3> kStopSignals{SIGTERM, SIGINT, SIGHUP};

// The write end of the pipe the signal handler writes to; -1 until the first watch.
int g_wake_fd = -1;

// Async-signal-safe: one byte into the pipe, errno left as it was. A full pipe already holds a
// request nobody has read yet.
void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 's';
  static_cast<void>(::write(g_wake_fd, &byte, 1));
  errno = saved;
}

// The pipe and the thread that reads it, made once and kept for the rest of the process.
class SignalReader {
 public:
  static SignalReader& instance() {
    static auto* reader = new SignalReader();
    return *reader;
  }

  Status start() {
    std::lock_guard lock(mutex_);
    if (started_) return {};
    std::array<int, 2> fds{-1, -1};
    if (::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0) return fail(last_system_error_text());
    // Only the write end must never block (the handler); the reader waits on its end.
    ::fcntl(fds[0], F_SETFL, 0);
    try {
      std::thread([this, read_fd = fds[0]] { serve(read_fd); }).detach();
    } catch (const std::system_error&) {
      ::close(fds[0]);
      ::close(fds[1]);
      return fail("failed to spawn thread");
    }
    g_wake_fd = fds[1];
    started_ = true;
    return {};
  }

  void set_callback(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
  }

 private:
  SignalReader() = default;

  void serve(int read_fd) {
    for (;;) {
      char byte = 0;
      const ssize_t got = ::read(read_fd, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      std::lock_guard lock(mutex_);
      if (callback_) callback_();
    }
  }

  std::mutex mutex_;
  bool started_ = false;
  std::function<void()> callback_;
};

class SignalWatch final : public StopRequestWatch {
 public:
  explicit SignalWatch(std::array<struct sigaction, kStopSignals.size()> previous)
      : previous_(previous) {}
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  ~SignalWatch() override {
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
      ::sigaction(kStopSignals[i], &previous_[i], nullptr);
    }
    SignalReader::instance().set_callback(nullptr);
  }

 private:
  std::array<struct sigaction, kStopSignals.size()> previous_;
};

}  // namespace

Result<std::unique_ptr<StopRequestWatch>> watch_stop_requests(std::function<void()> on_request) {
  SignalReader& reader = SignalReader::instance();
  if (auto started = reader.start(); !started) return fail(started.error());
  reader.set_callback(std::move(on_request));

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  std::array<struct sigaction, kStopSignals.size()> previous{};
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    if (::sigaction(kStopSignals[i], &action, &previous[i]) != 0) {
      const std::string text = last_system_error_text();
      for (std::size_t j = 0; j < i; ++j) ::sigaction(kStopSignals[j], &previous[j], nullptr);
      reader.set_callback(nullptr);
      return fail(text);
    }
  }
  return std::unique_ptr<StopRequestWatch>(std::make_unique<SignalWatch>(previous));
}

}  // namespace kv::platform
