// What every HTTP transfer of the updater must respect, whatever client carries it out: which
// addresses may be fetched, which redirects may be followed, and when a silent connection is
// given up. The platform's HTTP transport (libcurl on Linux, WinHTTP on Windows) asks these
// functions as it runs, so both clients refuse the same things with the same texts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_transport.h"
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
using TransferAddress = platform::HttpAddress;

// This program's own strict reading: "scheme://authority" with the authority ending at the first
// "/", "?" or "#"; a port of at most five digits. The error says what could not be read.
Result<TransferAddress> read_transfer_address(std::string_view url);

// The HTTP client's own reading of the address, the one it connects by: libcurl's URL parser;
// where the client has no parser to ask beforehand (WinHTTP), this program's reading, which that
// client compares with its own before it connects (platform::http_client_reading).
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

// The transport's question before it connects (platform::HttpGetRules::check_address): the
// address judged with the client's reading, or with this program's where the client has none;
// the answer is this program's reading, which such a client must agree with.
Result<TransferAddress> judge_transfer_address(
    std::string_view url, const std::optional<Result<TransferAddress>>& client);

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
