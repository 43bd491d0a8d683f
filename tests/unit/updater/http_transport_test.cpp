// The HTTP client's transport rules against the loopback server: plain http reaches only this
// computer, and other schemes are refused before anything is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/http_test_server.h"
#include "updater/http.h"

namespace kv::updater {
namespace {

using kv::testing::http_response;
using kv::testing::TestServer;
using ::testing::HasSubstr;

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
  const auto loopback = http_get(request_for(server.url("/installer")), {});
  ASSERT_TRUE(loopback) << loopback.error();
  EXPECT_EQ(loopback->status, 200);
  EXPECT_EQ(loopback->body, "bytes");

  for (const std::string url : {"http://192.0.2.1/installer", "http://127.evil.example/x",
                                "http://localhost.example/x", "ftp://127.0.0.1/x"}) {
    const auto refused = http_get(request_for(url), {});
    ASSERT_FALSE(refused) << url;
    EXPECT_THAT(refused.error(), HasSubstr(url));
  }
  EXPECT_EQ(server.requests().size(), 1u);  // only the loopback request was sent
}

}  // namespace
}  // namespace kv::updater
