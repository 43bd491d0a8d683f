#include "util/form_urlencoded.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kv::url {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct FormCase {
  std::string query;
  Pairs pairs;
};

const FormCase kFormCases[] = {
    {"", {}},
    {"&&", {}},
    {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
    {"x", {{"x", ""}}},
    {"=x", {{"", "x"}}},
    {"=", {{"", ""}}},
    {"a=b=c", {{"a", "b=c"}}},
    {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
    {"a+b=c+d", {{"a b", "c d"}}},
    {"%2B=%2b", {{"+", "+"}}},
    {"k=%20%3D%26", {{"k", " =&"}}},
    {"%zz=%2=%", {{"%zz", "%2=%"}}},
    {"k=%%41", {{"k", "%A"}}},
    {"k=%41%4", {{"k", "A%4"}}},
    {"sni=%E4%B8%AD&x=%e4%b8%ad", {{"sni", "\xE4\xB8\xAD"}, {"x", "\xE4\xB8\xAD"}}},
    {"k=%FF", {{"k", "\xEF\xBF\xBD"}}},
    {"k=%C3%28", {{"k", "\xEF\xBF\xBD("}}},
    {"k=%E4%B8", {{"k", "\xEF\xBF\xBD"}}},
    {"k=%C3%A9%FF%C3%A9", {{"k", "\xC3\xA9\xEF\xBF\xBD\xC3\xA9"}}},
    {"%EF%BB%BFk=1", {{"\xEF\xBB\xBFk", "1"}}},
    {"k=%00", {{"k", std::string(1, '\0')}}},
    {"raw=\xC3\xA9\xFF", {{"raw", "\xC3\xA9\xEF\xBF\xBD"}}},
};

TEST(FormUrlencoded, DecodesNamesAndValues) {
  for (const auto& c : kFormCases) EXPECT_EQ(parse_form_urlencoded(c.query), c.pairs) << c.query;
}

TEST(FormUrlencoded, QueryMapKeepsTheLastValueOfARepeatedName) {
  const auto map = query_map("sni=a.example&fp=chrome&sni=b.example&flow");
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.find(std::string_view("sni"))->second, "b.example");
  EXPECT_EQ(map.at("fp"), "chrome");
  EXPECT_EQ(map.at("flow"), "");
  EXPECT_TRUE(query_map("&&").empty());
}

}  // namespace
}  // namespace kv::url
