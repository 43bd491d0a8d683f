/*
 * Reproduces the acceptance rules and error texts of several Go standard parsers, so that
 * configuration values can be rejected with the same words: string quoting, IP addresses and
 * prefixes, domain names, base64, hex, durations, unsigned integers, float formatting, URL escapes
 * and PEM certificates. Most public functions return only success or an error text, not the parsed
 * value. Helpers in the anonymous namespaces feed them: decode_rune and append_quoted_rune drive
 * go_quote, parse_addr_shape dispatches to parse_ipv4_fields or parse_ipv6 for parse_addr and
 * parse_prefix, and pem_decode uses get_line and decode_base64_std, with has_pem_certificate
 * adding a DER shape check. No state is shared between calls; results come back through return
 * values and, in a few functions, an out-parameter.
 */
#include "go_text.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <optional>

namespace standin {
namespace {

// One decoded code point; width is the number of bytes consumed, and a default Rune (valid false,
// width 1) marks a byte that does not start a well-formed sequence.
struct Rune {
  char32_t value = 0;
  std::size_t width = 1;
  bool valid = false;
};

// One UTF-8 sequence, rejecting overlong forms and surrogates like Go's utf8.DecodeRune.
Rune decode_rune(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  // An ASCII byte is its own rune of width 1.
  if (c < 0x80) return {c, 1, true};
  std::size_t width = 0;
  char32_t value = 0;
  char32_t min = 0;
  // Lead bytes 0xc0 and 0xc1 are left out because they could only start overlong two-byte forms,
  // and leads above 0xf4 would exceed U+10FFFF.
  if (c >= 0xc2 && c <= 0xdf) {
    width = 2, value = c & 0x1fU, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    width = 3, value = c & 0x0fU, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    width = 4, value = c & 0x07U, min = 0x10000;
  } else {
    return {};
  }
  // A sequence cut off by the end of the string is invalid.
  if (i + width > s.size()) return {};
  for (std::size_t k = 1; k < width; ++k) {
    const unsigned char next = byte(i + k);
    // Each continuation byte must look like 10xxxxxx and adds six bits; e.g. c3 a9 gives (0x03 <<
    // 6) | 0x29 = 0xe9, width 2.
    if ((next & 0xc0U) != 0x80) return {};
    value = (value << 6) | (next & 0x3fU);
  }
  // The minimum rejects overlong forms: e0 80 80 decodes to 0, below 0x800, so it is invalid.
  if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return {};
  return {value, width, true};
}

// A close approximation of strconv.IsPrint for the characters that show up in configurations.
bool is_print(char32_t r) {
  // C0 controls and DEL are never printable.
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  // C1 controls, the no-break space at 0xa0 and the soft hyphen count as non-printable.
  if (r < 0xa1 || r == 0xad) return false;
  if (r == 0x2028 || r == 0x2029 || r == 0xfeff) return false;
  // The whole private-use block is treated as non-printable; anything above 0xa0 not excluded here
  // counts as printable.
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  return true;
}

// Formats one value with a printf format into a 64-byte buffer; the formats passed here are short
// enough to fit.
std::string hex_escape(const char* format, unsigned long value) {
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(), format, value);
  return buffer.data();
}

// Encodes a code point as UTF-8 without range checks; go_quote_char passes single bytes, so 0xe9
// becomes c3 a9.
std::string utf8(char32_t r) {
  std::string out;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
  return out;
}

// raw holds the rune's original bytes, copied unchanged when printable so valid multi-byte text
// keeps its form.
void append_quoted_rune(std::string& out, char32_t r, std::string_view raw) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (is_print(r)) {
    out += raw;
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7f) {
    out += hex_escape("\\x%02lx", r);
  } else if (r < 0x10000) {
    out += hex_escape("\\u%04lx", r);
  } else {
    out += hex_escape("\\U%08lx", r);
  }
}

// --- net/netip ---------------------------------------------------------------------------

std::string addr_error(std::string_view in, std::string_view msg, std::string_view at = {}) {
  // Gives "ParseAddr(\"in\"): msg", plus " (at \"rest\")" when the failing remainder is passed.
  std::string text = "ParseAddr(" + go_quote(in) + "): " + std::string(msg);
  if (!at.empty()) text += " (at " + go_quote(at) + ")";
  return text;
}

