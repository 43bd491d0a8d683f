#include "stop_signal.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace standin {

#ifdef _WIN32

namespace {
HANDLE g_stop_event = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      SetEvent(g_stop_event);
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

void catch_stop_requests() {
  g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool wait_for_stop(std::optional<std::chrono::milliseconds> timeout) {
  const DWORD wait = timeout ? static_cast<DWORD>(timeout->count()) : INFINITE;
  return WaitForSingleObject(g_stop_event, wait) == WAIT_OBJECT_0;
}

#else

namespace {
int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const auto written = write(g_stop_pipe[1], &byte, 1);
  errno = saved;
}

extern "C" void on_hangup(int) {}

void set_handler(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}
}  // namespace

void catch_stop_requests() {
  if (pipe(g_stop_pipe) != 0) return;
  for (const int fd : g_stop_pipe) fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(g_stop_pipe[1], F_SETFL, O_NONBLOCK);
  set_handler(SIGINT, on_stop_signal);
  set_handler(SIGTERM, on_stop_signal);
  set_handler(SIGHUP, on_hangup);
}

bool wait_for_stop(std::optional<std::chrono::milliseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  for (;;) {
    int wait_ms = -1;
    if (timeout) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(left.count());
    }
    pollfd watch{.fd = g_stop_pipe[0], .events = POLLIN, .revents = 0};
    const int ready = poll(&watch, 1, wait_ms);
    if (ready > 0) return true;
    if (ready == 0 || (errno != EINTR && timeout)) return false;
  }
}

#endif

}  // namespace standin
