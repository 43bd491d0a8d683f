// A small HTTP server on loopback for tests: canned answers by request path. It builds for
// Windows too (Winsock), where the Windows tests under Wine reach it on the same loopback.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kv::testing {

// The few socket calls whose form differs between Winsock and POSIX.
namespace socket_shim {
#ifdef _WIN32
using Socket = SOCKET;
inline const Socket kInvalid = INVALID_SOCKET;
inline void start() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
inline Socket open_tcp() {
  return socket(AF_INET, SOCK_STREAM, 0);
}
inline void close_socket(Socket s) {
  closesocket(s);
}
inline bool wait_readable(Socket s, int ms) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return WSAPoll(&p, 1, ms) > 0;
}
inline Socket accept_one(Socket s) {
  return accept(s, nullptr, nullptr);
}
inline long send_some(Socket s, std::string_view data) {
  return send(s, data.data(), static_cast<int>(data.size()), 0);
}
inline long recv_some(Socket s, char* buffer, int size) {
  return recv(s, buffer, size, 0);
}
// A connection request that is not waited for.
inline Socket start_connect(const sockaddr_in& to) {
  Socket s = open_tcp();
  u_long nonblocking = 1;
  ioctlsocket(s, static_cast<long>(FIONBIO), &nonblocking);
  connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return s;
}
inline void set_timeouts(Socket s, int seconds) {
  const DWORD ms = static_cast<DWORD>(seconds) * 1000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
#else
using Socket = int;
inline const Socket kInvalid = -1;
inline void start() {}
inline Socket open_tcp() {
  return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
inline void close_socket(Socket s) {
  close(s);
}
inline bool wait_readable(Socket s, int ms) {
  pollfd p{s, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}
inline Socket accept_one(Socket s) {
  return accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
}
inline long send_some(Socket s, std::string_view data) {
  return send(s, data.data(), data.size(), MSG_NOSIGNAL);
}
inline long recv_some(Socket s, char* buffer, int size) {
  return recv(s, buffer, static_cast<std::size_t>(size), 0);
}
inline Socket start_connect(const sockaddr_in& to) {
  Socket s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return s;
}
inline void set_timeouts(Socket s, int seconds) {
  const timeval timeout{seconds, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}
#endif

// A socket that listens on 127.0.0.1 at a free port; port 0 when it could not listen.
struct Listening {
  Socket socket = kInvalid;
  std::uint16_t port = 0;
};
inline Listening listen_on_loopback(int backlog) {
  start();
  Listening listening{open_tcp(), 0};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listening.socket, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      listen(listening.socket, backlog) == 0 &&
      getsockname(listening.socket, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    listening.port = ntohs(addr.sin_port);
  }
  return listening;
}
}  // namespace socket_shim

inline std::string http_response(int status, std::string_view reason, std::string_view body,
                                 std::string_view headers = "", bool with_length = true) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Connection: close\r\n";
  if (with_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += headers;
  out += "\r\n";
  out += body;
  return out;
}

// Serves canned answers by request path, one connection at a time, on 127.0.0.1. An endless
// route sends its head and then data until the client goes away (bounded at 64 MiB).
class TestServer {
 public:
  TestServer() {
    const socket_shim::Listening listening = socket_shim::listen_on_loopback(8);
    listen_fd_ = listening.socket;
    port_ = listening.port;
    if (port_ == 0) {
      ADD_FAILURE() << "the test server could not listen";
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~TestServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ != socket_shim::kInvalid) socket_shim::close_socket(listen_fd_);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void serve(const std::string& path, std::string response, bool endless = false) {
    std::lock_guard lock(mutex_);
    routes_[path] = {std::move(response), endless};
  }
  // Sends `response` (a head and the start of a body, say) and then nothing more, keeping the
  // connection open until the client gives up.
  void serve_stalled(const std::string& path, std::string response) {
    std::lock_guard lock(mutex_);
    routes_[path] = {std::move(response), false, true};
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  struct Route {
    std::string response;
    bool endless = false;
    bool stalled = false;
  };

  void run() {
    while (!stop_) {
      if (!socket_shim::wait_readable(listen_fd_, 50)) continue;
      const socket_shim::Socket fd = socket_shim::accept_one(listen_fd_);
      if (fd == socket_shim::kInvalid) continue;
      handle(fd);
      socket_shim::close_socket(fd);
    }
  }

  static bool send_all(socket_shim::Socket fd, std::string_view data) {
    while (!data.empty()) {
      const long n = socket_shim::send_some(fd, data);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void handle(socket_shim::Socket fd) {
    socket_shim::set_timeouts(fd, 5);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const long n = socket_shim::recv_some(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    Route route{http_response(404, "Not Found", ""), false};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (const auto it = routes_.find(path); it != routes_.end()) route = it->second;
    }
    if (!send_all(fd, route.response)) return;
    if (route.stalled) {
      while (!stop_) {
        if (socket_shim::wait_readable(fd, 50) &&
            socket_shim::recv_some(fd, buffer, static_cast<int>(sizeof buffer)) <= 0) {
          return;
        }
      }
    }
    if (!route.endless) return;
    const std::string chunk(64 * 1024, 'z');
    for (int i = 0; i < 1024 && !stop_ && send_all(fd, chunk); ++i) {
    }
  }

  socket_shim::Socket listen_fd_ = socket_shim::kInvalid;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requests_;
};

}  // namespace kv::testing
