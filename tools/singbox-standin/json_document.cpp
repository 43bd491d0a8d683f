/*
 * Parses a configuration text that may hold comments into a Node tree, and offers helpers that
 * read, compare and write that tree. parse_document blanks the comments, then runs GoScanner to
 * find where the first value ends and to word any syntax error as Go does. It then blanks the
 * trailing commas the scanner collected and feeds the cut text to nlohmann's SAX parser. The
 * scanner must run first: TreeBuilder takes the scanner's number literals and container offsets in
 * the order both walk the text. reencoded imitates a decode and re-encode, go_json_text writes a
 * tree the way encoding/json does, and find and the get_ helpers look up members without regard to
 * ASCII case.
 */
#include "json_document.h"

#include <algorithm>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>

#include "go_text.h"

namespace standin {
namespace {

// Blanks out //, # and /* */ comments outside strings. Newlines stay, so rows and columns in
// syntax errors still point into the file as written.
std::string strip_comments(std::string_view text) {
  // Comments become spaces of the same length, so every byte offset the scanner reports is also an
  // offset into the raw text.
  std::string out(text);
  enum class In { Content, String, Escape, Line, Block } state = In::Content;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    switch (state) {
      case In::Content:
        // Only a double quote opens a string, so comment markers inside strings are left alone.
        if (c == '"') {
          state = In::String;
        } else if (c == '#') {
          state = In::Line;
          out[i] = ' ';
        } else if (c == '/' && i + 1 < out.size() && (out[i + 1] == '/' || out[i + 1] == '*')) {
          state = out[i + 1] == '/' ? In::Line : In::Block;
          out[i] = ' ';
          out[++i] = ' ';
        }
        break;
      case In::String:
        // The escape state makes sure that \" does not end the string.
        if (c == '\\') state = In::Escape;
        if (c == '"') state = In::Content;
        break;
      case In::Escape:
        state = In::String;
        break;
      case In::Line:
        // The newline itself is kept, so row counts in errors stay right.
        if (c == '\n') {
          state = In::Content;
        } else {
          out[i] = ' ';
        }
        break;
      case In::Block:
        if (c == '*' && i + 1 < out.size() && out[i + 1] == '/') {
          out[i] = ' ';
          out[++i] = ' ';
          state = In::Content;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        break;
    }
  }
  return out;
}

// encoding/json's scanner as sing's copy of it has it, driven the way json.Decoder drives it: it
// finds where the first value ends, collects number literals as written, and words errors the
// way Go does. Like sing's copy it takes a comma before a closing bracket or brace ([1,] and
// {"a": 1,}); those commas are collected so that the tree builder can skip them.
class GoScanner {
 public:
  struct Error {
    std::string text;
    std::size_t offset = 0;  // bytes read when the error showed, 0 for EOF errors
  };

  // Only a view is kept, so the text must outlive the scanner; parse_document's local string does.
  explicit GoScanner(std::string_view text) : text_(text) {}

  // Index just past the first value, or the error.
  std::expected<std::size_t, Error> scan() {
    // An End result comes when a scalar is finished by the byte after it, so i (that byte) is the
    // end. EndComposite with an empty stack is the outermost closing bracket, so the end is i + 1.
    // Bytes after the first value are never examined.
    for (std::size_t i = 0; i < text_.size(); ++i) {
      switch (step(static_cast<unsigned char>(text_[i]), i)) {
        case Op::End:
          return i;
        case Op::EndComposite:
          if (stack_.empty()) return i + 1;
          break;
        case Op::Error:
          return std::unexpected(Error{error_, i + 1});
        case Op::Continue:
          break;
      }
    }
    // A top-level scalar that runs to the end of the text (such as "12" or "true") only ends once
    // a byte follows it. A space is fed for that: for "12", step(' ', 2) collects "12" and returns
    // End, so the end is 2.
    if (step(' ', text_.size()) == Op::End) return text_.size();
    // Offset 0 tells parse_document to add no row and column to these EOF errors.
    const bool blank = std::all_of(text_.begin(), text_.end(), [](char c) { return is_space(c); });
    return std::unexpected(Error{blank ? "EOF" : "unexpected EOF", 0});
  }

