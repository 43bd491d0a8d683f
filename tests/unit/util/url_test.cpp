#include "util/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::url {
namespace {

// --- Conformance with the web-platform-tests URL data -------------------------------------------

// The fields a browser's URL object shows, built from our components.
nlohmann::json observed_fields(const Url& url) {
  const std::string hostname = url.host.value_or("");
  const std::string port = url.port ? std::to_string(*url.port) : "";
  const auto prefixed = [](const char* prefix, const std::optional<std::string>& part) {
    return part && !part->empty() ? prefix + *part : std::string();
  };
  return {
      {"href", url.href()},
      {"protocol", url.scheme + ":"},
      {"username", url.username},
      {"password", url.password},
      {"host", port.empty() ? hostname : hostname + ":" + port},
      {"hostname", hostname},
      {"port", port},
      {"pathname", url.pathname()},
      {"search", prefixed("?", url.query)},
      {"hash", prefixed("#", url.fragment)},
  };
}

TEST(UrlConformance, MatchesWebPlatformTestsForNonSpecialSchemes) {
  std::ifstream file(KV_FIXTURES_DIR "/wpt-url/urltestdata.json");
  ASSERT_TRUE(file) << "missing tests/fixtures/wpt-url/urltestdata.json";
  const auto data = nlohmann::json::parse(file, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(data.is_array());

  // whatwg-url 14.2.0 agrees with every case below; no exceptions are needed at present.
  const std::set<std::string> known_exceptions = {};
  const std::set<std::string> special = {"http:", "https:", "ws:", "wss:", "ftp:", "file:"};

  std::ostringstream mismatches;
  int checked = 0;
  for (const auto& c : data) {
    if (!c.is_object() || !c.value("base", nlohmann::json()).is_null()) continue;
    const std::string input = c.at("input").get<std::string>();
    if (known_exceptions.contains(input)) continue;
    const bool must_fail = c.value("failure", false);
    const auto url = parse_url(input);

    if (!url && url.error() == kErrorUnsupportedSpecialScheme) {
      if (!must_fail && !special.contains(c.at("protocol").get<std::string>())) {
        mismatches << nlohmann::json(input) << ": refused as special, protocol " << c.at("protocol")
                   << "\n";
      }
      continue;
    }
    ++checked;
    if (must_fail || !url) {
      if (must_fail != !url) {
        mismatches << nlohmann::json(input) << ": "
                   << (must_fail ? "parsed as " + url->href() : "failed with " + url.error())
                   << "\n";
      }
      continue;
    }
    const nlohmann::json fields = observed_fields(*url);
    for (const auto& [name, value] : fields.items()) {
      if (c.at(name) != value) {
        mismatches << nlohmann::json(input) << ": " << name << " is " << value << ", expected "
                   << c.at(name) << "\n";
      }
    }
    // Serializing must be stable: the href parses back to itself.
    const auto again = parse_url(url->href());
    if (!again || again->href() != url->href()) {
      mismatches << nlohmann::json(input) << ": href " << nlohmann::json(url->href())
                 << " does not parse back to itself\n";
    }
  }
  EXPECT_TRUE(mismatches.str().empty()) << mismatches.str();
  // Guards against the fixture or the special-scheme filter silently emptying the run.
  EXPECT_GT(checked, 150);
}

// --- Connection URIs
// ------------------------------------------------------------------------------

struct ParseCase {
  const char* name;
  std::string input;
  std::string href;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
};

const ParseCase kParseCases[] = {
    {"percent-escaped user stays encoded", "vless://uu%40id%3a@host:443",
     "vless://uu%40id%3a@host:443", "uu%40id%3a", "", "host", 443},
    {"ipv6 canonical form", "vless://id@[2001:DB8:0:0:0:0:0:1]:8443",
     "vless://id@[2001:db8::1]:8443", "id", "", "[2001:db8::1]", 8443},
    {"ipv6 first longest zero run", "vless://[1:0:0:2:0:0:0:3]", "vless://[1:0:0:2::3]", "", "",
     "[1:0:0:2::3]", std::nullopt},
    {"ipv6 tie goes to the first run", "vless://[0:0:1:0:0:1:0:0]", "vless://[::1:0:0:1:0:0]", "",
     "", "[::1:0:0:1:0:0]", std::nullopt},
    {"ipv6 single zero not compressed", "vless://[1:2:3:4:5:6:0:8]", "vless://[1:2:3:4:5:6:0:8]",
     "", "", "[1:2:3:4:5:6:0:8]", std::nullopt},
    {"ipv6 embedded ipv4", "vless://[::ffff:10.0.0.1]:1", "vless://[::ffff:a00:1]:1", "", "",
     "[::ffff:a00:1]", 1},
    {"port 0", "vless://id@h:0", "vless://id@h:0", "id", "", "h", 0},
    {"port 65535", "vless://id@h:65535", "vless://id@h:65535", "id", "", "h", 65535},
    {"port with leading zero", "vless://id@h:0443", "vless://id@h:443", "id", "", "h", 443},
    {"empty port", "vless://id@h:/", "vless://id@h/", "id", "", "h", std::nullopt},
    {"tab and newline inside", "vless://i\td@ho\nst:4\r43?a=\t1#n\na", "vless://id@host:443?a=1#na",
     "id", "", "host", 443},
    {"trailing newline and controls", "\x01 vless://id@host:443\n", "vless://id@host:443", "id", "",
     "host", 443},
    {"non-ascii host percent-encoded",
     "vless://id@b\xC3\xBC"
     "cher.example",
     "vless://id@b%C3%BCcher.example", "id", "", "b%C3%BCcher.example", std::nullopt},
    {"invalid utf-8 read as U+FFFD", "vless://\xFF@h/\xC3", "vless://%EF%BF%BD@h/%EF%BF%BD",
     "%EF%BF%BD", "", "h", std::nullopt},
    {"at sign twice", "vless://a@b@host", "vless://a%40b@host", "a%40b", "", "host", std::nullopt},
    {"colon in password", "vless://u:p:w@host", "vless://u:p%3Aw@host", "u", "p%3Aw", "host",
     std::nullopt},
    {"at sign in password", "vless://u:p@w@host", "vless://u:p%40w@host", "u", "p%40w", "host",
     std::nullopt},
    {"empty user and password dropped", "vless://:@host", "vless://host", "", "", "host",
     std::nullopt},
    {"escaped dot segments", "vless://h/a/%2e/b/%2E%2e/.%2E/c/.", "vless://h/c/", "", "", "h",
     std::nullopt},
    {"upper-case scheme", "VLESS://ID@Host", "vless://ID@Host", "ID", "", "Host", std::nullopt},
    {"empty host", "vless://", "vless://", "", "", "", std::nullopt},
    {"empty host before a path", "sc:///x", "sc:///x", "", "", "", std::nullopt},
    {"no authority", "vless:/..//x", "vless:/.//x", "", "", std::nullopt, std::nullopt},
};

TEST(Url, ParsesConnectionUris) {
  for (const auto& c : kParseCases) {
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.name << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.name;
    EXPECT_EQ(url->username, c.username) << c.name;
    EXPECT_EQ(url->password, c.password) << c.name;
    EXPECT_EQ(url->host, c.host) << c.name;
    EXPECT_EQ(url->port, c.port) << c.name;
  }
}

TEST(Url, SplitsATypicalShareLinkIntoParts) {
  const auto url = parse_url(
      "vless://b831381d-6324-4d53-ad4f-8cda48b30811@[::1]:443/a/./b/../%2E%2e/c"
      "?security=reality&sni=x#My Server");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme, "vless");
  EXPECT_FALSE(url->has_opaque_path);
  EXPECT_EQ(url->path, (std::vector<std::string>{"c"}));
  EXPECT_EQ(url->pathname(), "/c");
  EXPECT_EQ(url->query, "security=reality&sni=x");
  EXPECT_EQ(url->fragment, "My%20Server");
}

TEST(Url, KeepsEmptyApartFromAbsent) {
  const auto bare = parse_url("vless://h");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->query, std::nullopt);
  EXPECT_EQ(bare->fragment, std::nullopt);
  EXPECT_TRUE(bare->path.empty());

