// The check, the download and the whole install flow against a small HTTP server on loopback.
#include "updater/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "unit/updater/updater_test_support.h"
#include "updater/minisign.h"

namespace kv::updater {
namespace {

using kv::testing::http_response;
using kv::testing::TestServer;
using testing::error_of;
using ::testing::HasSubstr;

// Gives the same bytes for the same seed: each char is the low 8 bits of the next mt19937 output,
// so any failure can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

// --- The check ------------------------------------------------------------------------------

constexpr const char* kBothPlatforms =
    R"("platforms": {"windows-x86_64-nsis": {"url": "U-nsis", "signature": "S-nsis"},
                     "windows-x86_64": {"url": "U-plain", "signature": "S-plain"}})";

// Builds one JSON object from the version and rest. manifest_json("1.3.0") gives {"version":
// "1.3.0", "platforms": {...both entries...}}. Passing rest replaces the whole platforms part.
std::string manifest_json(const std::string& version, const std::string& rest = kBothPlatforms) {
  return R"({"version": ")" + version + "\", " + rest + "}";
}

// Every offered version is compared with 1.2.0. "KEY" is not a real key: a check only copies it
// into the Update, as FillsTheUpdateAndSendsItsHeaders shows.
CheckConfig check_config(const TestServer& server, const std::string& path) {
  CheckConfig config;
  config.endpoint = server.url(path);
  config.current_version = "1.2.0";
  config.public_key = "KEY";
  return config;
}

TEST(UpdateCheck, AnswersByStatusVersionAndPlatform) {
  TestServer server;
  struct Case {
    std::string path;
    std::string response;
    std::string version;  // the update offered; empty: none
    std::string url;
    std::string error;  // non-empty: the check fails with it
  };
  // 404 and 500 both give this error, even when the 500 response carries a valid manifest.
  const std::string status_error(kErrorReleaseStatus);
  // Measured against 1.2.0, only 1.3.0, 1.2.3 and 2.0.0 are offered, and 1.2.0-rc.1 ranks below
  // its release. The leading "v" is dropped. When both entries exist the nsis one wins. A
  // top-level url counts only together with a signature. A 204 means no update.
  const std::vector<Case> cases = {
      {"/none", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", "", "", ""},
      {"/missing", http_response(404, "Not Found", "{}"), "", "", status_error},
      {"/broken", http_response(500, "Internal Server Error", manifest_json("9.0.0")), "", "",
       status_error},
      {"/newer", http_response(200, "OK", manifest_json("1.3.0")), "1.3.0", "U-nsis", ""},
      {"/same", http_response(200, "OK", manifest_json("1.2.0")), "", "", ""},
      {"/lower", http_response(200, "OK", manifest_json("1.1.9")), "", "", ""},
      {"/pre-release", http_response(200, "OK", manifest_json("1.2.0-rc.1")), "", "", ""},
      {"/prefixed", http_response(200, "OK", manifest_json("v1.2.3")), "1.2.3", "U-nsis", ""},
      {"/plain-only",
       http_response(200, "OK", manifest_json("1.3.0", R"("platforms": {"windows-x86_64":
                                   {"url": "U-plain", "signature": "S-plain"}})")),
       "1.3.0", "U-plain", ""},
      // The entry is looked for first: its absence fails even when nothing newer is offered.
      {"/neither", http_response(200, "OK", manifest_json("1.0.0", R"("platforms": {"linux-x86_64":
                                   {"url": "U", "signature": "S"}})")),
       "", "",
       "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were "
       "found in the response `platforms` object"},
      {"/unsigned", http_response(200, "OK", manifest_json("1.3.0", R"("url": "U-top")")), "", "",
       "the `signature` field was not set on the updater response"},
      {"/top-level",
       http_response(200, "OK", manifest_json("2.0.0", R"("url": "U-top", "signature": "S")")),
       "2.0.0", "U-top", ""},
      {"/moved", http_response(302, "Found", "", "Location: /newer\r\n"), "1.3.0", "U-nsis", ""},
  };
  // Every path is served before the first check, because /moved points to /newer.
  for (const auto& c : cases) server.serve(c.path, c.response);

  for (const auto& c : cases) {
    // result holds either an error or an optional Update, which is empty when nothing newer is
    // offered.
    const auto result = check_for_update(check_config(server, c.path));
    if (!c.error.empty()) {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error(), c.error) << c.path;
      // A failing case has no value to inspect, so the loop goes on to the next case.
      continue;
    }
    ASSERT_TRUE(result) << c.path << ": " << result.error();
    if (c.version.empty()) {
      EXPECT_FALSE(*result) << c.path;
    } else {
      ASSERT_TRUE(*result) << c.path;
      EXPECT_EQ((*result)->version, c.version) << c.path;
      EXPECT_EQ((*result)->url, c.url) << c.path;
    }
  }
}

