#include "util/url.h"

#include <array>
#include <cstddef>
#include <utility>

#include "util/ascii.h"
#include "util/utf8.h"

namespace kv::url {
namespace {

constexpr char32_t kEof = 0xFFFFFFFF;

bool is_ascii_alpha(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}
bool is_ascii_digit(char32_t c) {
  return c >= U'0' && c <= U'9';
}
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}
char32_t to_ascii_lower(char32_t c) {
  return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c;
}
unsigned hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<unsigned>(c - U'0');
  return static_cast<unsigned>(to_ascii_lower(c) - U'a') + 10;
}

// Percent-encode sets, each a superset of the one before it.
bool in_c0_control_set(char32_t c) {
  return c <= 0x1F || c > 0x7E;
}
bool in_fragment_set(char32_t c) {
  return in_c0_control_set(c) || c == U' ' || c == U'"' || c == U'<' || c == U'>' || c == U'`';
}
bool in_query_set(char32_t c) {
  return in_c0_control_set(c) || c == U' ' || c == U'"' || c == U'#' || c == U'<' || c == U'>';
}
bool in_path_set(char32_t c) {
  return in_query_set(c) || c == U'?' || c == U'^' || c == U'`' || c == U'{' || c == U'}';
}
bool in_userinfo_set(char32_t c) {
  return in_path_set(c) || c == U'/' || c == U':' || c == U';' || c == U'=' || c == U'@' ||
         (c >= U'[' && c <= U']') || c == U'|';
}

std::unexpected<std::string> error(std::string_view text) {
  return kv::fail(std::string(text));
}

using EncodeSet = bool (*)(char32_t);

void percent_encode(std::string& out, char32_t c, EncodeSet in_set) {
  if (!in_set(c)) {
    out.push_back(static_cast<char>(c));  // every set holds all non-ASCII code points
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  utf8::append_code_point(bytes, c);
  for (char byte : bytes) {
    const auto b = static_cast<unsigned char>(byte);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
}

std::string percent_encode(std::u32string_view text, EncodeSet in_set) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) percent_encode(out, c, in_set);
  return out;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case U'\t':
    case U'\n':
    case U'\r':
    case U' ':
    case U'#':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'@':
    case U'[':
    case U'\\':
    case U']':
    case U'^':
    case U'|':
      return true;
    default:
      return false;
  }
}

bool is_single_dot_segment(std::string_view s) {
  return s == "." || ascii::iequals(s, "%2e");
}

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || ascii::iequals(s, ".%2e") || ascii::iequals(s, "%2e.") ||
         ascii::iequals(s, "%2e%2e");
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// Parses the text between "[" and "]": hex groups, one "::" compression, an IPv4 tail.
kv::Result<Ipv6Address> parse_ipv6(std::u32string_view input) {
  Ipv6Address address{};
  std::size_t group = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&input](std::size_t i) { return i < input.size() ? input[i] : kEof; };
  const auto failure = [] { return error(kErrorInvalidIpv6); };

  if (at(pointer) == U':') {
    if (at(pointer + 1) != U':') return failure();
    pointer += 2;
    compress = ++group;
  }
  while (at(pointer) != kEof) {
    if (group == 8) return failure();
    if (at(pointer) == U':') {
      if (compress) return failure();
      ++pointer;
      compress = ++group;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex(at(pointer))) {
      value = value * 0x10 + hex_value(at(pointer));
      ++pointer;
      ++length;
    }
    if (at(pointer) == U'.') {
      // Dotted IPv4 tail filling the last two groups.
      if (length == 0) return failure();
      pointer -= length;
      if (group > 6) return failure();
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        std::optional<unsigned> octet;
        if (numbers_seen > 0) {
          if (at(pointer) != U'.' || numbers_seen >= 4) return failure();
          ++pointer;
        }
        if (!is_ascii_digit(at(pointer))) return failure();
        while (is_ascii_digit(at(pointer))) {
          const unsigned number = static_cast<unsigned>(at(pointer) - U'0');
          if (!octet) {
            octet = number;
          } else if (*octet == 0) {
            return failure();  // no leading zeros
          } else {
            *octet = *octet * 10 + number;
          }
          if (*octet > 255) return failure();
          ++pointer;
        }
        address[group] = static_cast<std::uint16_t>(address[group] * 0x100 + *octet);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++group;
      }
      if (numbers_seen != 4) return failure();
      break;
    }
    if (at(pointer) == U':') {
      ++pointer;
      if (at(pointer) == kEof) return failure();
    } else if (at(pointer) != kEof) {
      return failure();
    }
    address[group] = static_cast<std::uint16_t>(value);
    ++group;
  }
  if (compress) {
    std::size_t swaps = group - *compress;
    group = 7;
    while (group != 0 && swaps > 0) {
      std::swap(address[group], address[*compress + swaps - 1]);
      --group;
      --swaps;
    }
  } else if (group != 8) {
    return failure();
  }
  return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of two or more zero groups becomes "::".
  std::optional<std::size_t> compress;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < address.size();) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < address.size() && address[end] == 0) ++end;
    if (end - i > best_length) {
      best_length = end - i;
      compress = i;
    }
    i = end;
  }

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    const unsigned value = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (value >> shift) & 0xFu;
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

