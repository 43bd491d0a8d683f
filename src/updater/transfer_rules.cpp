#include "updater/transfer_rules.h"

#include <cctype>
#include <optional>

namespace kv::updater {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Address {
  std::string scheme;
  std::string authority;  // as written, user information included
};

std::optional<Address> split_address(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#\\"));
  return Address{lower(url.substr(0, colon)), lower(rest)};
}

bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    while (digits < host.size() && std::isdigit(static_cast<unsigned char>(host[digits])) != 0) {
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

// The authority of a plain-http address must be a loopback host and an optional port, nothing
// else: user information or unusual spellings could make a client connect elsewhere.
bool is_loopback_authority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with("[")) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (host != "[::1]") return false;
  } else {
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
    if (host != "localhost" && !is_loopback_ipv4(host)) return false;
  }
  if (port.empty()) return true;
  if (port.front() != ':' || port.size() > 6) return false;
  for (char c : port.substr(1)) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace

Status check_transfer_url(std::string_view url) {
  const auto address = split_address(url);
  if (address && address->scheme == "https") return {};
  if (address && address->scheme == "http" && is_loopback_authority(address->authority)) return {};
  return fail("the update address must use https (plain http only to this computer): " +
              std::string(url));
}

Status check_redirect(std::string_view from, std::string_view to) {
  const auto source = split_address(from);
  const auto target = split_address(to);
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
