#include "updater/manifest.h"

#include "util/json_strict.h"

#include <exception>

namespace kv::updater {
namespace {

constexpr std::string_view kDateShape =
    "expected YYYY-MM-DDTHH:MM:SS[.fraction] followed by Z or an offset such as +02:00";

// Reads `count` digits at `pos`; -1 when any is missing.
int digits_at(std::string_view s, std::size_t pos, std::size_t count) {
  if (pos + count > s.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A member that may be absent or null; present, it must be a string.
Result<std::optional<std::string>> optional_string(const nlohmann::json& object,
                                                   std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return fail("invalid type for `" + std::string(name) + "`: expected a string");
  }
  return std::optional<std::string>(it->get<std::string>());
}

Result<PlatformEntry> read_platform_entry(std::string_view key, const nlohmann::json& value) {
  const std::string where = "in the `platforms` entry `" + std::string(key) + "`";
  if (!value.is_object()) return fail("invalid type " + where + ": expected an object");
  auto url = optional_string(value, "url");
  if (!url) return fail(url.error() + " " + where);
  auto signature = optional_string(value, "signature");
  if (!signature) return fail(signature.error() + " " + where);
  if (!*url) return fail("the `url` field was not set " + where);
  if (!*signature) return fail("the `signature` field was not set " + where);
  return PlatformEntry{std::move(**url), std::move(**signature)};
}

}  // namespace

Status check_rfc3339(std::string_view s) {
  const int year = digits_at(s, 0, 4);
  const int month = digits_at(s, 5, 2);
  const int day = digits_at(s, 8, 2);
  const int hour = digits_at(s, 11, 2);
  const int minute = digits_at(s, 14, 2);
  const int second = digits_at(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || s[4] != '-' ||
      s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return fail(std::string(kDateShape));
  }
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return fail("the fraction of a second has no digits");
  }
  int offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int oh = digits_at(s, pos + 1, 2);
    const int om = digits_at(s, pos + 4, 2);
    if (oh < 0 || om < 0 || s[pos + 3] != ':') return fail(std::string(kDateShape));
    if (oh > 23) return fail("the offset hour is out of range");
    if (om > 59) return fail("the offset minute is out of range");
    offset_minutes = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return fail(std::string(kDateShape));
  }
  if (pos != s.size()) return fail("unexpected text after the date-time");

  if (month < 1 || month > 12) return fail("the month is out of range");
  if (day < 1 || day > days_in_month(year, month)) return fail("the day is out of range");
  if (hour > 23) return fail("the hour is out of range");
  if (minute > 59) return fail("the minute is out of range");
  if (second > 60) return fail("the second is out of range");
  if (second == 60) {
    // Leap seconds are inserted at 23:59:60 UTC only.
    const int utc = ((hour * 60 + minute - offset_minutes) % 1440 + 1440) % 1440;
    if (utc != 23 * 60 + 59) return fail("the second is out of range");
  }
  return {};
}

Result<Manifest> parse_manifest(std::string_view json_text) {
  auto document = json::parse_bounded(json_text);
  if (!document) return fail(document.error());
  return manifest_from_json(*document);
}

Result<Manifest> manifest_from_json(const nlohmann::json& document) {
  if (!document.is_object())
    return fail("invalid type for the updater response: expected an object");

  // "name" is the older spelling of "version"; "version" wins when both are there.
  auto version = optional_string(document, "version");
  if (!version) return fail(version.error());
  if (!*version) {
    version = optional_string(document, "name");
    if (!version) return fail(version.error());
  }
  if (!*version) return fail("the `version` field was not set on the updater response");

  Manifest m;
  const std::string& given = **version;
  m.version_text = given.substr(std::min(given.find_first_not_of('v'), given.size()));
  auto parsed = Version::parse(m.version_text);
  if (!parsed) return fail(parsed.error());
  m.version = std::move(*parsed);

  auto notes = optional_string(document, "notes");
  if (!notes) return fail(notes.error());
  m.notes = std::move(*notes);

  auto pub_date = optional_string(document, "pub_date");
  if (!pub_date) return fail(pub_date.error());
  if (*pub_date) {
    if (auto ok = check_rfc3339(**pub_date); !ok) {
      return fail("invalid value for `pub_date`: " + ok.error());
    }
  }
  m.pub_date = std::move(*pub_date);

  if (const auto it = document.find("platforms"); it != document.end() && !it->is_null()) {
    if (!it->is_object()) return fail("invalid type for `platforms`: expected an object");
    std::map<std::string, PlatformEntry> platforms;
    for (const auto& [key, value] : it->items()) {
      auto entry = read_platform_entry(key, value);
      if (!entry) return fail(entry.error());
      platforms.emplace(key, std::move(*entry));
    }
    m.platforms = std::move(platforms);
  }

  auto url = optional_string(document, "url");
  if (!url) return fail(url.error());
  m.url = std::move(*url);
  auto signature = optional_string(document, "signature");
  if (!signature) return fail(signature.error());
  m.signature = std::move(*signature);
  return m;
}

std::vector<std::string> default_platform_keys() {
  return {"windows-x86_64-nsis", "windows-x86_64"};
}

Result<PlatformEntry> select_platform(const Manifest& manifest,
                                      const std::vector<std::string>& keys) {
  if (manifest.platforms) {
    for (const auto& key : keys) {
      if (const auto it = manifest.platforms->find(key); it != manifest.platforms->end()) {
        return it->second;
      }
    }
    std::string list = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) list += ", ";
      list +=
          nlohmann::json(keys[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    list += "]";
    return fail("None of the fallback platforms `" + list +
                "` were found in the response `platforms` object");
  }
  if (!manifest.url) return fail("the `url` field was not set on the updater response");
  if (!manifest.signature) {
    return fail("the `signature` field was not set on the updater response");
  }
  return PlatformEntry{*manifest.url, *manifest.signature};
}

}  // namespace kv::updater
