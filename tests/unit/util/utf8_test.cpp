#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::utf8 {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string fffd(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kFffd;
  return out;
}

struct RepairCase {
  const char* name;
  std::string bytes;
  std::string repaired;
};

// Each maximal invalid subpart becomes exactly one U+FFFD; a byte that cannot continue a
// sequence ends it and is then read again as a lead byte.
const RepairCase kRepairCases[] = {
    {"empty", "", ""},
    {"ascii", "vless://h", "vless://h"},
    {"multi-byte", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
    {"byte order mark kept",
     "\xEF\xBB\xBF"
     "a",
     "\xEF\xBB\xBF"
     "a"},
    {"replacement character kept", kFffd, kFffd},
    {"lone continuation", "a\x80z", "a" + fffd(1) + "z"},
    {"C0 and C1 never lead", "\xC0\x80\xC1\xBF", fffd(4)},
    {"F5 and above never lead", "\xF5\x80\xFE\xFF", fffd(4)},
    {"two-byte cut at end", "a\xC3", "a" + fffd(1)},
    {"two-byte cut by ascii", "\xC3(", fffd(1) + "("},
    {"three-byte cut is one subpart", "\xE2\x82(", fffd(1) + "("},
    {"four-byte cut is one subpart", "\xF0\x9F\x98", fffd(1)},
    {"four-byte cut by a new lead", "\xF0\x9F\xC3\xA9", fffd(1) + "\xC3\xA9"},
    {"overlong three-byte", "\xE0\x80\x80", fffd(3)},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", fffd(4)},
    {"surrogate", "\xED\xA0\x80", fffd(3)},
    {"above U+10FFFF", "\xF4\x90\x80\x80", fffd(4)},
    {"extra continuation", "\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80" + fffd(1)},
    {"last valid code points", "\xED\x9F\xBF\xF4\x8F\xBF\xBF", "\xED\x9F\xBF\xF4\x8F\xBF\xBF"},
};

TEST(Utf8, RepairReplacesEachMaximalInvalidSubpart) {
  for (const auto& c : kRepairCases) {
    EXPECT_EQ(to_valid_utf8(c.bytes), c.repaired) << c.name;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.repaired) << c.name;
  }
}

TEST(Utf8, DecodeGivesCodePointsAndReplacements) {
  EXPECT_EQ(decode("a\xC3\xA9\xF0\x9F\x98\x80"), U"a\u00E9\U0001F600");
  EXPECT_EQ(decode("\xE2\x82z\xFF"), U"\uFFFDz\uFFFD");
  EXPECT_EQ(decode(std::string("\0x", 2)), std::u32string(U"\0x", 2));
}

TEST(Utf8, EncodeRoundTripsAtEveryLengthBoundary) {
  const std::u32string boundaries = {0x00,   0x7F,   0x80,   0x7FF,   0x800,
                                     0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
  const std::string bytes = encode(boundaries);
  EXPECT_TRUE(is_valid_utf8(bytes));
  EXPECT_EQ(bytes.size(), 1u + 1 + 2 + 2 + 3 + 3 + 3 + 3 + 4 + 4);
  EXPECT_EQ(decode(bytes), boundaries);
}

TEST(Utf8, EncodeReplacesValuesThatAreNotScalarValues) {
  std::string out;
  append_code_point(out, 0xD800);
  append_code_point(out, 0xDFFF);
  append_code_point(out, 0x110000);
  EXPECT_EQ(out, fffd(3));
}

}  // namespace
}  // namespace kv::utf8