// The dotted-quad part of `in` between off and end (Go's parseIPv4Fields).
std::optional<std::string> parse_ipv4_fields(std::string_view in, std::size_t off,
                                             std::size_t end) {
  // Only the slice between off and end is scanned, while errors still quote the whole input in.
  const std::string_view s = in.substr(off, end - off);
  int val = 0;
  int pos = 0;
  int digits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && val == 0) {
        return addr_error(in, "IPv4 field has octet with leading zero");
      }
      val = val * 10 + (c - '0');
      ++digits;
      // Checked after every digit, so "256" fails on its third digit.
      if (val > 255) return addr_error(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // A field is empty when a dot leads, trails or follows another dot; the error quotes the
      // text from this dot on.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return addr_error(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      // A fourth dot means a fifth field.
      if (pos == 3) return addr_error(in, "IPv4 address too long");
      ++pos;
      val = 0;
      digits = 0;
    } else {
      return addr_error(in, "unexpected character", s.substr(i));
    }
  }
  // The result holds an error text, and nullopt means success; fewer than three dots, as in
  // "1.2.3", is too short.
  if (pos < 3) return addr_error(in, "IPv4 address too short");
  return std::nullopt;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Walks the text group by group; i counts address bytes filled (two per hex group, four for an
// embedded IPv4) and ellipsis records the byte position of "::", or -1.
std::optional<std::string> parse_ipv6(std::string_view in, bool& has_zone) {
  std::string_view s = in;
  if (const auto percent = s.find('%'); percent != std::string_view::npos) {
    // A trailing "%" with no zone name, as in "fe80::1%", fails; otherwise has_zone is set and the
    // zone is cut off before parsing.
    if (percent + 1 == s.size()) return addr_error(in, "zone must be a non-empty string");
    has_zone = true;
    s = s.substr(0, percent);
  }
  // Length of the "%zone" suffix, needed later to find where an embedded IPv4 ends inside in.
  const std::size_t zone_len = has_zone ? in.size() - s.size() : 0;
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    // "::" alone is the all-zero address and is accepted.
    if (s.empty()) return std::nullopt;
  }
  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    unsigned acc = 0;
    for (; off < s.size(); ++off) {
      const int digit = hex_digit(s[off]);
      if (digit < 0) break;
      acc = (acc << 4) + static_cast<unsigned>(digit);
      // The check comes after the digit is added, so the fifth digit (off 4) of "12345::" triggers
      // it.
      if (off > 3) return addr_error(in, "each group must have 4 or less digits", s);
      if (acc > 0xffff) return addr_error(in, "IPv6 field has value >=2^16", s);
    }
    if (off == 0) {
      return addr_error(in, "each colon-separated field must have at least one digit", s);
    }
    // A group followed by '.' is really the start of a dotted IPv4; without "::" it must sit at
    // byte 12, after six groups.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return addr_error(
            in, "embedded IPv4 address must replace the final 2 fields of the address", s);
      }
      if (i + 4 > 16) {
        return addr_error(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      }
      const std::size_t end = in.size() - zone_len;
      if (auto error = parse_ipv4_fields(in, end - s.size(), end)) return error;
      i += 4;
      s = {};
      break;
    }
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // After a group only a colon may follow, and a lone trailing colon as in "1:" fails.
    if (s[0] != ':') return addr_error(in, "unexpected character, want colon", s);
    if (s.size() == 1) return addr_error(in, "colon must be followed by more characters", s);
    s.remove_prefix(1);
    // A second colon makes "::", remembered at the current byte position; "1::" ends the loop
    // right after it.
    if (s[0] == ':') {
      if (ellipsis >= 0) return addr_error(in, "multiple :: in address", s);
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text left after eight groups, as in "1:2:3:4:5:6:7:8:9", lands here.
  if (!s.empty()) return addr_error(in, "trailing garbage after address", s);
  // Fewer than 16 bytes need a "::" to fill them; a full 16 with "::", as in "1:2:3:4:5:6:7::8",
  // fails because the "::" would stand for no zero group.
  if (i < 16) {
    if (ellipsis < 0) return addr_error(in, "address string too short");
  } else if (ellipsis >= 0) {
    return addr_error(in, "the :: must expand to at least one field of zeros", s);
  }
  return std::nullopt;
}