  // Where each object and array starts and ends, in the order they open.
  struct Container {
    std::size_t start = 0;
    // Index of the closing bracket or brace.
    std::size_t close = 0;
    bool trailing_comma = false;
  };

  // These move the vectors out, so each is called once, after scan.
  std::vector<std::string> take_numbers() { return std::move(numbers_); }
  std::vector<Container> take_containers() { return std::move(containers_); }
  // Byte indexes of commas that come directly before a closing bracket or brace.
  const std::vector<std::size_t>& trailing_commas() const { return trailing_commas_; }

 private:
  // End means the top-level value is complete and the current byte is not part of it; EndComposite
  // means a container just closed.
  enum class Op { Continue, EndComposite, End, Error };
  enum class State {
    BeginValueOrEmpty,
    BeginValue,
    BeginStringOrEmpty,
    BeginString,
    EndValue,
    EndTop,
    InString,
    InStringEsc,
    InStringEscU,
    Neg,
    One,
    Zero,
    Dot,
    Dot0,
    E,
    ESign,
    E0,
    Literal,
  };
  // What the innermost open container expects next; stack_ holds one entry per open container.
  enum class Parse { ObjectKey, ObjectValue, ArrayValue };

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

  // For example, a leading 'x' gives "invalid character 'x' looking for beginning of value".
  Op error(unsigned char c, std::string_view context) {
    error_ = "invalid character " + go_quote_char(c) + " " + std::string(context);
    return Op::Error;
  }

  // Any byte other than whitespace means a value follows, so the pending comma was not a trailing
  // one and is dropped.
  Op begin_value(unsigned char c, std::size_t i) {
    if (is_space(static_cast<char>(c))) return Op::Continue;
    comma_.reset();
    switch (c) {
      case '{':
        open(i);
        stack_.push_back(Parse::ObjectKey);
        state_ = State::BeginStringOrEmpty;
        return Op::Continue;
      case '[':
        open(i);
        stack_.push_back(Parse::ArrayValue);
        state_ = State::BeginValueOrEmpty;
        return Op::Continue;
      case '"':
        state_ = State::InString;
        return Op::Continue;
      case '-':
        // The literal's first byte is recorded so that end_number can cut the number out exactly
        // as written.
        number_start_ = i;
        state_ = State::Neg;
        return Op::Continue;
      case '0':
        number_start_ = i;
        state_ = State::Zero;
        return Op::Continue;
      case 't':
        // The first letter is consumed here, which is why literal_pos_ starts at 1.
        return begin_literal("true");
      case 'f':
        return begin_literal("false");
      case 'n':
        return begin_literal("null");
      default:
        break;
    }
    // A leading 0 goes to Zero, which takes no more digits. So "[01]" fails at the 1 with "invalid
    // character '1' after array element".
    if (c >= '1' && c <= '9') {
      number_start_ = i;
      state_ = State::One;
      return Op::Continue;
    }
    return error(c, "looking for beginning of value");
  }

  Op begin_literal(std::string_view word) {
    literal_ = word;
    literal_pos_ = 1;
    state_ = State::Literal;
    return Op::Continue;
  }

  Op begin_string(unsigned char c) {
    if (is_space(static_cast<char>(c))) return Op::Continue;
    comma_.reset();
    if (c == '"') {
      state_ = State::InString;
      return Op::Continue;
    }
    return error(c, "looking for beginning of object key string");
  }

  // c is the byte after the literal and belongs to what follows it; for "[1.5]", "1.5" is kept and
  // ']' then closes the array.
  Op end_number(unsigned char c, std::size_t i) {
    numbers_.emplace_back(text_.substr(number_start_, i - number_start_));
    return end_value(c, i);
  }

  // A closing bracket right after "[" or ",": the comma, if any, was a trailing one.
  Op close_empty(unsigned char c, std::size_t i) {
    const bool trailing = comma_.has_value();
    if (comma_) trailing_commas_.push_back(*comma_);
    comma_.reset();
    return end_value(c, i, trailing);
  }

  // open_ remembers which entry of containers_ is still open, so pop can fill in its closing
  // index.
  void open(std::size_t i) {
    containers_.push_back({i, 0, false});
    open_.push_back(containers_.size() - 1);
  }

