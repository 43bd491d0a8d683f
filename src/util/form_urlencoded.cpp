#include "util/form_urlencoded.h"

#include "util/percent_decode.h"
#include "util/utf8.h"

namespace kv::url {
namespace {

std::string decode_component(std::string_view text) {
  return utf8::to_valid_utf8(percent_decode(text, Plus::space));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view field = query.substr(start, end - start);
    start = end + 1;
    if (field.empty()) continue;
    const std::size_t equals = field.find('=');
    const std::string_view name = field.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view{} : field.substr(equals + 1);
    pairs.emplace_back(decode_component(name), decode_component(value));
  }
  return pairs;
}

std::map<std::string, std::string, std::less<>> query_map(std::string_view query) {
  std::map<std::string, std::string, std::less<>> map;
  for (auto& [name, value] : parse_form_urlencoded(query))
    map.insert_or_assign(std::move(name), std::move(value));
  return map;
}

}  // namespace kv::url