TEST(UpdateCheck, FillsTheUpdateAndSendsItsHeaders) {
  TestServer server;
  const std::string body = R"({"version": "v2.0.0", "notes": "New servers",
      "pub_date": "2025-05-01T12:00:00Z", "custom": {"a": 1},
      "platforms": {"windows-x86_64": {"url": "U", "signature": "S"}}})";
  server.serve("/m", http_response(200, "OK", body));

  const auto result = check_for_update(check_config(server, "/m"));
  ASSERT_TRUE(result && *result) << (result ? "no update" : result.error());
  const Update& u = **result;
  EXPECT_EQ(u.current_version, "1.2.0");
  // The "v" of "v2.0.0" is dropped here, while raw_json keeps the body exactly as served.
  EXPECT_EQ(u.version, "2.0.0");
  EXPECT_EQ(u.date, "2025-05-01T12:00:00Z");
  EXPECT_EQ(u.body, "New servers");
  // The body is compared as parsed JSON, so spacing and line breaks in the text do not matter.
  EXPECT_EQ(u.raw_json, nlohmann::json::parse(body));
  EXPECT_EQ(u.url, "U");
  EXPECT_EQ(u.signature, "S");
  // The key comes from the config, not from the manifest.
  EXPECT_EQ(u.public_key, "KEY");

  auto custom = check_config(server, "/m");
  custom.user_agent = "probe/1";
  ASSERT_TRUE(check_for_update(custom));
  const auto requests = server.requests();
  // One request per check and no further requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0], HasSubstr("GET /m HTTP/1.1\r\n"));
  EXPECT_THAT(requests[0], HasSubstr("\r\nAccept: application/json\r\n"));
  // The default User-Agent carries the current version from the config.
  EXPECT_THAT(requests[0], HasSubstr("\r\nUser-Agent: karvessa-vpn-updater/1.2.0\r\n"));
  EXPECT_THAT(requests[1], HasSubstr("\r\nUser-Agent: probe/1\r\n"));
}

TEST(UpdateCheck, ReportsUnreadableAnswers) {
  TestServer server;
  // 2000 bytes from seed 7 are not JSON, and the parser's own error text comes back unchanged.
  server.serve("/random", http_response(200, "OK", random_bytes(2000, 7)));
  // With true, the server never ends this body after the head, so only the 1 MiB limit stops the
  // read.
  server.serve("/endless", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"version\":\"", true);

  const auto random = check_for_update(check_config(server, "/random"));
  ASSERT_FALSE(random);
  EXPECT_THAT(random.error(), ::testing::StartsWith("[json.exception.parse_error."));

  const auto endless = check_for_update(check_config(server, "/endless"));
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), "the update manifest is larger than 1 MiB");

  // 200000 nested brackets, far above the 128-level limit the error names.
  server.serve("/deep", http_response(200, "OK",
                                      R"({"version":"9.0.0","x":)" + std::string(200000, '[') +
                                          std::string(200000, ']') + "}"));
  EXPECT_EQ(error_of(check_for_update(check_config(server, "/deep"))),
            "invalid JSON: nesting deeper than 128 levels");

  // The served body would give a parse error, but the current-version error is the one reported.
  auto bad_version = check_config(server, "/random");
  bad_version.current_version = "1.2";
  EXPECT_EQ(error_of(check_for_update(bad_version)),
            "the current version is not valid: invalid version `1.2`: expected MAJOR.MINOR.PATCH");
}