  // With an empty stack the value was top-level: it ends here, and c is left unread.
  Op end_value(unsigned char c, std::size_t i, bool trailing_comma = false) {
    if (stack_.empty()) {
      state_ = State::EndTop;
      return Op::End;
    }
    if (is_space(static_cast<char>(c))) {
      state_ = State::EndValue;
      return Op::Continue;
    }
    switch (stack_.back()) {
      case Parse::ObjectKey:
        if (c == ':') {
          // The colon turns key mode into value mode; any other byte is an error.
          stack_.back() = Parse::ObjectValue;
          state_ = State::BeginValue;
          return Op::Continue;
        }
        return error(c, "after object key");
      case Parse::ObjectValue:
        if (c == ',') {
          // After a comma the object expects a key again. The comma's index is kept in case a '}'
          // follows directly.
          stack_.back() = Parse::ObjectKey;
          state_ = State::BeginStringOrEmpty;
          comma_ = i;
          return Op::Continue;
        }
        if (c == '}') return pop(i, trailing_comma);
        return error(c, "after object key:value pair");
      case Parse::ArrayValue:
        if (c == ',') {
          state_ = State::BeginValueOrEmpty;
          comma_ = i;
          return Op::Continue;
        }
        if (c == ']') return pop(i, trailing_comma);
        return error(c, "after array element");
    }
    return Op::Continue;
  }

  // The innermost open container is the one closing. The state becomes EndTop once the outermost
  // one closes.
  Op pop(std::size_t i, bool trailing_comma) {
    containers_[open_.back()].close = i;
    containers_[open_.back()].trailing_comma = trailing_comma;
    open_.pop_back();
    stack_.pop_back();
    state_ = stack_.empty() ? State::EndTop : State::EndValue;
    return Op::EndComposite;
  }

  Op step(unsigned char c, std::size_t i) {
    switch (state_) {
      case State::BeginValueOrEmpty:
        // This state follows a '[' or ',', the only places where a ']' may close without a value
        // before it.
        if (is_space(static_cast<char>(c))) return Op::Continue;
        if (c == ']') return close_empty(c, i);
        return begin_value(c, i);
      case State::BeginValue:
        return begin_value(c, i);
      case State::BeginStringOrEmpty:
        if (is_space(static_cast<char>(c))) return Op::Continue;
        if (c == '}') {
          // An object that is empty, or has a trailing comma, is still in key mode here.
          stack_.back() = Parse::ObjectValue;
          return close_empty(c, i);
        }
        return begin_string(c);
      case State::BeginString:
        return begin_string(c);
      case State::EndValue:
        return end_value(c, i);
      case State::EndTop:
        return Op::End;
      case State::InString:
        if (c == '"') {
          state_ = State::EndValue;
        } else if (c == '\\') {
          state_ = State::InStringEsc;
        } else if (c < 0x20) {
          return error(c, "in string literal");
        }
        return Op::Continue;
      case State::InStringEsc:
        if (std::string_view("bfnrt\\/\"").find(static_cast<char>(c)) != std::string_view::npos) {
          state_ = State::InString;
          return Op::Continue;
        }
        if (c == 'u') {
          escape_digits_ = 0;
          state_ = State::InStringEscU;
          return Op::Continue;
        }
        return error(c, "in string escape code");
      case State::InStringEscU:
        if (is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
          if (++escape_digits_ == 4) state_ = State::InString;
          return Op::Continue;
        }
        return error(c, "in \\u hexadecimal character escape");
      case State::Neg:
        if (c == '0') {
          state_ = State::Zero;
          return Op::Continue;
        }
        if (c >= '1' && c <= '9') {
          state_ = State::One;
          return Op::Continue;
        }
        return error(c, "in numeric literal");
      // One keeps taking digits; any other byte is handled as in Zero.
      case State::One:
        if (is_digit(c)) return Op::Continue;
        [[fallthrough]];
      case State::Zero:
        if (c == '.') {
          state_ = State::Dot;
          return Op::Continue;
        }
        if (c == 'e' || c == 'E') {
          state_ = State::E;
          return Op::Continue;
        }
        // Any other byte ends the number, and the number is handed to end_value with that byte.
        return end_number(c, i);
      case State::Dot:
        if (is_digit(c)) {
          state_ = State::Dot0;
          return Op::Continue;
        }
        return error(c, "after decimal point in numeric literal");
      case State::Dot0:
        if (is_digit(c)) return Op::Continue;
        if (c == 'e' || c == 'E') {
          state_ = State::E;
          return Op::Continue;
        }
        return end_number(c, i);
      case State::E:
        // The exponent takes at most one sign, then needs a digit, so "[1e]" fails with "in
        // exponent of numeric literal".
        if (c == '+' || c == '-') {
          state_ = State::ESign;
          return Op::Continue;
        }
        [[fallthrough]];
      case State::ESign:
        if (is_digit(c)) {
          state_ = State::E0;
          return Op::Continue;
        }
        return error(c, "in exponent of numeric literal");
      case State::E0:
        if (is_digit(c)) return Op::Continue;
        return end_number(c, i);
      case State::Literal:
        // Each byte must be the next letter of the word. For "tru " the space gives "invalid
        // character ' ' in literal true (expecting 'e')".
        if (c == static_cast<unsigned char>(literal_[literal_pos_])) {
          if (++literal_pos_ == literal_.size()) state_ = State::EndValue;
          return Op::Continue;
        }
        return error(c, "in literal " + std::string(literal_) + " (expecting " +
                            go_quote_char(static_cast<unsigned char>(literal_[literal_pos_])) +
                            ")");
    }
    return Op::Continue;
  }