  const auto empty = parse_url("vless://h/?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");
  EXPECT_EQ(empty->path, (std::vector<std::string>{""}));
  EXPECT_EQ(empty->href(), "vless://h/?#");
}

TEST(Url, OpaquePathKeepsASpaceBeforeQueryEscaped) {
  const auto url = parse_url("vless:id@host a ?q#f");
  ASSERT_TRUE(url) << url.error();
  EXPECT_TRUE(url->has_opaque_path);
  EXPECT_EQ(url->host, std::nullopt);
  EXPECT_EQ(url->opaque_path, "id@host a%20");
  EXPECT_EQ(url->href(), "vless:id@host a%20?q#f");
}

struct ErrorCase {
  std::string input;
  std::string_view error;
};

const ErrorCase kErrorCases[] = {
    {"vless://a@:1", kErrorEmptyHost},
    {"vless://a@/", kErrorEmptyHost},
    {"vless://a@", kErrorEmptyHost},
    {"vless://a@?sni=x", kErrorEmptyHost},
    {"vless://:443", kErrorEmptyHost},
    {"vless://h:65536", kErrorInvalidPort},
    {"vless://h:99999999999999999999", kErrorInvalidPort},
    {"vless://h:44a", kErrorInvalidPort},
    {"vless://h:-1", kErrorInvalidPort},
    {"vless://h:1:2", kErrorInvalidPort},
    {"vless://[::1", kErrorInvalidIpv6},
    {"vless://[::1]x", kErrorInvalidIpv6},
    {"vless://[]", kErrorInvalidIpv6},
    {"vless://[1::2::3]", kErrorInvalidIpv6},
    {"vless://[1:2:3:4:5:6:7:8:9]", kErrorInvalidIpv6},
    {"vless://[1:2:3:4:5:6:7]", kErrorInvalidIpv6},
    {"vless://[12345::]", kErrorInvalidIpv6},
    {"vless://[::1.2.3]", kErrorInvalidIpv6},
    {"vless://[::1.2.03.4]", kErrorInvalidIpv6},
    {"vless://[::1.2.3.256]", kErrorInvalidIpv6},
    {"vless://[1:2:3:4:5:6:7:1.2.3.4]", kErrorInvalidIpv6},
    {"vless://ho st", kErrorInvalidDomainCharacter},
    {"vless://a]b", kErrorInvalidDomainCharacter},
    {"vless://h\\x", kErrorInvalidDomainCharacter},
    {std::string("vless://h\0st", 12), kErrorInvalidDomainCharacter},
    {"https://h", kErrorUnsupportedSpecialScheme},
    {"FILE:///etc", kErrorUnsupportedSpecialScheme},
    {"//host/path", kErrorRelativeWithoutBase},
    {"1vless://h", kErrorRelativeWithoutBase},
    {"vless", kErrorRelativeWithoutBase},
    {" \t", kErrorRelativeWithoutBase},
};

TEST(Url, ReportsEachFailureWithItsText) {
  for (const auto& c : kErrorCases) {
    const auto url = parse_url(c.input);
    ASSERT_FALSE(url) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), c.error) << c.input;
  }
}

}  // namespace
}  // namespace kv::url
