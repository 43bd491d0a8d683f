#include "util/semver.h"

#include <algorithm>
#include <charconv>

#include "util/join.h"

namespace kv {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::string invalid(std::string_view text, std::string_view reason) {
  return "invalid version `" + std::string(text) + "`: " + std::string(reason);
}

Result<std::uint64_t> parse_number(std::string_view whole, std::string_view part,
                                   std::string_view name) {
  if (!is_digits(part)) {
    return fail(invalid(whole, "the " + std::string(name) + " version must be a number"));
  }
  if (part.size() > 1 && part.front() == '0') {
    return fail(invalid(whole, "the " + std::string(name) + " version has a leading zero"));
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) {
    return fail(invalid(whole, "the " + std::string(name) + " version is too large"));
  }
  return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view whole, std::string_view part,
                                                   bool pre_release) {
  const std::string_view kind = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = part.find('.', start);
    const std::string_view id =
        part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return fail(invalid(whole, "empty " + std::string(kind) + " identifier"));
    if (!std::ranges::all_of(id, is_identifier_char)) {
      return fail(invalid(whole, "invalid character in " + std::string(kind) + " identifier `" +
                                     std::string(id) + "`"));
    }
    if (pre_release && is_digits(id) && id.size() > 1 && id.front() == '0') {
      return fail(invalid(
          whole, "the pre-release identifier `" + std::string(id) + "` has a leading zero"));
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers by value (by length first, since they may be longer than any integer
// type), numeric below alphanumeric, alphanumeric by ASCII. Build metadata allows leading zeros:
// equal values then fall back to the text so that the order stays total.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_num = is_digits(a);
  const bool b_num = is_digits(b);
  if (a_num && b_num) {
    const std::string_view a_trim = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view b_trim = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (const auto c = a_trim.size() <=> b_trim.size(); c != 0) return c;
    if (const auto c = a_trim.compare(b_trim) <=> 0; c != 0) return c;
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  if (text.empty()) return fail("invalid version: the text is empty");
  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
  bool has_pre = false;
  bool has_build = false;
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }

  std::string_view parts[3];
  std::size_t count = 0;
  std::size_t start = 0;
  while (count < 3) {
    const std::size_t dot = core.find('.', start);
    parts[count++] =
        core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
    if (count == 3) return fail(invalid(text, "expected MAJOR.MINOR.PATCH"));
  }
  if (count != 3) return fail(invalid(text, "expected MAJOR.MINOR.PATCH"));

  Version v;
  auto major = parse_number(text, parts[0], "major");
  if (!major) return fail(major.error());
  auto minor = parse_number(text, parts[1], "minor");
  if (!minor) return fail(minor.error());
  auto patch = parse_number(text, parts[2], "patch");
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre) {
    auto ids = parse_identifiers(text, pre, true);
    if (!ids) return fail(ids.error());
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(text, build, false);
    if (!ids) return fail(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

std::string Version::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + join(pre, ".");
  if (!build.empty()) out += "+" + join(build, ".");
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (const auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  return compare_identifiers(a.build, b.build);
}

}  // namespace kv
