// What every HTTP transfer of the updater must respect, whatever client carries it out: which
// addresses may be fetched, which redirects may be followed, and when a silent connection is
// given up. The HTTP clients (libcurl here, WinHTTP on Windows) ask these functions, so both
// refuse the same things with the same texts.
#pragma once

#include <chrono>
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

// Only https, or plain http to a loopback address (127.0.0.0/8, "localhost", [::1]), which a
// local release server uses; the error names the address.
Status check_transfer_url(std::string_view url);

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