  std::string_view text_;
  State state_ = State::BeginValue;
  std::vector<Parse> stack_;
  std::string error_;
  std::size_t number_start_ = 0;
  int escape_digits_ = 0;
  std::string_view literal_;
  std::size_t literal_pos_ = 0;
  std::vector<std::string> numbers_;
  std::optional<std::size_t> comma_;  // the last comma, until a value or key follows it
  std::vector<std::size_t> trailing_commas_;
  std::vector<Container> containers_;
  std::vector<std::size_t> open_;  // indexes into containers_
};

// Builds the Node tree from nlohmann's SAX events, keeping repeated keys.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Both vectors come from the same text, in document order.
  TreeBuilder(std::vector<std::string> numbers, std::vector<GoScanner::Container> containers)
      : numbers_(std::move(numbers)), containers_(std::move(containers)) {}

  bool null() override { return add(Node{}) != nullptr; }
  bool boolean(bool value) override {
    Node node(Node::Kind::Bool);
    node.boolean = value;
    return add(std::move(node)) != nullptr;
  }
  // Integer events carry only a value, so the scanner's literal is used when there is one, and the
  // text stays as written.
  bool number_integer(number_integer_t value) override { return number(std::to_string(value)); }
  bool number_unsigned(number_unsigned_t value) override { return number(std::to_string(value)); }
  bool number_float(number_float_t, const string_t& literal) override { return number(literal); }
  bool string(string_t& value) override {
    Node node(Node::Kind::String);
    node.text = std::move(value);
    return add(std::move(node)) != nullptr;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    // The node is added to its parent first, and the pointer to that stored copy is pushed, so its
    // children land inside the tree.
    open_.push_back(add(placed(Node(Node::Kind::Object))));
    return true;
  }
  // The key waits until the next value's add takes it; repeated keys become separate members.
  bool key(string_t& name) override {
    key_ = std::move(name);
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    open_.push_back(add(placed(Node(Node::Kind::Array))));
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  // Returning false makes sax_parse return false; parse_document then reports nlohmann's message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  Node take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // The nth number event takes the nth literal the scanner collected, since both walk the same
  // text in order.
  bool number(std::string fallback) {
    Node node(Node::Kind::Number);
    node.text = next_number_ < numbers_.size() ? numbers_[next_number_] : std::move(fallback);
    ++next_number_;
    return add(std::move(node)) != nullptr;
  }

  // Containers open in the same order in the scanner and here.
  Node placed(Node node) {
    if (next_container_ < containers_.size()) {
      const auto& container = containers_[next_container_];
      node.offset = container.start;
      node.close = container.close;
      node.trailing_comma = container.trailing_comma;
    }
    ++next_container_;
    return node;
  }

  // Pointers in open_ stay valid: only the innermost open container ever grows.
  Node* add(Node node) {
    // A value with no container open is the top-level value.
    if (open_.empty()) {
      root_ = std::move(node);
      return &root_;
    }
    Node& parent = *open_.back();
    if (parent.is(Node::Kind::Array)) {
      parent.items.push_back(std::move(node));
      return &parent.items.back();
    }
    // Members keep the order in which they were written.
    parent.members.push_back(Member{std::move(key_), std::move(node)});
    return &parent.members.back().value;
  }

  std::vector<std::string> numbers_;
  std::size_t next_number_ = 0;
  std::vector<GoScanner::Container> containers_;
  std::size_t next_container_ = 0;
  Node root_;
  std::vector<Node*> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

// offset counts the bad byte, so for "{\n x" with the error at 'x' (offset 4), row is 2 and column
// is 4 - 1 - 1 = 2. Columns count bytes.
std::string row_and_column(std::string_view text, std::size_t offset) {
  const std::string_view prefix = text.substr(0, std::min(offset, text.size()));
  const auto row = std::count(prefix.begin(), prefix.end(), '\n') + 1;
  const auto last_newline = prefix.rfind('\n');
  const std::size_t column =
      last_newline == std::string_view::npos ? prefix.size() : prefix.size() - last_newline - 1;
  return "row " + std::to_string(row) + ", column " + std::to_string(column);
}

kv::Result<Node> parse_document(std::string_view raw) {
  // Comments are blanked before scanning, so the scanner and nlohmann see the same offsets.
  std::string text = strip_comments(raw);
  GoScanner scanner(text);
  const auto end = scanner.scan();
  if (!end) {
    const auto& error = end.error();
    // EOF errors carry no position.
    if (error.offset == 0) return kv::fail(error.text);
    return kv::fail(error.text + ": " + row_and_column(text, error.offset));
  }
  TreeBuilder builder(scanner.take_numbers(), scanner.take_containers());
  // nlohmann rejects trailing commas, so they become spaces once the scanner has checked the text;
  // offsets do not change.
  for (const std::size_t comma : scanner.trailing_commas()) text[comma] = ' ';
  const auto first = text.begin();
  // Only the first value is handed to nlohmann, so whatever follows it is never parsed.
  const auto last = first + static_cast<std::ptrdiff_t>(*end);
  if (!nlohmann::json::sax_parse(first, last, &builder)) return kv::fail(builder.error());
  return builder.take_root();
}

// Objects and arrays count as empty when every member or item is empty, at any depth: {}, [], [[]]
// and {"a":{}} are empty. Scalars, null among them, never are.
bool is_empty_value(const Node& node) {
  if (node.is(Node::Kind::Object)) {
    return std::all_of(node.members.begin(), node.members.end(),
                       [](const Member& member) { return is_empty_value(member.value); });
  }
  if (node.is(Node::Kind::Array))
    return std::all_of(node.items.begin(), node.items.end(), is_empty_value);
  return false;
}

Node reencoded(const Node& node) {
  Node out(node.kind);
  switch (node.kind) {
    case Node::Kind::Number:
      // For example "443.0" becomes "443".
      out.text = go_float_text(node.text);
      break;
    case Node::Kind::Array:
      // An empty array inside an array comes back as null (badjson keeps it as a nil slice).
      for (const auto& item : node.items) {
        out.items.push_back(item.is(Node::Kind::Array) && item.items.empty() ? Node()
                                                                             : reencoded(item));
      }
      break;
    case Node::Kind::Object: {
      // Emptiness is judged on the value as read ([[]] is empty, though it comes back as [null]).
      std::vector<bool> empty;
      // A repeated key replaces the earlier value but keeps the earlier position, and its
      // emptiness is judged again. {"a":1,"b":2,"a":{}} ends as {"b":2}.
      for (const auto& member : node.members) {
        auto same = std::find_if(out.members.begin(), out.members.end(),
                                 [&](const Member& m) { return m.key == member.key; });
        if (same != out.members.end()) {
          same->value = reencoded(member.value);
          empty[static_cast<std::size_t>(same - out.members.begin())] =
              is_empty_value(member.value);
        } else {
          out.members.push_back(Member{member.key, reencoded(member.value)});
          empty.push_back(is_empty_value(member.value));
        }
      }
      // Members whose value is empty are dropped; the object itself is kept even when no member is
      // left.
      Node kept(Node::Kind::Object);
      for (std::size_t i = 0; i < out.members.size(); ++i) {
        if (!empty[i]) kept.members.push_back(std::move(out.members[i]));
      }
      out = std::move(kept);
      break;
    }
    default:
      // Null, bool and string values are copied unchanged.
      out = node;
      break;
  }
  return out;
}

// Keys match exactly, with case, and every member with a listed key is removed, repeats included.
Node without_keys(const Node& object, std::initializer_list<std::string_view> keys) {
  Node out = object;
  std::erase_if(out.members, [&](const Member& m) {
    return std::find(keys.begin(), keys.end(), m.key) != keys.end();
  });
  return out;
}

std::string_view go_kind_name(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return "bool";
    case Node::Kind::Number:
      return "number";
    case Node::Kind::String:
      return "string";
    case Node::Kind::Array:
      return "array";
    case Node::Kind::Object:
      return "object";
  }
  // This is reached only for a kind outside the switch.
  return "value";
}

// Output is compact, keeps member order and repeated keys, and writes numbers as stored, so a tree
// run through reencoded prints in Go's number form.
std::string go_json_text(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return node.boolean ? "true" : "false";
    case Node::Kind::Number:
      return node.text;
    case Node::Kind::String: {
      std::string out = "\"";
      static constexpr char kHex[] = "0123456789abcdef";
      for (std::size_t i = 0; i < node.text.size(); ++i) {
        const auto c = static_cast<unsigned char>(node.text[i]);
        if (c == '"' || c == '\\') {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c == '\n') {
          out += "\\n";
        } else if (c == '\r') {
          out += "\\r";
        } else if (c == '\t') {
          out += "\\t";
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xfU];
        } else if (c == 0xe2 && i + 2 < node.text.size() &&
                   static_cast<unsigned char>(node.text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(node.text[i + 2]) & 0xfeU) == 0xa8) {
          out += static_cast<unsigned char>(node.text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
      }
      return out + "\"";
    }
    case Node::Kind::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        if (i > 0) out += ',';
        out += go_json_text(node.items[i]);
      }
      return out + "]";
    }
    case Node::Kind::Object: {
      std::string out = "{";
      for (std::size_t i = 0; i < node.members.size(); ++i) {
        if (i > 0) out += ',';
        // Keys go through the same string escaping as values.
        Node key(Node::Kind::String);
        key.text = node.members[i].key;
        out += go_json_text(key) + ":" + go_json_text(node.members[i].value);
      }
      return out + "}";
    }
  }
  return {};
}