// Records the family and zone presence; parse_prefix needs both to reject zoned IPv6 prefixes.
struct AddrShape {
  bool is6 = false;
  bool has_zone = false;
};

kv::Result<AddrShape> parse_addr_shape(std::string_view s) {
  for (const char c : s) {
    if (c == '.') {
      if (auto error = parse_ipv4_fields(s, 0, s.size())) return kv::fail(*error);
      return AddrShape{};
    }
    if (c == ':') {
      AddrShape shape{.is6 = true};
      if (auto error = parse_ipv6(s, shape.has_zone)) return kv::fail(*error);
      return shape;
    }
    if (c == '%') return kv::fail(addr_error(s, "missing IPv6 address"));
  }
  return kv::fail(addr_error(s, "unable to parse IP"));
}

// Quotes byte by byte: every byte at or above 0x80 and every control below space becomes \x with
// two hex digits, so a two-byte character turns into two escapes, unlike go_quote.
std::string time_quote(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += hex_escape("\\x%02lx", c);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  return out + "\"";
}

}  // namespace

// Invalid bytes are escaped one at a time as \x, so "a" followed by byte 0xff gives "a\xff"; valid
// runes go through append_quoted_rune, so a tab becomes \t.
std::string go_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const Rune r = decode_rune(text, i);
    if (!r.valid) {
      out += hex_escape("\\x%02lx", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    append_quoted_rune(out, r.value, text.substr(i, r.width));
    i += r.width;
  }
  return out + "\"";
}

// Single quotes need escaping inside '' while double quotes do not, the reverse of go_quote, so
// both are handled before the outer double quotes of go_quote's result are replaced.
std::string go_quote_char(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  const std::string quoted = go_quote(utf8(c));
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// Only validity is reported; the address shape is discarded.
kv::Status parse_addr(std::string_view text) {
  auto shape = parse_addr_shape(text);
  if (!shape) return kv::fail(shape.error());
  return {};
}

// The last slash splits the text, and the address error, already worded as "ParseAddr(...): ...",
// is nested inside the ParsePrefix message.
kv::Status parse_prefix(std::string_view text) {
  const auto fail = [&](std::string_view msg) {
    return kv::fail("netip.ParsePrefix(" + go_quote(text) + "): " + std::string(msg));
  };
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto shape = parse_addr_shape(text.substr(0, slash));
  if (!shape) return fail(shape.error());
  if (shape->is6 && shape->has_zone) return fail("IPv6 zones cannot be present in a prefix");
  const std::string_view bits_text = text.substr(slash + 1);
  const std::string bad_bits = "bad bits after slash: " + go_quote(bits_text);
  // A multi-character length must start with 1-9, so "/08" and "/-1" fail while "/0" passes.
  if (bits_text.size() > 1 && (bits_text[0] < '1' || bits_text[0] > '9')) return fail(bad_bits);
  long long bits = 0;
  const auto [end, ec] =
      std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // The length must be consumed whole, so an empty length or "/8x" fails.
  if (ec != std::errc{} || end != bits_text.data() + bits_text.size()) return fail(bad_bits);
  // Allowed range is 0-32 for IPv4 and 0-128 for IPv6.
  if (bits < 0 || bits > (shape->is6 ? 128 : 32)) return fail("prefix length out of range");
  return {};
}

// Accepts "." as the root, otherwise labels of letters, digits, '_' and '-'.
bool is_domain_name(std::string_view s) {
  if (s == ".") return true;
  const std::size_t l = s.size();
  // At most 253 characters, or 254 when the last one is a dot.
  if (l == 0 || l > 254 || (l == 254 && s[l - 1] != '.')) return false;
  // last starts as '.', so a name beginning with '-' or '.' fails.
  char last = '.';
  bool non_numeric = false;
  std::size_t part_len = 0;
  for (const char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      non_numeric = true;
      ++part_len;
    } else if (c >= '0' && c <= '9') {
      ++part_len;
    } else if (c == '-') {
      if (last == '.') return false;
      ++part_len;
      non_numeric = true;
    } else if (c == '.') {
      // Rejects empty labels, labels ending in '-' and labels over 63 characters.
      if (last == '.' || last == '-') return false;
      if (part_len > 63 || part_len == 0) return false;
      part_len = 0;
    } else {
      return false;
    }
    last = c;
  }
  // A trailing dot leaves part_len 0 and is allowed; the last label still may not end in '-' or
  // exceed 63.
  if (last == '-' || part_len > 63) return false;
  return non_numeric;
}

