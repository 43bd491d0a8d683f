/*
 * Splits a development-server address into scheme, host, port and path, reading the port with a
 * strict decimal parser that refuses signs, trailing text and leading zeros.
 */
#include "host/app_context.h"

#include <charconv>
#include <system_error>

namespace kv::host {
namespace {

Result<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Example: "8080" gives 8080; "08", "8080x" and "" all fail; a lone "0" passes here and is
  // refused by the caller's port check.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      (text.size() > 1 && text.front() == '0')) {
    return fail("invalid number \"" + std::string(text) + "\"");
  }
  return value;
}

}  // namespace

Result<ServerUrl> parse_server_url(std::string_view text) {
  ServerUrl url;
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return fail("URL without scheme: " + std::string(text));
  }
  url.scheme = text.substr(0, scheme_end);
  std::string_view rest = text.substr(scheme_end + 3);
  const std::size_t path_start = rest.find('/');
  const std::string_view authority = rest.substr(0, path_start);
  url.path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  // The last colon splits host from port, so "[::1]:8080" keeps "[::1]" as the host.
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return fail("URL without host and port: " + std::string(text));
  }
  url.host = authority.substr(0, colon);
  const Result<std::uint64_t> port = parse_number(authority.substr(colon + 1));
  if (!port || *port == 0 || *port > 65535)
    return fail("invalid port in URL: " + std::string(text));
  url.port = static_cast<std::uint16_t>(*port);
  return url;
}

}  // namespace kv::host