// Host parser for a non-special URL: bracketed IPv6 or an opaque host.
kv::Result<std::string> parse_host(std::u32string_view input) {
  if (!input.empty() && input.front() == U'[') {
    if (input.size() < 2 || input.back() != U']') return error(kErrorInvalidIpv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return kv::fail(std::move(address.error()));
    return "[" + serialize_ipv6(*address) + "]";
  }
  for (char32_t c : input) {
    if (is_forbidden_host_code_point(c)) return error(kErrorInvalidDomainCharacter);
  }
  return percent_encode(input, in_c0_control_set);
}

// Trims leading and trailing C0 controls and spaces, then drops every tab and line break.
std::u32string preprocess(std::string_view input) {
  const std::u32string decoded = utf8::decode(input);
  std::size_t begin = 0;
  std::size_t end = decoded.size();
  while (begin < end && decoded[begin] <= 0x20) ++begin;
  while (end > begin && decoded[end - 1] <= 0x20) --end;
  std::u32string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = decoded[i];
    if (c != U'\t' && c != U'\n' && c != U'\r') out.push_back(c);
  }
  return out;
}

enum class State {
  kSchemeStart,
  kScheme,
  kPathOrAuthority,
  kAuthority,
  kHost,
  kPort,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

class Parser {
 public:
  explicit Parser(std::u32string input) : input_(std::move(input)) {}

  // At "?" or "#": the query or the fragment starts (empty) and the state moves to it. Gives
  // whether `c` was one of the two.
  bool begin_query_or_fragment(char32_t c, State& state) {
    if (c == U'?') {
      url_.query.emplace();
      state = State::kQuery;
    } else if (c == U'#') {
      url_.fragment.emplace();
      state = State::kFragment;
    } else {
      return false;
    }
    return true;
  }