// Decodes the URL-safe alphabet without padding; the error reports the index of the offending
// byte.
kv::Result<std::vector<std::uint8_t>> decode_base64_raw_url(std::string_view src) {
  const auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  const auto corrupt = [](std::size_t at) {
    return kv::fail("illegal base64 data at input byte " + std::to_string(at));
  };
  std::vector<std::uint8_t> out;
  std::size_t si = 0;
  // Quantum by quantum, as encoding/base64 does: newlines are skipped, anything else outside the
  // alphabet (padding included) is corrupt, and a lone trailing character is corrupt.
  for (;;) {
    std::array<unsigned, 4> quantum{};
    std::size_t used = 0;
    while (used < 4) {
      if (si == src.size()) break;
      const char in = src[si++];
      const int value = value_of(in);
      if (value >= 0) {
        quantum[used++] = static_cast<unsigned>(value);
      } else if (in != '\n' && in != '\r') {
        return corrupt(si - 1);
      }
    }
    // Input ending on a quantum boundary, including empty input, succeeds.
    if (used == 0) return out;
    // One leftover character carries only six bits, not a whole byte.
    if (used == 1) return corrupt(si - 1);
    // Missing characters of a short quantum stay zero; "AQ" gives bits 0x10000 and one byte, 0x01.
    const unsigned bits = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (used >= 3) out.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (used == 4) out.push_back(static_cast<std::uint8_t>(bits));
    // A short quantum means the input is used up, so decoding ends.
    if (used < 4) return out;
  }
}

// Counts bytes without storing them; pairs are checked in order, so a bad character is reported
// before an overrun that would come after it.
HexIntoFixed hex_decode_into(std::string_view src, std::size_t capacity) {
  HexIntoFixed result;
  const auto invalid = [&](char c) {
    const auto r = static_cast<unsigned char>(c);
    // Uppercase code point with the character appended when printable, e.g. "U+0067 'g'".
    std::string text = hex_escape("encoding/hex: invalid byte: U+%04lX", r);
    if (is_print(r)) text += " '" + utf8(r) + "'";
    result.error = std::move(text);
    return result;
  };
  std::size_t i = 0;
  std::size_t j = 1;
  for (; j < src.size(); j += 2) {
    if (hex_digit(src[j - 1]) < 0) return invalid(src[j - 1]);
    if (hex_digit(src[j]) < 0) return invalid(src[j]);
    // i counts pairs already fitted; with capacity 2, "aabbcc" overruns on the third pair with
    // overrun_at 2.
    if (i >= capacity) {
      result.overran = true;
      result.overrun_at = i;
      return result;
    }
    ++i;
  }
  if (src.size() % 2 == 1) {
    // The lone last character is checked first, so "abz" reports an invalid 'z' rather than odd
    // length.
    if (hex_digit(src[j - 1]) < 0) return invalid(src[j - 1]);
    result.error = "encoding/hex: odd length hex string";
  }
  return result;
}

