/*
 * Judges update addresses and redirects against the updater's transfer rule, and words the texts
 * for transfers that the limits give up. read_transfer_address splits a URL into scheme,
 * lowercased host, port and a user-information flag. check_transfer_address requires that reading
 * and the HTTP client's reading to succeed and to agree on scheme and port. It accepts https, and
 * accepts http only when both readings name a loopback host. check_transfer_url,
 * judge_transfer_address and check_redirect all lead into check_transfer_address; they differ in
 * where the client's reading comes from.
 */
#include "updater/transfer_rules.h"

#include <charconv>

#include "util/ascii.h"

namespace kv::updater {
namespace {

constexpr std::string_view kHttpsOnlyText =
    "the update address must use https (plain http only to this computer): ";
constexpr std::string_view kUnusualHttpsText =
    "the update address must not hold a user name, a backslash, a space or a control "
    "character: ";

// Bytes on which URL parsers disagree: one drops tabs and line breaks, another ends the host at
// a backslash, a third takes what stands before it as a user name.
bool has_unusual_bytes(std::string_view url) {
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    // Space is 0x20, so every byte up to and including it counts, as do DEL and backslash; bytes
    // above 0x7F pass.
    if (byte <= 0x20 || byte == 0x7F || c == '\\') return true;
  }
  return false;
}

bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    while (digits < host.size() && ascii::is_digit(host[digits])) {
      value = value * 10 + (host[digits] - '0');
      if (++digits > 3) return false;
    }
    if (digits == 0 || value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    host.remove_prefix(digits);
    if (host.empty()) return parts == 4;
    if (host.front() != '.' || parts == 4) return false;
    host.remove_prefix(1);
  }
}

// Exact spellings only: "127.1", "localhost." or "[0::1]" may mean this computer too, but a
// host that is spelt unusually is one that two parsers might read differently.
bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "[::1]" || is_loopback_ipv4(host);
}

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

// The client's reading, or this program's where the client reads the address only as it
// connects.
Result<TransferAddress> client_or_own_reading(
    std::string_view url, const std::optional<Result<TransferAddress>>& client) {
  return client ? *client : read_transfer_address(url);
}

// Both readings agree on where the transfer goes, and neither finds user information.
bool readings_agree(const TransferAddress& own, const TransferAddress& client) {
  return !own.has_user_info && !client.has_user_info && own.scheme == client.scheme &&
         own.port == client.port;
}

}  // namespace

Result<TransferAddress> read_transfer_address(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos || separator == 0) return fail("no scheme");
  TransferAddress address;
  address.scheme = ascii::to_lower(url.substr(0, separator));
  std::string_view authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    address.has_user_info = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host keeps its brackets, so "[::1]" matches the loopback spelling. Whatever
  // follows "]" is taken as the port, and "[::1]x" fails there.
  if (host.starts_with("[")) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return fail("an IPv6 address without its \"]\"");
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (host.empty()) return fail("no host");
  address.host = ascii::to_lower(host);
  address.port = default_port(address.scheme);
  // A lone ":" keeps the scheme's default port. Otherwise the port must be ":" plus one to five
  // digits: ":8443" gives 8443, and ":65536" fails the range check.
  if (port.empty() || port == ":") return address;
  if (port.front() != ':' || port.size() > 6) return fail("an invalid port");
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data() + 1, port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return fail("an invalid port");
  }
  address.port = static_cast<std::uint16_t>(value);
  return address;
}

Result<TransferAddress> client_transfer_address(std::string_view url) {
  return client_or_own_reading(url, platform::http_client_reading(url));
}

Status check_transfer_url(std::string_view url) {
  return check_transfer_address(url, client_transfer_address(url));
}

Status check_transfer_address(std::string_view url, const Result<TransferAddress>& client) {
  const auto own = read_transfer_address(url);
  // plain needs both readings to succeed, to have the same scheme and port, and to have no user
  // information in either one.
  const bool plain = !has_unusual_bytes(url) && own && client && readings_agree(*own, *client);
  if (own && own->scheme == "https") {
    if (plain) return {};
    return fail(std::string(kUnusualHttpsText) + std::string(url));
  }
  // Also reached when this program's reading failed; plain is then false, so own is never
  // dereferenced. The client's host is lowercased before the exact-spelling test, so "LOCALHOST"
  // matches.
  if (plain && own->scheme == "http" && is_loopback_host(own->host) &&
      is_loopback_host(ascii::to_lower(client->host))) {
    return {};
  }
  return fail(std::string(kHttpsOnlyText) + std::string(url));
}

Result<TransferAddress> judge_transfer_address(
    std::string_view url, const std::optional<Result<TransferAddress>>& client) {
  // The check uses the client's reading when one is given, but the answer is always this program's
  // reading, read again after the check passed.
  if (Status allowed = check_transfer_address(url, client_or_own_reading(url, client)); !allowed) {
    return fail(allowed.error());
  }
  return read_transfer_address(url);
}

Status check_redirect(std::string_view from, std::string_view to) {
  const auto source = read_transfer_address(from);
  const auto target = read_transfer_address(to);
  // Tested on its own so that the refusal names the downgrade. When the source cannot be read this
  // step is skipped, and the target still faces the full check below.
  if (source && source->scheme == "https" && target && target->scheme != "https") {
    return fail("a redirect from https to " + target->scheme + " was refused: " + std::string(to));
  }
  if (auto allowed = check_transfer_url(to); !allowed) {
    return fail("a redirect was refused: " + allowed.error());
  }
  return {};
}

std::string connect_timeout_text(const TransferLimits& limits) {
  return "no connection to the update server within " +
         std::to_string(limits.connect_timeout.count()) + " s";
}

std::string stalled_text(const TransferLimits& limits) {
  return "the update server stopped sending: under " + std::to_string(limits.low_speed_bytes) +
         " byte/s for " + std::to_string(limits.low_speed_time.count()) + " s";
}

std::string too_many_redirects_text(int followed) {
  return "Maximum (" + std::to_string(followed) + ") redirects followed";
}

}  // namespace kv::updater
