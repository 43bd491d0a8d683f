#include "util/json_strict.h"

#include <cstdint>
#include <set>

namespace kv::json {
namespace {

using ojson = nlohmann::ordered_json;

std::string depth_error_detail() {
  return "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
}

template <class Json>
Result<Json> parse_with_depth_check(std::string_view text) {
  if (auto depth = check_depth(text); !depth) return fail(depth.error());
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Builds the document through the SAX interface so that each object's keys can be tracked.
class StrictBuilder final : public nlohmann::json_sax<ojson> {
 public:
  bool null() override { return add(nullptr) != nullptr; }
  bool boolean(bool v) override { return add(v) != nullptr; }
  bool number_integer(number_integer_t v) override { return add(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return add(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return add(v) != nullptr; }
  bool string(string_t& v) override { return add(v) != nullptr; }
  bool binary(binary_t& v) override { return add(ojson::binary(v)) != nullptr; }

  bool start_object(std::size_t) override { return open(ojson::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(ojson::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& frame = frames_.back();
    if (!frame.keys.insert(k).second) doc.repeated_keys.push_back(child_pointer(frame.pointer, k));
    frame.key = k;
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

  StrictDocument doc;
  std::string error;

 private:
  struct Frame {
    ojson* node;
    std::string pointer;
    std::set<std::string, std::less<>> keys;
    std::string key;
  };

  std::string pointer_of_next_child() const {
    if (frames_.empty()) return "";
    const Frame& frame = frames_.back();
    if (frame.node->is_array()) return frame.pointer + "/" + std::to_string(frame.node->size());
    return child_pointer(frame.pointer, frame.key);
  }

  template <class V>
  ojson* add(V&& v) {
    if (frames_.empty()) {
      doc.value = ojson(std::forward<V>(v));
      return &doc.value;
    }
    ojson& parent = *frames_.back().node;
    if (parent.is_array()) {
      parent.push_back(ojson(std::forward<V>(v)));
      return &parent.back();
    }
    ojson& slot = parent[frames_.back().key];
    slot = ojson(std::forward<V>(v));
    return &slot;
  }

  bool open(ojson container) {
    if (frames_.size() >= kMaxDepth) {
      error = depth_error_detail();
      return false;
    }
    std::string pointer = pointer_of_next_child();
    ojson* node = add(std::move(container));
    frames_.push_back(Frame{node, std::move(pointer), {}, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
};

std::string escape_pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool StrictDocument::has_repeat_at_or_below(std::string_view pointer) const {
  for (const std::string& p : repeated_keys) {
    if (p == pointer) return true;
    if (p.size() > pointer.size() && p.starts_with(pointer) && p[pointer.size()] == '/')
      return true;
  }
  return false;
}

Status check_depth(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return fail("invalid JSON: " + depth_error_detail());
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

Result<nlohmann::json> parse_bounded(std::string_view text) {
  return parse_with_depth_check<nlohmann::json>(text);
}

Result<nlohmann::ordered_json> parse_bounded_ordered(std::string_view text) {
  return parse_with_depth_check<nlohmann::ordered_json>(text);
}

std::string child_pointer(std::string_view parent, std::string_view key) {
  return std::string(parent) + "/" + escape_pointer_token(key);
}

Result<StrictDocument> parse_strict(std::string_view text) {
  // The library skips a UTF-8 byte-order mark by itself; a stored file must not have one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("invalid JSON: unexpected byte-order mark");
  StrictBuilder builder;
  bool ok = false;
  try {
    ok = ojson::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                          /*strict=*/true);
  } catch (const std::exception& ex) {
    return fail(std::string("invalid JSON: ") + ex.what());
  }
  if (!ok) return fail("invalid JSON: " + builder.error);
  return std::move(builder.doc);
}

std::string dump_pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::ordered_json to_ordered(const nlohmann::json& value) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::object: {
      ojson out = ojson::object();
      for (const auto& [key, item] : value.items()) out[key] = to_ordered(item);
      return out;
    }
    case json::value_t::array: {
      ojson out = ojson::array();
      for (const json& item : value) out.push_back(to_ordered(item));
      return out;
    }
    case json::value_t::string:
      return value.get_ref<const std::string&>();
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
      return value.get<std::int64_t>();
    case json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case json::value_t::number_float:
      return value.get<double>();
    case json::value_t::binary:
      return ojson::binary(value.get_binary());
    case json::value_t::null:
    case json::value_t::discarded:
      break;
  }
  return nullptr;
}

}  // namespace kv::json