  kv::Result<Url> run() {
    State state = State::kSchemeStart;
    pointer_ = 0;
    for (;;) {
      const char32_t c = at(pointer_);
      switch (state) {
        case State::kSchemeStart:
          if (!is_ascii_alpha(c)) return error(kErrorRelativeWithoutBase);
          utf8::append_code_point(url_.scheme, to_ascii_lower(c));
          state = State::kScheme;
          break;

        case State::kScheme:
          if (is_ascii_alpha(c) || is_ascii_digit(c) || c == U'+' || c == U'-' || c == U'.') {
            utf8::append_code_point(url_.scheme, to_ascii_lower(c));
          } else if (c == U':') {
            if (is_special_scheme(url_.scheme)) {
              return error(kErrorUnsupportedSpecialScheme);
            }
            if (at(pointer_ + 1) == U'/') {
              state = State::kPathOrAuthority;
              ++pointer_;
            } else {
              url_.has_opaque_path = true;
              state = State::kOpaquePath;
            }
          } else {
            // Not a scheme after all, and there is no base to resolve a relative reference.
            return error(kErrorRelativeWithoutBase);
          }
          break;

        case State::kPathOrAuthority:
          if (c == U'/') {
            state = State::kAuthority;
          } else {
            state = State::kPath;
            --pointer_;
          }
          break;

        case State::kAuthority:
          if (c == U'@') {
            if (at_sign_seen_) buffer_.insert(0, U"%40");
            at_sign_seen_ = true;
            for (char32_t b : buffer_) {
              if (b == U':' && !password_token_seen_) {
                password_token_seen_ = true;
                continue;
              }
              percent_encode(password_token_seen_ ? url_.password : url_.username, b,
                             in_userinfo_set);
            }
            buffer_.clear();
          } else if (c == kEof || c == U'/' || c == U'?' || c == U'#') {
            if (at_sign_seen_ && buffer_.empty()) return error(kErrorEmptyHost);
            pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state = State::kHost;
          } else {
            buffer_.push_back(c);
          }
          break;

        case State::kHost:
          if (c == U':' && !inside_brackets_) {
            if (buffer_.empty()) return error(kErrorEmptyHost);
            if (auto status = take_host(); !status) return kv::fail(std::move(status.error()));
            state = State::kPort;
          } else if (c == kEof || c == U'/' || c == U'?' || c == U'#') {
            --pointer_;
            // A non-special URL may have an empty host ("sc://" or "sc:///x").
            if (auto status = take_host(); !status) return kv::fail(std::move(status.error()));
            state = State::kPathStart;
          } else {
            if (c == U'[') inside_brackets_ = true;
            if (c == U']') inside_brackets_ = false;
            buffer_.push_back(c);
          }
          break;

        case State::kPort:
          if (is_ascii_digit(c)) {
            buffer_.push_back(c);
          } else if (c == kEof || c == U'/' || c == U'?' || c == U'#') {
            if (!buffer_.empty()) {
              std::uint32_t port = 0;
              for (char32_t d : buffer_) {
                port = port * 10 + static_cast<std::uint32_t>(d - U'0');
                if (port > 65535) return error(kErrorInvalidPort);
              }
              url_.port = static_cast<std::uint16_t>(port);  // non-special: no default port
              buffer_.clear();
            }
            state = State::kPathStart;
            --pointer_;
          } else {
            return error(kErrorInvalidPort);
          }
          break;

        case State::kPathStart:
          if (!begin_query_or_fragment(c, state) && c != kEof) {
            state = State::kPath;
            if (c != U'/') --pointer_;
          }
          break;

        case State::kPath:
          if (c == kEof || c == U'/' || c == U'?' || c == U'#') {
            if (is_double_dot_segment(segment_)) {
              if (!url_.path.empty()) url_.path.pop_back();
              if (c != U'/') url_.path.emplace_back();
            } else if (is_single_dot_segment(segment_)) {
              if (c != U'/') url_.path.emplace_back();
            } else {
              url_.path.push_back(segment_);
            }
            segment_.clear();
            begin_query_or_fragment(c, state);
          } else {
            percent_encode(segment_, c, in_path_set);
          }
          break;

        case State::kOpaquePath:
          if (begin_query_or_fragment(c, state) || c == kEof) break;
          if (c == U' ') {
            // A space right before the query or fragment would be lost as trailing space when the
            // URL is later re-parsed without them, so it is kept escaped.
            const char32_t next = at(pointer_ + 1);
            url_.opaque_path += next == U'?' || next == U'#' ? "%20" : " ";
          } else {
            percent_encode(url_.opaque_path, c, in_c0_control_set);
          }
          break;

        case State::kQuery:
          if (c == U'#' || c == kEof) {
            *url_.query += percent_encode(buffer_, in_query_set);
            buffer_.clear();
            if (c == U'#') {
              url_.fragment.emplace();
              state = State::kFragment;
            }
          } else {
            buffer_.push_back(c);
          }
          break;

        case State::kFragment:
          if (c != kEof) percent_encode(*url_.fragment, c, in_fragment_set);
          break;
      }
      if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
      ++pointer_;
    }
    return std::move(url_);
  }

 private:
  char32_t at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size()
               ? input_[static_cast<std::size_t>(i)]
               : kEof;
  }

  kv::Status take_host() {
    auto host = parse_host(buffer_);
    if (!host) return kv::fail(std::move(host.error()));
    url_.host = std::move(*host);
    buffer_.clear();
    return {};
  }

  std::u32string input_;
  std::ptrdiff_t pointer_ = 0;
  Url url_;
  std::u32string buffer_;  // authority, host, port and query text before encoding
  std::string segment_;    // the path segment being read, already percent-encoded
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

}  // namespace

std::string Url::pathname() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const std::string& segment : path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out.push_back('@');
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!has_opaque_path && path.size() > 1 && path.front().empty()) {
    // "sc:/.//x": without the "/." the "//" would read back as an authority.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

kv::Result<Url> parse_url(std::string_view input) {
  return Parser(preprocess(input)).run();
}

}  // namespace kv::url
