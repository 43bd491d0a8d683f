#include "util/json_strict.h"

#include <gtest/gtest.h>

namespace kv::json {
namespace {

TEST(JsonStrict, AcceptsOneValueWithSurroundingWhiteSpaceOnly) {
  for (const char* ok : {"{}", " \t\r\n{} \n", "[1]", "\"x\"", "null"}) {
    EXPECT_TRUE(parse_strict(ok).has_value()) << ok;
  }
  for (const char* bad : {"", " ", "{} x", "{}{}", "\xEF\xBB\xBF{}", "{\"a\":\"\xFF\"}", "{\x0c}",
                          "{\"a\":1,}", "[1] // c"}) {
    EXPECT_FALSE(parse_strict(bad).has_value()) << bad;
  }
}

TEST(JsonStrict, ReportsRepeatedKeysByPointer) {
  auto doc = parse_strict(R"({"a":1,"b":{"c":1,"c":2},"a":3,"l":[{"x/y":1,"x/y":2}]})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->repeated_keys, (std::vector<std::string>{"/b/c", "/a", "/l/0/x~1y"}));
  EXPECT_EQ(doc->value["a"], 3);
  EXPECT_EQ(doc->value["b"]["c"], 2);
  EXPECT_TRUE(doc->has_repeat_at_or_below("/b"));
  EXPECT_TRUE(doc->has_repeat_at_or_below("/a"));
  EXPECT_FALSE(doc->has_repeat_at_or_below("/l/1"));
  EXPECT_FALSE(doc->has_repeat_at_or_below("/"));
}

TEST(JsonStrict, KeepsInsertionOrderAndDeepNesting) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_strict(nested(128)).has_value());
  auto deep = parse_strict(nested(100000));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "invalid JSON: nesting deeper than 128 levels");
  auto doc = parse_strict(R"({"z":1,"a":2})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(dump_compact(doc->value), R"({"z":1,"a":2})");
}

TEST(JsonBounded, TheLibraryReadersGetTheSameDepthCap) {
  const std::string limit = std::string(128, '[') + std::string(128, ']');
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(check_depth(limit));
  // Brackets inside strings, after escaped quotes and backslashes too, are text, not nesting.
  EXPECT_TRUE(check_depth(R"(["\"[[[", "\\", ")" + std::string(500, '{') + R"("])"));
  EXPECT_EQ(check_depth(R"(["\\")" + std::string(200, '[')).error(),
            "invalid JSON: nesting deeper than 128 levels");
  EXPECT_EQ(parse_bounded(deep).error(), "invalid JSON: nesting deeper than 128 levels");
  EXPECT_EQ(parse_bounded_ordered(std::string(129, '{')).error(),
            "invalid JSON: nesting deeper than 128 levels");
  EXPECT_TRUE(parse_bounded(limit));
  EXPECT_EQ(dump_compact(*parse_bounded_ordered(R"({"z":1,"a":"]]]"})")), R"({"z":1,"a":"]]]"})");
  EXPECT_TRUE(parse_bounded("[1,").error().starts_with("[json.exception.parse_error.101]"));
}

}  // namespace
}  // namespace kv::json
