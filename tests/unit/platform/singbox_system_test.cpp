// The Linux facts about sing-box: its names, no driver library, file names as they are, and the
// rights guidance naming root or CAP_NET_ADMIN.
#include "platform/singbox_system.h"

#include <gtest/gtest.h>

namespace kv::platform {
namespace {

TEST(LinuxSingboxSystem, NamesRuleAndTexts) {
  EXPECT_EQ(singbox_executable_names(),
            (std::vector<std::string>{"sing-box-x86_64-unknown-linux-gnu", "sing-box"}));
  EXPECT_EQ(tun_driver_library_name(), std::nullopt);
  EXPECT_EQ(process_name_rule(), ProcessNameRule::base_name);
  const TunRightsTexts& texts = tun_rights_texts();
  EXPECT_EQ(texts.needs_rights,
            "Нужны права root или CAP_NET_ADMIN. Закройте приложение и запустите его от имени "
            "root или с правом CAP_NET_ADMIN.");
  EXPECT_EQ(texts.after_failed_start,
            "Закройте приложение и запустите его от имени root или с правом CAP_NET_ADMIN.");
  EXPECT_EQ(texts.after_silent_exit,
            "Запустите приложение от имени root или с правом CAP_NET_ADMIN и попробуйте снова.");
}

}  // namespace
}  // namespace kv::platform
