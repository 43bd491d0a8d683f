/*
 * Checks the update manifest reader and the choice of download. parse_manifest turns JSON text
 * into a parsed version plus optional notes, date, per-platform entries and a top-level url and
 * signature, or returns an exact error text; check_rfc3339 judges the date on its own.
 * select_platform then takes a parsed manifest and a key list and returns one url and signature.
 * Errors are compared as whole strings, so any change to a message's wording shows up here.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/updater/updater_test_support.h"

namespace kv::updater {
namespace {

using testing::error_of;

TEST(Manifest, ReadsEveryMember) {
  // Both leading "v"s of the name are dropped, pub_date is kept as written, and the unknown
  // "extra" member is ignored.
  const auto m = parse_manifest(R"({
    "name": "vv1.4.0-beta.2", "notes": "Faster connect", "pub_date": "2025-05-01T12:30:00.25+02:00",
    "platforms": {"windows-x86_64": {"url": "https://dl.example/a.zip", "signature": "c2ln"}},
    "url": "https://dl.example/top.exe", "signature": "dG9w", "extra": [1, 2]})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version_text, "1.4.0-beta.2");
  EXPECT_EQ(m->version.to_string(), "1.4.0-beta.2");
  EXPECT_EQ(m->notes, "Faster connect");
  EXPECT_EQ(m->pub_date, "2025-05-01T12:30:00.25+02:00");
  ASSERT_TRUE(m->platforms);
  EXPECT_EQ(m->platforms->at("windows-x86_64").url, "https://dl.example/a.zip");
  EXPECT_EQ(m->platforms->at("windows-x86_64").signature, "c2ln");
  EXPECT_EQ(m->url, "https://dl.example/top.exe");
  EXPECT_EQ(m->signature, "dG9w");

  // "version" wins over "name"; absent optional members stay empty.
  const auto minimal = parse_manifest(R"({"version": "2.0.0", "name": "1.0.0"})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->version_text, "2.0.0");
  // Each optional member stays empty when absent, rather than taking a default value.
  EXPECT_FALSE(minimal->notes || minimal->pub_date || minimal->platforms || minimal->url ||
               minimal->signature);
}

TEST(Manifest, AcceptsRfc3339DateTimes) {
  // Lower-case t and z are accepted, and 2024-02-29 counts as a leap day.
  for (const char* date : {"2025-05-01T12:00:00Z", "2025-05-01t12:00:00z", "2024-02-29T00:00:00Z",
                           "2025-05-01T12:00:00.123456789-05:30", "2016-12-31T23:59:60Z",
                           "2017-01-01T00:59:60+01:00"}) {
    EXPECT_TRUE(check_rfc3339(date)) << date;
  }
}

TEST(Manifest, RefusesBadMembersWithTheirTexts) {
  // A missing member and a wrong type get different messages; inside a platforms entry, the
  // entry's key is appended.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"notes": "x"})", "the `version` field was not set on the updater response"},
      {R"({"version": 3})", "invalid type for `version`: expected a string"},
      {R"({"version": "1.2"})", "invalid version `1.2`: expected MAJOR.MINOR.PATCH"},
      {R"({"version": "1.0.0", "notes": false})", "invalid type for `notes`: expected a string"},
      {R"([1])", "invalid type for the updater response: expected an object"},
      {R"({"version": "1.0.0", "platforms": []})",
       "invalid type for `platforms`: expected an object"},
      {R"({"version": "1.0.0", "platforms": {"windows-x86_64": {"url": "u"}}})",
       "the `signature` field was not set in the `platforms` entry `windows-x86_64`"},
      {R"({"version": "1.0.0", "platforms": {"windows-x86_64": {"url": 1, "signature": "s"}}})",
       "invalid type for `url`: expected a string in the `platforms` entry `windows-x86_64`"},
      // pub_date: the reason follows the fixed prefix.
      {R"({"version": "1.0.0", "pub_date": "2025-05-01"})",
       "invalid value for `pub_date`: expected YYYY-MM-DDTHH:MM:SS[.fraction] followed by Z or "
       "an offset such as +02:00"},
      {R"({"version": "1.0.0", "pub_date": "2025-05-01 12:00:00Z"})",
       "invalid value for `pub_date`: expected YYYY-MM-DDTHH:MM:SS[.fraction] followed by Z or "
       "an offset such as +02:00"},
      {R"({"version": "1.0.0", "pub_date": "2025-13-01T00:00:00Z"})",
       "invalid value for `pub_date`: the month is out of range"},
      {R"({"version": "1.0.0", "pub_date": "2023-02-29T00:00:00Z"})",
       "invalid value for `pub_date`: the day is out of range"},
      {R"({"version": "1.0.0", "pub_date": "2025-05-01T24:00:00Z"})",
       "invalid value for `pub_date`: the hour is out of range"},
      {R"({"version": "1.0.0", "pub_date": "2025-05-01T12:00:60Z"})",
       "invalid value for `pub_date`: the second is out of range"},
      {R"({"version": "1.0.0", "pub_date": "2025-05-01T12:00:00.Z"})",
       "invalid value for `pub_date`: the fraction of a second has no digits"},
      {R"({"version": "1.0.0", "pub_date": "2025-05-01T12:00:00+24:00"})",
       "invalid value for `pub_date`: the offset hour is out of range"},
      {R"({"version": "1.0.0", "pub_date": "2025-05-01T12:00:00Z "})",
       "invalid value for `pub_date`: unexpected text after the date-time"},
  };
  for (const auto& [json, error] : cases) {
    const auto m = parse_manifest(json);
    ASSERT_FALSE(m) << json;
    EXPECT_EQ(m.error(), error) << json;
  }
}

TEST(Manifest, NotJsonGivesTheReadersText) {
  // The explicit length keeps all seven bytes; the text starts with bytes that cannot open a JSON
  // value.
  const auto m = parse_manifest(std::string_view("\x8f\x02{\"ver", 7));
  ASSERT_FALSE(m);
  // The error is the JSON library's own parse_error text, passed through unchanged.
  EXPECT_TRUE(m.error().starts_with("[json.exception.parse_error.101]")) << m.error();
}

TEST(Manifest, ADeeplyNestedManifestIsRefusedBeforeItIsRead) {
  // 100000 nested arrays sit far past the 128-level limit, and the manifest is refused before any
  // field is read.
  const std::string deep =
      R"({"version":"9.0.0","notes":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(parse_manifest(deep).error(), "invalid JSON: nesting deeper than 128 levels");
}

TEST(PlatformSelection, TakesTheFirstKeyPresentOrTheTopLevelDownload) {
  struct Case {
    const char* json;
    const char* url;  // nullptr: an error is expected
    const char* error;
  };
  // The default key list puts "windows-x86_64-nsis" ahead of "windows-x86_64", so nsis wins even
  // when listed second in the JSON.
  const Case cases[] = {
      {R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"plain","signature":"s"},
           "windows-x86_64-nsis":{"url":"nsis","signature":"s"}}})",
       "nsis", nullptr},
      {R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"plain","signature":"s"}}})",
       "plain", nullptr},
      // With "platforms" the top-level download is never used.
      {R"({"version":"1.0.0","url":"top","signature":"s",
           "platforms":{"linux-x86_64":{"url":"l","signature":"s"}}})",
       nullptr,
       "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were "
       "found in the response `platforms` object"},
      {R"({"version":"1.0.0","url":"top","signature":"s"})", "top", nullptr},
      {R"({"version":"1.0.0","signature":"s"})", nullptr,
       "the `url` field was not set on the updater response"},
      {R"({"version":"1.0.0","url":"top"})", nullptr,
       "the `signature` field was not set on the updater response"},
  };
  for (const auto& c : cases) {
    const auto m = parse_manifest(c.json);
    ASSERT_TRUE(m) << m.error();
    const auto entry = select_platform(*m, default_platform_keys());
    if (c.url) {
      ASSERT_TRUE(entry) << entry.error();
      EXPECT_EQ(entry->url, c.url);
      EXPECT_EQ(entry->signature, "s");
    } else {
      ASSERT_FALSE(entry) << c.json;
      EXPECT_EQ(entry.error(), c.error);
    }
  }
}

TEST(PlatformSelection, UsesTheGivenKeyList) {
  const auto m = parse_manifest(
      R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"mac","signature":"s"}}})");
  ASSERT_TRUE(m);
  // Keys are tried in the given order, and the first one present in platforms wins.
  EXPECT_EQ(select_platform(*m, {"linux-x86_64", "darwin-aarch64"})->url, "mac");
  // The error lists the keys that were tried, in brackets and quotes.
  EXPECT_EQ(error_of(select_platform(*m, {"linux-x86_64"})),
            "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response "
            "`platforms` object");
}

}  // namespace
}  // namespace kv::updater
