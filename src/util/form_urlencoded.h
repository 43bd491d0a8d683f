// Decoding of application/x-www-form-urlencoded text, such as the query of a connection URI
// ("security=reality&sni=example.com&fp=chrome").
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::url {

// Name/value pairs in their order of appearance, "+" read as a space and %XX escapes decoded. A
// "%" without two hex digits after it is kept as is; bytes that do not form UTF-8 become U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// The same pairs by name; when a name repeats, its last value wins.
std::map<std::string, std::string, std::less<>> query_map(std::string_view query);

}  // namespace kv::url
