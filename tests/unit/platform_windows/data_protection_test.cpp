// DPAPI protection of the profile and telling a protected file from a plain one.
#include "platform/data_protection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::platform {
namespace {

const std::string kHeader("\0KVDPAPI", 8);

class WindowsDataProtection : public ::testing::Test {
 protected:
  // DPAPI keeps its keys itself; the folders are never used.
  FixedAppDirs dirs_{fail("unknown path"), fail("unknown path")};
  std::unique_ptr<DataProtection> protection_ = make_user_data_protection(dirs_);
};

TEST_F(WindowsDataProtection, RoundTripsBehindTheFixedHeader) {
  const auto other = make_user_data_protection(dirs_);
  const std::vector<std::string> plains = {"", "{\"connection_uri\":\"vless://secret@h\"}",
                                           std::string("\0\x01\xff", 3), std::string(100000, 'x')};
  for (const std::string& plain : plains) {
    const auto blob = protection_->protect(plain);
    ASSERT_TRUE(blob) << blob.error();
    EXPECT_TRUE(blob->starts_with(kHeader));
    EXPECT_GT(blob->size(), kHeader.size());
    EXPECT_TRUE(protection_->is_protected(*blob));
    if (plain.size() > 3) {
      EXPECT_EQ(blob->find(plain), std::string::npos);
    }
    EXPECT_EQ(protection_->unprotect(*blob), plain);
    EXPECT_EQ(other->unprotect(*blob), plain);  // the key is the user's, not the object's
  }
}

TEST_F(WindowsDataProtection, PlainJsonIsNotProtected) {
  for (const std::string& bytes :
       {std::string("{\"connection_uri\":\"vless://u@h\"}"), std::string(""),
        std::string("\xEF\xBB\xBF{}"), kHeader.substr(0, 7), std::string("KVDPAPI\0", 8)}) {
    EXPECT_FALSE(protection_->is_protected(bytes));
    EXPECT_EQ(protection_->unprotect(bytes).error(),
              "protected data cannot be read: it does not start with the expected header");
  }
}

TEST_F(WindowsDataProtection, DamagedBlobsAreRefused) {
  const auto blob = protection_->protect("{\"connection_uri\":\"vless://secret@h\"}");
  ASSERT_TRUE(blob) << blob.error();
  const std::string unreadable =
      "protected data cannot be read: it was written for another user or has been damaged";

  std::string flipped = *blob;
  flipped[flipped.size() - 5] = static_cast<char>(flipped[flipped.size() - 5] ^ 0x40);
  for (const std::string& damaged :
       {flipped, blob->substr(0, blob->size() / 2), kHeader, kHeader + "not a DPAPI blob"}) {
    EXPECT_EQ(protection_->unprotect(damaged).error(), unreadable);
  }
}

}  // namespace
}  // namespace kv::platform
