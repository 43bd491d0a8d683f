// URL parsing for the connection URIs the client imports ("vless://uuid@host:port?...#name").
//
// parse_url follows the WHATWG URL Standard's basic URL parser without a base URL, restricted to
// non-special schemes: a URI gives the same components here as in a browser's `new URL(...)`.
// Special schemes (http, https, ws, wss, ftp, file) are refused; nothing in the client needs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kv::url {

// Error texts of parse_url, for callers that react to one of them.
inline constexpr std::string_view kErrorUnsupportedSpecialScheme = "unsupported special scheme";
inline constexpr std::string_view kErrorRelativeWithoutBase = "relative URL without a base";
inline constexpr std::string_view kErrorEmptyHost = "empty host";
inline constexpr std::string_view kErrorInvalidPort = "invalid port number";
inline constexpr std::string_view kErrorInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kErrorInvalidDomainCharacter = "invalid domain character";

struct Url {
  std::string scheme;    // lower case, without the ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  // Serialized host: an opaque host percent-encoded, or "[" canonical IPv6 "]". Present but empty
  // for "sc://" and "sc:///x"; absent when the URI has no "//" authority at all.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  // "sc:text" has an opaque path ("text"); otherwise `path` holds the "/"-separated segments.
  bool has_opaque_path = false;
  std::string opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query;     // percent-encoded, without the "?"
  std::optional<std::string> fragment;  // percent-encoded, without the "#"

  std::string href() const;
  std::string pathname() const;
};

// Parses an absolute URI with a non-special scheme. Input bytes that are not UTF-8 are read as
// U+FFFD. Errors are one of the kError* texts above.
kv::Result<Url> parse_url(std::string_view input);

}  // namespace kv::url
