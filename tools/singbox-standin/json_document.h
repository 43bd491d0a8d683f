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

// Parses a whole document. Errors read like Go's: "invalid character 'x' looking for beginning
// of value: row 1, column 5", "unexpected EOF", "EOF". Text after the first complete value is
// ignored, as a Go json.Decoder does.
kv::Result<Node> parse_document(std::string_view text);

// An object or array holding nothing but empty objects and arrays (an empty one included).
bool is_empty_value(const Node& node);

// The value as sing's badjson hands it on to the strict decoder of a typed object (inbound,
// outbound, DNS server, transport, rule, rule action) and of `dns`: at every depth, members
// whose value is empty (is_empty_value) are dropped, a key repeated with the same spelling
// keeps its first place and its last value, and numbers went through float64.
Node reencoded(const Node& node);

// The object without the members named exactly (case included) as in `keys`.
Node without_keys(const Node& object, std::initializer_list<std::string_view> keys);

// The word Go's "cannot unmarshal X into ..." uses for a JSON value of this kind.
std::string_view go_kind_name(const Node& node);

bool equal_fold(std::string_view a, std::string_view b);

// The member Go's decoder would leave in effect: names match case-insensitively, a later member
// wins, and null leaves the earlier value alone. Null when absent.
const Node* find(const Node& object, std::string_view key);

// Convenience readers over find(); they assume the document already passed the decode checks.
std::string get_string(const Node& object, std::string_view key);
bool get_bool(const Node& object, std::string_view key);
// A one-value-or-array member as a list of strings.
std::vector<std::string> get_strings(const Node& object, std::string_view key);

}  // namespace standin