// Validates syntax and range without returning the value; zero, when given, tells whether the
// total is zero.
kv::Status parse_duration(std::string_view orig, bool* zero) {
  if (zero != nullptr) *zero = false;
  // Magnitudes up to 2^63 pass while summing; only negative durations may reach exactly 2^63.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  const auto invalid = [&] { return kv::fail("time: invalid duration " + time_quote(orig)); };
  std::string_view s = orig;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", signed or not, is the only number allowed without a unit.
  if (s == "0") {
    if (zero != nullptr) *zero = true;
    return {};
  }
  // "", "+" and "-" are invalid.
  if (s.empty()) return invalid();
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !is_digit(s[0])) return invalid();
    std::uint64_t whole = 0;
    std::size_t k = 0;
    for (; k < s.size() && is_digit(s[k]); ++k) {
      // The guard before the multiply and the check after the add keep whole within 2^63.
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(s[k] - '0');
      if (whole > kLimit) return invalid();
    }
    const bool pre = k > 0;
    s.remove_prefix(k);
    std::uint64_t fraction = 0;
    double scale = 1;
    bool post = false;
    // Fraction digits that no longer fit are still consumed but ignored; scale is 10 to the number
    // of digits kept.
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      k = 0;
      for (; k < s.size() && is_digit(s[k]); ++k) {
        if (overflow) continue;
        if (fraction > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(s[k] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    // A segment needs digits before or after the dot, so "." and ".s" fail.
    if (!pre && !post) return invalid();
    k = 0;
    while (k < s.size() && s[k] != '.' && !is_digit(s[k])) ++k;
    // A number without unit, such as "10", fails here.
    if (k == 0) return kv::fail("time: missing unit in duration " + time_quote(orig));
    // The unit is the run up to the next digit or dot, so "1h30m" reads "h" and then "30m".
    const std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
        {"ns", 1},
        {"us", 1'000},
        {"\xc2\xb5s", 1'000},
        {"\xce\xbcs", 1'000},
        {"ms", 1'000'000},
        {"s", 1'000'000'000},
        {"m", 60'000'000'000},
        {"h", 3'600'000'000'000},
        {"d", 86'400'000'000'000},
    };
    std::uint64_t unit = 0;
    for (const auto& [name, size] : kUnits) {
      if (name == unit_text) unit = size;
    }
    // A unit not in the table, as in "1x", fails.
    if (unit == 0) {
      return kv::fail("time: unknown unit " + time_quote(unit_text) + " in duration " +
                      time_quote(orig));
    }
    // E.g. "1.5h": 1 × 3600e9 plus 5 × (3600e9 / 10) gives 5400e9 nanoseconds.
    if (whole > kLimit / unit) return invalid();
    whole *= unit;
    if (fraction > 0) {
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit) / scale));
      if (whole > kLimit) return invalid();
    }
    // The sum of all segments is bounded as well.
    total += whole;
    if (total > kLimit) return invalid();
  }
  if (!negative && total > kLimit - 1) return invalid();
  // "0s" and "0.0h" also report zero.
  if (zero != nullptr) *zero = total == 0;
  return {};
}

// Only these six spellings count as true; anything else, including "yes" or " true", is false.
bool go_true(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
         text == "True";
}

// Prints the parsed value with shortest round-trip digits, fixed for magnitudes from 1e-6 below
// 1e21 and scientific otherwise; a literal from_chars cannot read whole is returned unchanged.
std::string go_float_text(std::string_view literal) {
  double value = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec != std::errc{} || end != literal.data() + literal.size()) return std::string(literal);
  const double magnitude = value < 0 ? -value : value;
  const bool scientific = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  std::array<char, 64> buffer{};
  const auto written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                    scientific ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buffer.data(), written.ptr);
  // encoding/json writes e-07 as e-7.
  const std::size_t n = text.size();
  // E.g. "1e-7" prints as "1e-07" and becomes "1e-7"; positive exponents such as "1e+21" are left
  // alone.
  if (scientific && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  return text;
}

// Returns the error for the first malformed % escape, or an empty string when every % is followed
// by two hex digits.
std::string path_unescape_error(std::string_view text) {
  const auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // The quoted part is up to three characters from the '%', e.g. "%2g", or just "%" at the end.
    if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) {
      return "invalid URL escape " + go_quote(text.substr(i, 3));
    }
    i += 2;
  }
  return {};
}

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// strconv's underscoreOK: "_" only between digits, or after a base prefix.
bool underscore_ok(std::string_view s) {
  // saw holds the class of the last character: '^' start, '0' digit or base prefix, '_'
  // underscore, '!' anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    // A base prefix counts as a digit, so "0x_1f" is accepted while "_1", "1__0" and "1_" are not.
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// bytes.TrimRight(line, " \t\r") of the line up to '\n', and the text after it.
std::pair<std::string_view, std::string_view> get_line(std::string_view data) {
  const std::size_t newline = data.find('\n');
  std::string_view line = data.substr(0, newline);
  const std::string_view rest =
      newline == std::string_view::npos ? std::string_view() : data.substr(newline + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return {line, rest};
}

// base64.StdEncoding.Decode, which skips line breaks; nothing when the text is not base64.
std::optional<std::vector<std::uint8_t>> decode_base64_std(std::string_view text) {
  std::string clean;
  for (const char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // After line breaks are removed the length must be a multiple of four.
  if (clean.size() % 4 != 0) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int padding = 0;
    unsigned bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      // Padding is allowed only in the last quantum at positions 2 or 3; "QQ==" gives bits
      // 0x410000 and one byte, 0x41.
      if (c == '=' && last && k >= 2) {
        ++padding;
        bits <<= 6;
        continue;
      }
      const int v = value(c);
      // A data character after padding, as in "QQ=Q", or '=' earlier in a quantum fails.
      if (v < 0 || padding > 0) return std::nullopt;
      bits = bits << 6 | static_cast<unsigned>(v);
    }
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(bits));
  }
  return out;
}

