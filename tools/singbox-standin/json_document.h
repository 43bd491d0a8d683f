// The configuration document as sing-box reads it: comments allowed, syntax errors worded like
// Go's encoding/json, every member kept in document order (repeated keys included), and number
// literals kept as written so range errors can quote them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace standin {

struct Member;

struct Node {
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Node() = default;
  explicit Node(Kind k);

  Kind kind = Kind::Null;
  bool boolean = false;
  // Objects and arrays parsed from text: where they start and close, and whether a comma came
  // right before the close. Values made by the checker itself leave them zero.
  std::size_t offset = 0;
  std::size_t close = 0;
  bool trailing_comma = false;
  std::string text;  // string value, or the number literal as written
  std::vector<Node> items;
  std::vector<Member> members;

  bool is(Kind k) const { return kind == k; }
};

struct Member {
  std::string key;
  Node value;
};

// Defined once Member is complete: the constructor's clean-up destroys `members`.
inline Node::Node(Kind k) : kind(k) {}

// Parses a whole document; a comma before a closing bracket or brace is allowed, as in sing's
// copy of encoding/json. Errors read like Go's: "invalid character 'x' looking for beginning
// of value: row 1, column 5", "unexpected EOF", "EOF". Text after the first complete value is
// ignored, as a Go json.Decoder does.
kv::Result<Node> parse_document(std::string_view text);

// "row R, column C" of a byte offset, as sing-box words where a syntax error is.
std::string row_and_column(std::string_view text, std::size_t offset);

// An object or array holding nothing but empty objects and arrays (an empty one included).
bool is_empty_value(const Node& node);

// The value as sing's badjson hands it on to the strict decoder of a typed object (inbound,
// outbound, DNS server, transport, rule, rule action) and of `dns`: at every depth, members
// whose value is empty (is_empty_value) are dropped, an empty array inside an array becomes
// null, a key repeated with the same spelling keeps its first place and its last value, and
// numbers went through float64.
Node reencoded(const Node& node);

// The object without the members named exactly (case included) as in `keys`.
Node without_keys(const Node& object, std::initializer_list<std::string_view> keys);

// The word Go's "cannot unmarshal X into ..." uses for a JSON value of this kind.
std::string_view go_kind_name(const Node& node);

// The value written compactly the way encoding/json writes it (HTML characters escaped), as an
// option's own decoder sees the raw bytes of what badjson hands on.
std::string go_json_text(const Node& node);

bool equal_fold(std::string_view a, std::string_view b);

// The member Go's decoder would leave in effect: names match case-insensitively, a later member
// wins, and null leaves the earlier value alone. Null when absent.
const Node* find(const Node& object, std::string_view key);

// Convenience readers over find(); they assume the document already passed the decode checks.
std::string get_string(const Node& object, std::string_view key);
bool get_bool(const Node& object, std::string_view key);
// A one-value-or-array member as a list of strings (a null item is an empty string).
std::vector<std::string> get_strings(const Node& object, std::string_view key);

}  // namespace standin
