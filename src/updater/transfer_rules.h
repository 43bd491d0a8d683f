// What every HTTP transfer of the updater must respect, whatever client carries it out: which
// addresses may be fetched, which redirects may be followed, and when a silent connection is
// given up. The HTTP clients (libcurl here, WinHTTP on Windows) ask these functions, so both
// refuse the same things with the same texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kv::updater {

struct TransferLimits {
  // Time to set up the connection (name lookup, TCP and TLS) before the transfer is given up.
  std::chrono::seconds connect_timeout{30};
  // A transfer that moves fewer than `low_speed_bytes` bytes per second for `low_speed_time` is
  // stopped: a server that stops sending never keeps an update waiting for good.
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{30};
};

// Where a transfer to an address goes, as one URL parser reads the address.
struct TransferAddress {
  std::string scheme;      // lower case
  std::string host;        // lower case; an IPv6 address in brackets
  std::uint16_t port = 0;  // the scheme's default when the address names none
  bool has_user_info = false;
};

// This program's own strict reading: "scheme://authority" with the authority ending at the first
// "/", "?" or "#"; a port of at most five digits. The error says what could not be read.
Result<TransferAddress> read_transfer_address(std::string_view url);

// The HTTP client's own reading of the address, the one it connects by: libcurl's URL parser
// (http.cpp); on Windows this program's reading, which the WinHTTP client compares with what
// WinHTTP makes of the address before it connects (http_winhttp.cpp).
Result<TransferAddress> client_transfer_address(std::string_view url);

// Only https, or plain http to a loopback address (127.0.0.0/8 as four decimal numbers,
// "localhost", [::1]), which a local release server uses; the error names the address. Refused
// anywhere in the address, whatever the scheme: white space, control characters and backslashes;
// in its authority: user information (any "@"). Parsers disagree on such spellings, and a client
// could connect elsewhere than the rule judged. The address is judged both by this program's
// reading and by the client's, and both must agree.
Status check_transfer_url(std::string_view url);

// The same, with the client's reading already made: the client then connects by exactly the
// reading that was judged.
Status check_transfer_address(std::string_view url, const Result<TransferAddress>& client);

// A redirect may lead only to an address that check_transfer_url accepts, and never from https
// down to plain http.
Status check_redirect(std::string_view from, std::string_view to);

// The texts for a transfer given up by the limits.
std::string connect_timeout_text(const TransferLimits& limits);
std::string stalled_text(const TransferLimits& limits);
std::string too_many_redirects_text(int followed);

// How many redirects a transfer follows before it is given up.
inline constexpr int kMaxRedirects = 10;

}  // namespace kv::updater
