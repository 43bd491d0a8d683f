#include "platform/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kv::platform {
namespace {

TEST(SystemErrorText, IsTheSystemMessageWithTheCode) {
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(system_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(system_error_text(EISDIR), "Is a directory (os error 21)");
}

TEST(SystemErrorText, UnknownCodeStillGivesAMessageAndTheCode) {
  const std::string text = system_error_text(98765);
  EXPECT_TRUE(text.ends_with(" (os error 98765)")) << text;
  const std::string message = text.substr(0, text.size() - std::string(" (os error 98765)").size());
  ASSERT_FALSE(message.empty());
  EXPECT_NE(message.back(), ' ');
}

TEST(SystemErrorText, LastErrorReadsErrno) {
  errno = ENOTDIR;
  EXPECT_EQ(last_system_error_text(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace kv::platform
