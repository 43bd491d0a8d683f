/*
 * Gives the Linux answers for running sing-box: the executable names to look for, no TUN driver
 * library, process rules by base name, and messages asking for root or CAP_NET_ADMIN.
 */
#include "platform/singbox_system.h"

namespace kv::platform {

std::vector<std::string> singbox_executable_names() {
  return {"sing-box-x86_64-unknown-linux-gnu", "sing-box"};
}

std::optional<std::string> tun_driver_library_name() {
  return std::nullopt;
}

ProcessNameRule process_name_rule() {
  return ProcessNameRule::base_name;
}

const TunRightsTexts& tun_rights_texts() {
  // This is a function-local static, built once on the first call, so the returned reference stays
  // valid for the rest of the program.
  static const TunRightsTexts texts{
      "Нужны права root или CAP_NET_ADMIN. Закройте приложение и запустите его от имени root "
      "или с правом CAP_NET_ADMIN.",
      "Закройте приложение и запустите его от имени root или с правом CAP_NET_ADMIN.",
      "Запустите приложение от имени root или с правом CAP_NET_ADMIN и попробуйте снова.",
  };
  return texts;
}

}  // namespace kv::platform
