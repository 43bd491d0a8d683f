// The HTTP client's transport rules against the loopback server: plain http reaches only this
// computer, and other schemes are refused before anything is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http_test_server.h"
#include "updater/http.h"

namespace kv::updater {
namespace {

using kv::testing::http_response;
using kv::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;
namespace shim = kv::testing::socket_shim;

HttpRequest request_for(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.user_agent = "karvessa-vpn-updater/test";
  request.accept = "application/octet-stream";
  request.max_body_bytes = 1024;
  request.too_large_error = "too large";
  return request;
}

TEST(HttpTransport, PlainHttpReachesOnlyLoopbackAddresses) {
  TestServer server;
  server.serve("/installer", http_response(200, "OK", "bytes"));
  // The client connects where the rules judged, whatever the letter case.
  const std::string port = server.url("").substr(std::string("http://127.0.0.1:").size());
  for (const std::string& url :
       {server.url("/installer"), "HTTP://LOCALHOST:" + port + "/installer"}) {
    const auto loopback = http_get(request_for(url), {});
    ASSERT_TRUE(loopback) << url << ": " << loopback.error();
    EXPECT_EQ(loopback->status, 200);
    EXPECT_EQ(loopback->body, "bytes");
  }
  // The rules admit an IPv6 loopback address; nothing listens there, so the client fails in its
  // own words. (Wine's WinHTTP cracks "[::1]:1" as host "[" and port 0: that client refuses the
  // address as read differently, before it connects anywhere.)
  const auto ipv6 = http_get(request_for("http://[::1]:1/installer"), {});
  ASSERT_FALSE(ipv6);
  EXPECT_THAT(ipv6.error(), Not(HasSubstr("plain http only")));

  for (const std::string url : {"http://192.0.2.1/installer", "http://127.evil.example/x",
                                "http://localhost.example/x", "ftp://127.0.0.1/x"}) {
    const auto refused = http_get(request_for(url), {});
    ASSERT_FALSE(refused) << url;
    EXPECT_THAT(refused.error(), HasSubstr(url));
  }
  EXPECT_EQ(server.requests().size(), 2u);  // only the loopback requests were sent
}

// A listener that stands for the other host: the client would connect to it if the rule read
// the address as "localhost" while the client read it as a user name before the listener's
// address. It only listens, so nothing is ever accepted from its queue.
class Listener {
 public:
  Listener() : listening_(shim::listen_on_loopback(8)) {
    if (listening_.port == 0) ADD_FAILURE() << "the listener could not listen";
  }
  ~Listener() { shim::close_socket(listening_.socket); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(listening_.port); }
  // A connection made to it waits in its queue: the client's connect has returned by the time
  // http_get does, so no wait is needed to see it.
  bool was_connected() const { return shim::wait_readable(listening_.socket, 0); }

 private:
  shim::Listening listening_;
};

TEST(HttpTransport, AnAddressReadTwoWaysIsRefusedBeforeAnyConnection) {
  TestServer server;
  // Each address leads to the listener when the user information is read as libcurl reads it.
  const std::vector<std::string> forms = {"http://localhost\\@",  "http://127.0.0.1:1\\@",
                                          "http://localhost%5C@", "http://user@",
                                          "http://localhost\t@",  "redirect"};
  for (const std::string& form : forms) {
    Listener other;
    const std::string hidden = "http://localhost\\@" + other.address() + "/installer";
    std::string url = form + other.address() + "/installer";
    if (form == "redirect") {
      server.serve("/hop", http_response(302, "Found", "", "Location: " + hidden + "\r\n"));
      url = server.url("/hop");
    }
    HttpRequest request = request_for(url);
    // Hang guards only: a client that did connect would wait for an answer that never comes.
    request.limits.connect_timeout = std::chrono::seconds(5);
    request.limits.low_speed_time = std::chrono::seconds(2);
    const auto refused = http_get(request, {});
    ASSERT_FALSE(refused) << url;
    EXPECT_THAT(refused.error(), HasSubstr("plain http only to this computer")) << url;
    EXPECT_FALSE(other.was_connected()) << url;
  }
  EXPECT_EQ(server.requests().size(), 1u);  // the redirecting answer only
}

}  // namespace
}  // namespace kv::updater
