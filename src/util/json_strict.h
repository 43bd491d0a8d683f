// A JSON reader that keeps what the default parser hides: a byte-order mark is an error, and
// repeated object keys are reported (by their JSON pointer) instead of silently keeping the last.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kv::json {

struct StrictDocument {
  // The parsed value; where a key repeats, the last value is kept.
  nlohmann::ordered_json value;
  // JSON pointers of every repeated key, e.g. "/split_tunnel_mode" or "/a/b".
  std::vector<std::string> repeated_keys;

  // Whether a repeated key sits at `pointer` itself or anywhere inside it.
  bool has_repeat_at_or_below(std::string_view pointer) const;
};

// How deep arrays and objects may nest in any JSON this program reads from outside. Our documents
// are a few levels deep; the limit keeps hostile input cheap to reject and keeps every recursive
// walk (copy, dump, comparison) far from the end of the stack.
inline constexpr std::size_t kMaxDepth = 128;

// Reads exactly one JSON value: white space (space, tab, LF, CR) may surround it, nothing else.
// Arrays and objects may nest at most 128 levels deep.
Result<StrictDocument> parse_strict(std::string_view text);

// Checks that arrays and objects in `text` nest at most kMaxDepth levels deep, without parsing
// it: "invalid JSON: nesting deeper than 128 levels". Exact for valid JSON; other text fails
// later in the reader anyway.
Status check_depth(std::string_view text);

// The library's readers behind the same depth check; an error is the reader's own text or the
// depth text.
Result<nlohmann::json> parse_bounded(std::string_view text);
Result<nlohmann::ordered_json> parse_bounded_ordered(std::string_view text);

// The JSON pointer of `key` inside the object at `parent` ("" is the root).
std::string child_pointer(std::string_view parent, std::string_view key);

// Serialises without ever throwing: invalid UTF-8 in a string becomes U+FFFD.
std::string dump_pretty(const nlohmann::json& value);
std::string dump_pretty(const nlohmann::ordered_json& value);
std::string dump_compact(const nlohmann::ordered_json& value);

}  // namespace kv::json