bool equal_fold(std::string_view a, std::string_view b) {
  // Only ASCII letters fold, and lengths must match; other bytes compare exactly.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

const Node* find(const Node& object, std::string_view key) {
  const Node* found = nullptr;
  for (const auto& member : object.members) {
    // Null members are skipped, and the last match wins, so {"Tag":"a","tag":null} gives "a" and
    // {"tag":"a","TAG":"b"} gives "b".
    if (!member.value.is(Node::Kind::Null) && equal_fold(member.key, key)) found = &member.value;
  }
  return found;
}

std::string get_string(const Node& object, std::string_view key) {
  const Node* node = find(object, key);
  // A missing or non-string value gives the empty string.
  return node != nullptr && node->is(Node::Kind::String) ? node->text : std::string();
}

bool get_bool(const Node& object, std::string_view key) {
  const Node* node = find(object, key);
  // A missing or non-bool value reads as false.
  return node != nullptr && node->is(Node::Kind::Bool) && node->boolean;
}

std::vector<std::string> get_strings(const Node& object, std::string_view key) {
  const Node* node = find(object, key);
  if (node == nullptr) return {};
  // A single string counts as a one-item list. A value that is neither a string nor an array has
  // no items, so it gives an empty list.
  if (node->is(Node::Kind::String)) return {node->text};
  std::vector<std::string> out;
  // A null item decodes to the empty string.
  for (const auto& item : node->items) {
    // Items of other kinds are dropped from the list.
    if (item.is(Node::Kind::String) || item.is(Node::Kind::Null)) out.push_back(item.text);
  }
  return out;
}

}  // namespace standin
