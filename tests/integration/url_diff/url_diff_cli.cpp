// Prints what kv::url makes of each URI, in the format of tools/url-diff/whatwg-url-lines.js.
// stdin: one JSON string per line. stdout: one JSON object per line.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "util/form_urlencoded.h"
#include "util/url.h"

namespace {

nlohmann::ordered_json describe(const std::string& input) {
  const auto url = kv::url::parse_url(input);
  if (!url) return {{"failure", true}};
  const auto prefixed = [](char prefix, const std::optional<std::string>& part) {
    return part && !part->empty() ? prefix + *part : std::string();
  };
  nlohmann::ordered_json params = nlohmann::ordered_json::array();
  for (const auto& [name, value] : kv::url::parse_form_urlencoded(url->query.value_or(""))) {
    params.push_back({name, value});
  }
  return {
      {"href", url->href()},
      {"username", url->username},
      {"password", url->password},
      {"host", url->host.value_or("")},
      {"port", url->port ? std::to_string(*url->port) : std::string()},
      {"search", prefixed('?', url->query)},
      {"hash", prefixed('#', url->fragment)},
      {"params", params},
  };
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto input = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!input.is_string()) {
      std::cerr << "not a JSON string: " << line << '\n';
      return 2;
    }
    std::cout << describe(input.get<std::string>())
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
              << '\n';
  }
  return 0;
}