// One DER element at `at`: its tag, and where its content starts and ends.
struct DerElement {
  // content is the offset of the first content byte; end is one past the last.
  std::uint8_t tag = 0;
  std::size_t content = 0;
  std::size_t end = 0;
};
// Reads only below limit; the short form holds lengths under 0x80, the long form one to four
// length bytes, e.g. 30 82 01 0a gives length 266 with content at at+4.
std::optional<DerElement> der_element(const std::vector<std::uint8_t>& der, std::size_t at,
                                      std::size_t limit) {
  if (at + 2 > limit) return std::nullopt;
  DerElement element;
  element.tag = der[at];
  std::size_t length = der[at + 1];
  std::size_t pos = at + 2;
  if (length & 0x80U) {
    const std::size_t count = length & 0x7fU;
    // The indefinite form 0x80 and more than four length bytes are rejected.
    if (count == 0 || count > 4 || pos + count > limit) return std::nullopt;
    length = 0;
    for (std::size_t k = 0; k < count; ++k) length = length << 8 | der[pos++];
  }
  if (pos + length > limit) return std::nullopt;
  element.content = pos;
  element.end = pos + length;
  return element;
}

// Requires one SEQUENCE spanning all bytes whose content is exactly SEQUENCE, SEQUENCE, BIT
// STRING, the three top-level parts of an X.509 certificate.
bool looks_like_certificate(const std::vector<std::uint8_t>& der) {
  const auto outer = der_element(der, 0, der.size());
  if (!outer || outer->tag != 0x30 || outer->end != der.size()) return false;
  std::size_t at = outer->content;
  for (const int tag : {0x30, 0x30, 0x03}) {
    const auto element = der_element(der, at, outer->end);
    if (!element || element->tag != tag) return false;
    at = element->end;
  }
  return at == outer->end;
}

}  // namespace

// base 0 takes the base from a prefix; bits caps the value, e.g. 16 gives 65535.
kv::Result<std::uint64_t> parse_uint(std::string_view text, int base, int bits) {
  const std::string quoted = go_quote(text);
  const auto syntax = [&] {
    return kv::fail("strconv.ParseUint: parsing " + quoted + ": invalid syntax");
  };
  if (text.empty()) return syntax();
  const bool base0 = base == 0;
  std::string_view s = text;
  if (base0) {
    base = 10;
    // "0x1f" gives 31 and "017" is octal 15; a prefix needs a digit after it, so "0x" alone
    // becomes octal "x" and fails.
    if (s[0] == '0') {
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  const std::uint64_t max = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    int digit = 0;
    // Underscores are skipped only with base 0 and are checked afterwards against the whole text.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = lower(c) - 'a' + 10;
    } else {
      return syntax();
    }
    if (digit >= base) return syntax();
    const auto b = static_cast<std::uint64_t>(base);
    // Overflow is caught before multiplying: with bits 8, "256" has n 25 at its last digit, above
    // (255 - 6) / 10 = 24.
    if (n > (max - static_cast<std::uint64_t>(digit)) / b) {
      return kv::fail("strconv.ParseUint: parsing " + quoted + ": value out of range");
    }
    n = n * b + static_cast<std::uint64_t>(digit);
  }
  if (underscores && !underscore_ok(text)) return syntax();
  return n;
}

