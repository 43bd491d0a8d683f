#include "util/percent_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "util/form_urlencoded.h"

namespace kv::url {
namespace {

// One decoder serves a URL path (the asset table's requests: "+" is itself) and form-encoded
// text (a connection URI's query: "+" is a space, and a form value is then made valid UTF-8).
// Only those two things may differ; malformed escapes are kept the same way in both.
struct DecodeCase {
  std::string text;
  std::string path;        // percent_decode(text)
  std::string plus_space;  // percent_decode(text, Plus::space)
  std::string form_value;  // the value of "k=<text>"
};

const DecodeCase kDecodeCases[] = {
    {"%41%62%2F%2f", "Ab//", "Ab//", "Ab//"},
    {"a+b", "a+b", "a b", "a b"},
    {"%2B+%2b", "+++", "+ +", "+ +"},
    {"%20", " ", " ", " "},
    {"%", "%", "%", "%"},
    {"a%4", "a%4", "a%4", "a%4"},
    {"%4", "%4", "%4", "%4"},
    {"%G1%4g", "%G1%4g", "%G1%4g", "%G1%4g"},
    {"%%41", "%A", "%A", "%A"},
    {"%+41", "%+41", "% 41", "% 41"},
    {"%FF", "\xFF", "\xFF", "\xEF\xBF\xBD"},
    {"%D0%B7%D0%BD%D0%B0%D0%BA", "знак", "знак", "знак"},
    {"%00", std::string(1, '\0'), std::string(1, '\0'), std::string(1, '\0')},
};

TEST(PercentDecode, PathAndFormDifferOnlyInPlusAndUtf8) {
  for (const DecodeCase& c : kDecodeCases) {
    EXPECT_EQ(percent_decode(c.text), c.path) << c.text;
    EXPECT_EQ(percent_decode(c.text, Plus::space), c.plus_space) << c.text;
    const std::vector<std::pair<std::string, std::string>> pairs = {{"k", c.form_value}};
    EXPECT_EQ(parse_form_urlencoded("k=" + c.text), pairs) << c.text;
  }
}

}  // namespace
}  // namespace kv::url
