// A D-Bus session bus of the test's own (a dbus-daemon it starts) on which the Secret Service's
// name belongs to a connection that never answers: every method call sent to it is noted and
// dropped, as by a keyring daemon that waits for an unlock prompt nobody answers. Linux only.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace kv::testing {

class SilentSecretService {
 public:
  SilentSecretService() {
    if (!start_bus()) return;
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      note_error(error);
      return;
    }
    g_dbus_connection_add_filter(connection_, &SilentSecretService::filter, this, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
      note_error(error);
      return;
    }
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
    owned_ = outcome == 1;  // PRIMARY_OWNER
    if (!owned_) problem_ = "org.freedesktop.secrets is owned already";
  }

  ~SilentSecretService() {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (bus_pid_ > 0) {
      ::kill(bus_pid_, SIGTERM);
      ::waitpid(bus_pid_, nullptr, 0);
    }
  }

  SilentSecretService(const SilentSecretService&) = delete;
  SilentSecretService& operator=(const SilentSecretService&) = delete;

  bool ready() const { return owned_; }
  // Why it is not ready.
  const std::string& problem() const { return problem_; }
  // The bus's address, for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

  // The calls received so far, as "interface.member".
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Waits until at least `count` calls have come; false when they have not within the guard.
  bool wait_for_calls(std::size_t count, std::chrono::seconds guard = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, guard, [&] { return calls_.size() >= count; });
  }

 private:
  // Runs on the connection's worker thread. Dropping a call here leaves its sender waiting.
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      return message;
    }
    auto* self = static_cast<SilentSecretService*>(data);
    const char* interface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::string(interface != nullptr ? interface : "") + "." +
                             (member != nullptr ? member : ""));
    }
    self->arrived_.notify_all();
    g_object_unref(message);
    return nullptr;
  }

  // Starts dbus-daemon with the session configuration; it dies with this thread's process.
  bool start_bus() {
    const std::string daemon = find_daemon();
    if (daemon.empty()) return fail_with("dbus-daemon is not installed");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail_with("no pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (fds[1] == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else if (::dup2(fds[1], 3) < 0) {
        ::_exit(127);
      }
      ::execl(daemon.c_str(), "dbus-daemon", "--session", "--nofork", "--nopidfile",
              "--print-address=3", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      return fail_with("fork failed");
    }
    bus_pid_ = pid;
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (text.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd watched{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[512];
      const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    const std::size_t end = text.find('\n');
    if (end == std::string::npos) return fail_with("dbus-daemon gave no address");
    address_ = text.substr(0, end);
    return true;
  }

  static std::string find_daemon() {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
      const std::size_t end = std::min(folders.find(':', start), folders.size());
      const std::filesystem::path candidate =
          std::filesystem::path(folders.substr(start, end - start)) / "dbus-daemon";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      start = end + 1;
    }
    return {};
  }

  bool fail_with(std::string text) {
    problem_ = std::move(text);
    return false;
  }

  void note_error(GError* error) {
    problem_ = error != nullptr ? error->message : "unknown D-Bus error";
    if (error != nullptr) g_error_free(error);
  }

  pid_t bus_pid_ = -1;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
  bool owned_ = false;
  std::string problem_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> calls_;
};

}  // namespace kv::testing