// Searches for a BEGIN line at the start or after a newline; on any mismatch it resumes searching
// after that BEGIN line, and rest becomes the text after the block, or all of data when none is
// found.
std::optional<PemBlock> pem_decode(std::string_view data, std::string_view& rest) {
  constexpr std::string_view kBegin = "\n-----BEGIN ";
  constexpr std::string_view kEnd = "\n-----END ";
  constexpr std::string_view kDashes = "-----";
  std::string_view cursor = data;
  while (true) {
    if (cursor.starts_with(kBegin.substr(1))) {
      cursor.remove_prefix(kBegin.size() - 1);
    } else if (const std::size_t at = cursor.find(kBegin); at != std::string_view::npos) {
      cursor.remove_prefix(at + kBegin.size());
    } else {
      rest = data;
      return std::nullopt;
    }
    auto [type_line, after_type] = get_line(cursor);
    cursor = after_type;
    // The type line must end in five dashes; otherwise the search moves on.
    if (!type_line.ends_with(kDashes)) continue;
    type_line.remove_suffix(kDashes.size());
    PemBlock block;
    block.type = std::string(type_line);
    while (true) {
      if (cursor.empty()) {
        rest = data;
        return std::nullopt;
      }
      const auto [line, next] = get_line(cursor);
      // Lines containing ':' are headers, only flagged; running out of text inside them means no
      // block.
      if (line.find(':') == std::string_view::npos) break;
      block.has_headers = true;
      cursor = next;
    }
    std::size_t end_index = 0;
    std::size_t trailer_index = 0;
    // With no headers an END line may follow at once, leaving an empty body since end_index stays
    // 0.
    if (!block.has_headers && cursor.starts_with(kEnd.substr(1))) {
      trailer_index = kEnd.size() - 1;
    } else {
      // kEnd starts with a newline, so END must begin a line.
      end_index = cursor.find(kEnd);
      if (end_index == std::string_view::npos) continue;
      trailer_index = end_index + kEnd.size();
    }
    std::string_view trailer = cursor.substr(trailer_index);
    const std::size_t trailer_size = type_line.size() + kDashes.size();
    if (trailer.size() < trailer_size) continue;
    const std::string_view rest_of_line = trailer.substr(trailer_size);
    trailer = trailer.substr(0, trailer_size);
    // The END line must repeat the type, e.g. "-----END CERTIFICATE-----" for type CERTIFICATE.
    if (!trailer.starts_with(type_line) || !trailer.ends_with(kDashes)) continue;
    // Only spaces, tabs or carriage returns may follow on the END line.
    if (!get_line(rest_of_line).first.empty()) continue;
    std::string body;
    // Spaces and tabs are dropped here; decode_base64_std drops the line breaks.
    for (const char c : cursor.substr(0, end_index)) {
      if (c != ' ' && c != '\t') body += c;
    }
    auto bytes = decode_base64_std(body);
    if (!bytes) continue;
    block.bytes = std::move(*bytes);
    // rest starts on the line after END.
    rest = get_line(cursor.substr(end_index + kEnd.size() - 1)).second;
    return block;
  }
}

// Walks the blocks in order and answers true at the first header-free CERTIFICATE block with
// certificate-shaped bytes, and false once no further block decodes or for empty data.
bool has_pem_certificate(std::string_view data) {
  std::string_view rest = data;
  while (!rest.empty()) {
    std::string_view next;
    const auto block = pem_decode(rest, next);
    if (!block) return false;
    rest = next;
    if (block->type == "CERTIFICATE" && !block->has_headers &&
        looks_like_certificate(block->bytes)) {
      return true;
    }
  }
  return false;
}

}  // namespace standin
