#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

TEST(Base64, RoundTripsEveryPaddingLength) {
  const std::string bytes("\x00\xff\x10 Karvessa \xe0\x80", 15);
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    const std::string part = bytes.substr(0, length);
    EXPECT_EQ(decode_base64(encode_base64(part)), part) << length;
  }
  EXPECT_EQ(encode_base64("Ma"), "TWE=");
  EXPECT_EQ(encode_base64("M"), "TQ==");
  EXPECT_EQ(decode_base64("+/+/"), std::string("\xfb\xff\xbf"));
}

TEST(Base64, RejectsAnythingButStrictStandardBase64) {
  for (const char* text : {"TWE", "TW=E", "TQ=", "T===", "TQ==TQ==", "TW E", "TWE=\n", "-_-_",
                           "TR==", "TWF=", "\xe0WE=", "===="}) {
    EXPECT_FALSE(decode_base64(text)) << text;
  }
}

}  // namespace
}  // namespace kv
