// A blocking HTTP GET on the system's client: libcurl on Linux (linux/http_curl.cpp), WinHTTP on
// Windows (windows/http_winhttp.cpp), with the system's proxy settings, a connect timeout and a
// low-speed limit. The transport decides nothing about what may be fetched: it asks the caller
// about every address before it connects and about every redirect before it follows it, and
// hands it the body of a 2xx answer chunk by chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kv::platform {

// Where a transfer to an address goes, as one reader of the address sees it.
struct HttpAddress {
  std::string scheme;      // lower case
  std::string host;        // lower case; an IPv6 address in brackets
  std::uint16_t port = 0;  // the scheme's default when the address names none
  bool has_user_info = false;
};

// The client's own reading of the address, the one it connects by, where it has a parser to ask
// before it connects (libcurl's URL API); nothing where it reads the address only in the call
// that connects (WinHTTP). The error says why the parser refused the address.
std::optional<Result<HttpAddress>> http_client_reading(std::string_view url);

struct HttpGet {
  std::string url;
  std::string user_agent;
  std::string accept;  // the Accept header's value
  // Time to set up the connection (name lookup, TCP and TLS) before the transfer is given up.
  std::chrono::seconds connect_timeout{0};
  // A transfer that moves fewer than `low_speed_bytes` bytes per second for `low_speed_time` is
  // stopped.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  std::string connect_timeout_error;  // the error when no connection is set up in time
  std::string stalled_error;          // the error when the low-speed limit stops the transfer
};

// What the caller decides while a transfer runs; an error from any of them ends the transfer
// with that error.
struct HttpGetRules {
  // Asked before each connection, the first and each redirect's, with the address and the
  // client's own reading of it (as http_client_reading; libcurl then connects by that very
  // reading). Answers where the address leads as the caller reads it: a client without a reading
  // of its own connects only when its reading at connect time has that scheme, host and port and
  // no user information.
  std::function<Result<HttpAddress>(std::string_view url,
                                    const std::optional<Result<HttpAddress>>& client_reading)>
      check_address;
  // Asked before a redirect is followed: the address that answered, the absolute address the
  // redirect leads to, and how many redirects were followed before it.
  std::function<Status(std::string_view from, std::string_view to, int followed)> check_redirect;
  // Receives each chunk of a 2xx answer's body with the length the answer declared, if any.
  std::function<Status(std::optional<std::uint64_t> content_length, std::string_view chunk)>
      take_chunk;
};

// The status of the last answer: a 2xx answer's body went to take_chunk; the body of any other
// answer is not read. The error is the client's text for a failed transfer (no connection,
// broken answer, an address it cannot use, ...), one of the request's limit texts, or a rule's.
Result<long> http_get(const HttpGet& request, const HttpGetRules& rules);

// A Content-Length value that is a plain decimal number (white space around allowed).
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace kv::platform
