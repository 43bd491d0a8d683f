#include "util/external_link.h"

#include <optional>
#include <string>

#include "util/ascii.h"

namespace kv {
namespace {

// The scheme of a link in lower case, when it has one ("https" of "HTTPS://x").
std::optional<std::string> uri_scheme(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = uri.substr(0, colon);
  if (!ascii::is_alpha(scheme.front())) return std::nullopt;
  for (char c : scheme) {
    if (!ascii::is_alnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return ascii::to_lower(scheme);
}

}  // namespace

bool is_external_link(std::string_view uri) {
  auto scheme = uri_scheme(uri);
  if (!scheme) return false;
  if (*scheme == "http" || *scheme == "https") {
    return uri.substr(scheme->size()).starts_with("://") && uri.size() > scheme->size() + 3;
  }
  return (*scheme == "mailto" || *scheme == "tel") && uri.size() > scheme->size() + 1;
}

}  // namespace kv