TEST(UpdateCheck, GivesTheClientsTextWhenNothingAnswers) {
  int port = 0;
  {
    TestServer closed;  // a port that was just free; nothing listens there afterwards
    port = std::stoi(closed.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  CheckConfig config;
  config.endpoint = "http://127.0.0.1:" + std::to_string(port) + "/latest.json";
  config.current_version = "1.0.0";
  const auto result = check_for_update(config);
  ASSERT_FALSE(result);
  // The client's own text, which names the address (libcurl: "127.0.0.1 port N", WinHTTP: the
  // address itself).
  EXPECT_THAT(result.error(), HasSubstr("127.0.0.1"));
  EXPECT_THAT(result.error(), HasSubstr(std::to_string(port)));

  // A file address is refused as well.
  config.endpoint = "file:///etc/passwd";
  EXPECT_FALSE(check_for_update(config));
}

// --- The download ---------------------------------------------------------------------------

Update update_for(const TestServer& server, const std::string& path) {
  // Only the versions and url are set: a download on its own needs no signature or key.
  Update u;
  u.current_version = "1.2.0";
  u.version = "1.3.0";
  u.url = server.url(path);
  return u;
}

// Keeps each event in arrival order. handler captures this, so a Recorded must outlive every call
// given its handler.
struct Recorded {
  std::vector<nlohmann::json> events;
  DownloadEventHandler handler() {
    return [this](const nlohmann::json& e) { events.push_back(e); };
  }
};

TEST(UpdateDownload, ReportsStartedProgressAndFinished) {
  TestServer server;
  // 3 MiB plus 17 bytes is 3145745, the contentLength expected in Started, and large enough for
  // two or more Progress events.
  const std::string big = random_bytes(3 * 1024 * 1024 + 17, 1);
  server.serve("/big", http_response(200, "OK", big));
  // false omits the Content-Length header, so Started reports a null contentLength below.
  server.serve("/unsized", http_response(200, "OK", "twelve bytes", "", false));
  server.serve("/empty", http_response(200, "OK", ""));

  Recorded rec;
  const auto bytes = download(update_for(server, "/big"), {}, rec.handler());
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, big);
  ASSERT_GE(rec.events.size(), 4u);  // Started, two or more Progress, Finished
  EXPECT_EQ(rec.events.front(),
            nlohmann::json::parse(R"({"event":"Started","data":{"contentLength":3145745}})"));
  EXPECT_EQ(rec.events.back(), nlohmann::json::parse(R"({"event":"Finished"})"));
  std::uint64_t sum = 0;
  // Every event between the first and the last must be Progress with only the event and data keys,
  // and their chunk lengths must add up to the body size.
  for (std::size_t i = 1; i + 1 < rec.events.size(); ++i) {
    ASSERT_EQ(rec.events[i]["event"], "Progress");
    ASSERT_EQ(rec.events[i].size(), 2u);
    sum += rec.events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(sum, big.size());
  EXPECT_THAT(server.requests()[0], HasSubstr("\r\nAccept: application/octet-stream\r\n"));
  EXPECT_THAT(server.requests()[0], HasSubstr("\r\nUser-Agent: karvessa-vpn-updater/1.2.0\r\n"));

  Recorded unsized;
  // The 12-byte body arrives whole even without a declared length.
  ASSERT_EQ(download(update_for(server, "/unsized"), {}, unsized.handler()), "twelve bytes");
  EXPECT_EQ(unsized.events.front(),
            nlohmann::json::parse(R"({"event":"Started","data":{"contentLength":null}})"));

  Recorded empty;
  ASSERT_EQ(download(update_for(server, "/empty"), {}, empty.handler()), "");
  // An empty body gives Finished alone, with no Started.
  EXPECT_EQ(empty.events, std::vector{nlohmann::json::parse(R"({"event":"Finished"})")});
}

TEST(UpdateDownload, FailsOnStatusAndSize) {
  TestServer server;
  server.serve("/gone", http_response(404, "Not Found", "no such file"));
  server.serve("/teapot", http_response(418, "I'm a teapot", ""));
  server.serve("/endless", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true);
  server.serve("/declared", http_response(200, "OK", std::string(2 * 1024 * 1024, 'd')));

  Recorded rec;
  const auto gone = download(update_for(server, "/gone"), {}, rec.handler());
  ASSERT_FALSE(gone);
  // The 404 text carries the status reason; the 418 text below carries only the code.
  EXPECT_EQ(gone.error(), "`Download request failed with status: 404 Not Found`");
  // A failed status raises no event at all.
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(error_of(download(update_for(server, "/teapot"), {}, {})),
            "`Download request failed with status: 418`");

  DownloadConfig small;
  // 1048576 bytes, the number that appears in the error text.
  small.max_bytes = 1024 * 1024;
  const std::string too_large = "the update download is larger than the limit of 1048576 bytes";
  Recorded endless;
  EXPECT_EQ(error_of(download(update_for(server, "/endless"), small, endless.handler())),
            too_large);
  // Events arrived before the limit was reached, but the last one is not Finished.
  EXPECT_FALSE(endless.events.empty());
  EXPECT_NE(endless.events.back()["event"], "Finished");
  Recorded declared;
  EXPECT_EQ(error_of(download(update_for(server, "/declared"), small, declared.handler())),
            too_large);
  // This body declares 2 MiB up front, so it is refused before Started and no event is raised.
  EXPECT_TRUE(declared.events.empty());
}

// --- Transfer rules: addresses, redirects, silent servers ------------------------------------

TEST(TransferRules, OnlyHttpsOrLoopbackHttpAndNoRedirectDownToHttp) {
  // Each refusal is this prefix followed by the address exactly as given.
  const std::string refused =
      "the update address must use https (plain http only to this computer): ";
  // Accepted: https to any host, whatever the case of the scheme. Plain http is accepted only for
  // a dotted 127.x.x.x address, localhost in any case, or [::1], with or without a port.
  for (const char* url : {"https://releases.example.com/latest.json", "HTTPS://x.example/y",
                          "http://127.0.0.1:8080/latest.json", "http://127.1.2.3/x",
                          "http://localhost/x", "http://LOCALHOST:1/x", "http://[::1]:9/x"}) {
    EXPECT_TRUE(check_transfer_url(url)) << url;
  }
  for (const char* url :
       {"http://releases.example.com/latest.json", "http://10.0.0.1/x",
        "http://127.0.0.1.example.com/x", "http://127.0.0.1@evil.example/x",
        "http://evil.example#@127.0.0.1/", "http://[::2]/x", "http://128.0.0.1/",
        "http://127.0.0.1:80x/", "ftp://127.0.0.1/x", "file:///etc/passwd", "127.0.0.1/x", ""}) {
    EXPECT_EQ(error_of(check_transfer_url(url)), refused + url) << url;
  }

  // A redirect target must pass check_transfer_url. An https origin may not go to http at all, not
  // even to this computer.
  EXPECT_TRUE(check_redirect("https://a.example/x", "https://cdn.example/y"));
  EXPECT_TRUE(check_redirect("http://127.0.0.1:1/x", "https://cdn.example/y"));
  EXPECT_TRUE(check_redirect("http://127.0.0.1:1/x", "http://localhost:2/y"));
  EXPECT_EQ(error_of(check_redirect("https://a.example/x", "http://127.0.0.1/y")),
            "a redirect from https to http was refused: http://127.0.0.1/y");
  // Refusals other than the https-to-http case wrap the address rule's text in "a redirect was
  // refused: ".
  EXPECT_EQ(error_of(check_redirect("http://127.0.0.1/x", "http://cdn.example/y")),
            "a redirect was refused: " + refused + "http://cdn.example/y");
}

// Addresses that parsers read differently: in "http://127.0.0.1\\@evil.example/" libcurl takes
// what stands before the "@" as a user name and connects to evil.example; WHATWG parsers drop
// tabs and line breaks. Each is refused, so the rule never judges another host than the client's.
TEST(TransferRules, AddressesAreJudgedAsTheClientReadsThem) {
  // Every refused http address gets this text, whatever made it fail.
  const std::string https_only =
      "the update address must use https (plain http only to this computer): ";
  // Refused https addresses get this text instead.
  const std::string unusual =
      "the update address must not hold a user name, a backslash, a space or a control "
      "character: ";
  struct Case {
    std::string url;
    std::string refusal;  // empty: allowed
  };
  // For http, only the forms 127.a.b.c, localhost and [::1] pass. Short, hexadecimal, decimal,
  // percent-encoded, trailing-dot, zoned and mapped spellings are refused. A percent-encoded
  // backslash passes only in the path, and the 20-character string keeps its embedded NUL.
  const std::vector<Case> cases = {
      {"http://127.0.0.1/x", ""},
      {"http://localhost:8080/latest.json", ""},
      {"http://[::1]/x", ""},
      {"HTTP://127.0.0.1:1/x", ""},
      {"Http://LocalHost/x", ""},
      {"http://127.0.0.1:/x", ""},
      {"http://127.0.0.1/a%5Cb?c#d", ""},
      {"https://evil.example/x", ""},
      {"HTTPS://127.0.0.1.evil.example:8443/x", ""},
      {"https://cdn.example/%5C@127.0.0.1", ""},
      // Backslashes, as written and percent-encoded.
      {"http://127.0.0.1\\@evil.example/x", https_only},
      {"http://localhost\\@127.0.0.2/x", https_only},
      {"http://127.0.0.1\\.evil.example/", https_only},
      {"http://127.0.0.1/a\\b", https_only},
      {"http:\\\\127.0.0.1\\x", https_only},
      {"http://127.0.0.1%5C@evil.example/x", https_only},
      {"http://127.0.0.1%5C.evil.example/x", https_only},
      // User information.
      {"http://user@127.0.0.1/x", https_only},
      {"http://u:p@localhost/x", https_only},
      {"http://127.0.0.1:80@evil.example/x", https_only},
      {"http://127.0.0.1;x@evil.example/x", https_only},
      {"http://[::1]@evil.example/x", https_only},
      // White space and control characters anywhere.
      {"http://127.0.0.1\t.evil.example/", https_only},
      {"http://127.0.0.1\n.evil.example/", https_only},
      {"http://127.0.0.1/x\r\nHost: evil.example", https_only},
      {"http://127.0.0.1 /x", https_only},
      {" http://127.0.0.1/x", https_only},
      {"http://127.0.0.1/x\x7f", https_only},
      {std::string("http://127.0.0.1/x\0y", 20), https_only},
      // Hosts that only look like this computer, or are spelt unusually.
      {"http://127.0.0.1.evil.example/", https_only},
      {"http://localhost./x", https_only},
      {"http://localhost.evil.example/x", https_only},
      {"http://%6cocalhost/x", https_only},
      {"http://127.1/x", https_only},
      {"http://0x7f000001/x", https_only},
      {"http://2130706433/x", https_only},
      {"http://[0:0::1]/x", https_only},
      {"http://[::1%25lo]/x", https_only},
      {"http://[::ffff:127.0.0.1]/x", https_only},
      {"http://127.0.0.1:65536/x", https_only},
      {"http:/127.0.0.1/x", https_only},
      {"http:127.0.0.1/x", https_only},
      {"HTTP://evil.example/x", https_only},
      // https goes anywhere, but not with such spellings either.
      {"https://user@cdn.example/x", unusual},
      {"https://a:b@cdn.example/x", unusual},
      {"https://cdn.example\\@evil.example/x", unusual},
      {"https://cdn.example/x y", unusual},
      {"https://cdn.example/\tx", unusual},
  };
  for (const Case& c : cases) {
    const Status judged = check_transfer_url(c.url);
    if (c.refusal.empty()) {
      EXPECT_TRUE(judged) << c.url << ": " << error_of(judged);
    } else {
      // The refusal must be the exact text followed by the address.
      EXPECT_EQ(error_of(judged), c.refusal + c.url) << c.url;
    }
  }
  // A redirect is judged the same way.
  EXPECT_EQ(error_of(check_redirect("http://127.0.0.1/x", "http://127.0.0.1\\@evil.example/")),
            "a redirect was refused: " + https_only + "http://127.0.0.1\\@evil.example/");
}

TEST(TransferRules, RefusedAddressesAreNeverAsked) {
  TestServer server;
  CheckConfig check = check_config(server, "/m");
  // An http address to another host is refused before any connection is made.
  check.endpoint = "http://updates.example.com/latest.json";
  EXPECT_EQ(error_of(check_for_update(check)),
            "the update address must use https (plain http only to this computer): "
            "http://updates.example.com/latest.json");
  Update update = update_for(server, "/file");
  update.url = "http://updates.example.com/file.zip";
  EXPECT_THAT(error_of(download(update, {}, {})), HasSubstr("must use https"));
  // Neither refused call reached the test server.
  EXPECT_TRUE(server.requests().empty());
}

TEST(TransferRules, RedirectsAreCheckedHopByHop) {
  TestServer server;
  // Builds a 302 with an empty body, pointing to the given target.
  const auto redirect = [](const std::string& to) {
    return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\n\r\n";
  };
  server.serve("/m", http_response(200, "OK", manifest_json("1.3.0")));
  server.serve("/moved", redirect("/m"));
  server.serve("/away", redirect("http://updates.example.com/latest.json"));
  // Redirects to itself, so only the redirect limit can end it.
  server.serve("/loop", redirect("/loop"));

  // A redirect within this computer is followed.
  const auto moved = check_for_update(check_config(server, "/moved"));
  ASSERT_TRUE(moved) << moved.error();
  // The redirect was followed, and the manifest found there offers an update.
  EXPECT_TRUE(moved->has_value());
  // One that leaves it for plain http is refused before it is taken.
  EXPECT_EQ(error_of(check_for_update(check_config(server, "/away"))),
            "a redirect was refused: the update address must use https (plain http only to this "
            "computer): http://updates.example.com/latest.json");
  // A download is held to the same rule at each hop.
  EXPECT_EQ(error_of(download(update_for(server, "/away"), {}, {})),
            "a redirect was refused: the update address must use https (plain http only to this "
            "computer): http://updates.example.com/latest.json");
  // The loop ends after ten hops with the client's own text.
  EXPECT_EQ(error_of(check_for_update(check_config(server, "/loop"))),
            "Maximum (10) redirects followed");
}

TEST(TransferRules, ASilentServerIsGivenUpWithTheLimitsText) {
  TestServer server;
  // Sends this head, plus five of the 100 declared bytes for the file, then nothing more.
  server.serve_stalled("/slow-file", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfive!");
  server.serve_stalled("/slow-manifest", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
  TransferLimits quick;
  // Only low_speed_time is shortened, and it appears in the message as "1 s".
  quick.low_speed_time = std::chrono::seconds(1);
  const std::string stalled = "the update server stopped sending: under 1 byte/s for 1 s";

  DownloadConfig config;
  config.limits = quick;
  Recorded rec;
  EXPECT_EQ(error_of(download(update_for(server, "/slow-file"), config, rec.handler())), stalled);
  ASSERT_FALSE(rec.events.empty());
  // Events arrived before the stall, but the last one is not Finished.
  EXPECT_NE(rec.events.back()["event"], "Finished");

  CheckConfig check = check_config(server, "/slow-manifest");
  check.limits = quick;
  EXPECT_EQ(error_of(check_for_update(check)), stalled);
  // The default is half a minute.
  EXPECT_EQ(stalled_text(TransferLimits{}),
            "the update server stopped sending: under 1 byte/s for 30 s");
}

TEST(TransferRules, AConnectionThatIsNeverSetUpIsGivenUp) {
#ifdef _WIN32
  GTEST_SKIP() << "Winsock refuses a connection at once when the queue is full";
#else
  // A listening socket whose queue is full: further connection requests go unanswered.
  kv::testing::socket_shim::start();
  const auto listener = kv::testing::socket_shim::open_tcp();
  sockaddr_in addr{};
  // Binding to port 0 lets the system pick a free port, which getsockname reads back below.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // A backlog of 0 and no accept call: the queue fills almost at once.
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<kv::testing::socket_shim::Socket> fillers;
  // Four connection attempts that are never accepted occupy the queue, so the check's own attempt
  // waits until its timeout.
  for (int i = 0; i < 4; ++i) fillers.push_back(kv::testing::socket_shim::start_connect(addr));

  CheckConfig config;
  // ntohs turns the port from network byte order into a number for the address text.
  config.endpoint = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/latest.json";
  config.current_version = "1.0.0";
  config.limits.connect_timeout = std::chrono::seconds(1);
  EXPECT_EQ(error_of(check_for_update(config)), "no connection to the update server within 1 s");

  // The fillers close first, then the listener.
  for (auto fd : fillers) kv::testing::socket_shim::close_socket(fd);
  kv::testing::socket_shim::close_socket(listener);
#endif
}

// --- Download, verify, install --------------------------------------------------------------

class UpdateInstall : public ::testing::Test {
 protected:
  // Each test gets a fresh key pair in keys_dir_.
  void SetUp() override {
    ASSERT_TRUE(testing::minisign_available()) << "minisign not found: run scripts/install-deps";
    auto keys = testing::generate_minisign_keys(keys_dir_.path(), "release");
    ASSERT_TRUE(keys);
    keys_ = *keys;
  }

  // Serves `served` at a path while the update carries a signature of `signed_bytes`.
  Update signed_update(const std::string& path, const std::string& signed_bytes,
                       const std::string& served) {
    server_.serve(path, http_response(200, "OK", served));
    Update u = update_for(server_, path);
    u.public_key = keys_.public_key_b64;
    // value_or("") leaves the signature empty if signing fails, so the install fails rather than
    // the helper throwing.
    u.signature = testing::minisign_sign(keys_, keys_dir_.path(), signed_bytes, false).value_or("");
    return u;
  }

  // Events from every install in a test collect in rec_.
  Status install(const Update& u) {
    InstallConfig config;
    config.temp_dir = temp_.path();
    config.launch_args = {"--minimized"};
    return download_and_install(u, config, rec_.handler());
  }

  // Counts every file and folder under temp_, at any depth; 0 means the install left nothing
  // behind.
  std::size_t files_in_temp() const {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::recursive_directory_iterator(temp_.path()), {}));
  }

  kv::testing::TempDir keys_dir_;
  kv::testing::TempDir temp_;
  testing::MinisignKeys keys_;
  TestServer server_;
  Recorded rec_;
};

TEST_F(UpdateInstall, WritesNothingWhenTheSignatureFails) {
  // Starts with "MZ" like a Windows program, unlike the shell script that the format check refuses
  // below.
  const std::string exe = "MZ" + random_bytes(5000, 3);
  std::string tampered = exe;
  // Flips the low bit of byte 100: the signature covers exe, but tampered is what gets served.
  tampered[100] ^= 1;
  EXPECT_EQ(error_of(install(signed_update("/tampered", exe, tampered))),
            kErrorSignatureVerification);
  // The download finished and verification failed after it, yet nothing was written under temp_.
  EXPECT_EQ(rec_.events.back(), nlohmann::json::parse(R"({"event":"Finished"})"));
  EXPECT_EQ(files_in_temp(), 0u);
}

TEST_F(UpdateInstall, ChecksThenUnpacksThenStarts) {
  const std::string exe = "MZ" + random_bytes(5000, 4);
  // An archive with a text file next to the program.
  const std::string zip =
      testing::make_zip({{"readme.txt", "hi", "", 0}, {"setup.exe", exe, "", 0}});
  // The only entry's path leads out of the extraction folder.
  const std::string evil_zip = testing::make_zip({{"../evil.exe", exe, "", 0}});
  struct Case {
    std::string path;
    std::string bytes;
    std::string error;
  };
  // Off Windows the start is refused; on Windows these bytes are no program and the shell says
  // so in its own words (empty: any error).
#ifdef _WIN32
  const std::string start_failure;
#else
  const std::string start_failure(kErrorInstallUnsupported);
#endif
  // The script lacks the program header, so it is refused on format before any start.
  const std::vector<Case> cases = {
      {"/setup.exe", exe, start_failure},
      {"/update.zip", zip, start_failure},
      {"/evil.zip", evil_zip,
       "the archive entry `../evil.exe` is refused: its path leads out of the extraction folder"},
      {"/script.sh", "#!/bin/sh\n", "invalid updater binary format"},
  };
  for (const auto& c : cases) {
    // Signature and served bytes match, so every case passes verification and fails at a later
    // step.
    const Status installed = install(signed_update(c.path, c.bytes, c.bytes));
    ASSERT_FALSE(installed) << c.path;
    if (!c.error.empty()) {
      EXPECT_EQ(installed.error(), c.error) << c.path;
    }
    // What was written for the failed start is removed again.
    EXPECT_EQ(files_in_temp(), 0u) << c.path;
  }
  // The refused entry did not land beside the temp folder either.
  EXPECT_FALSE(std::filesystem::exists(temp_.path().parent_path() / "evil.exe"));
}

}  // namespace
}  // namespace kv::updater
