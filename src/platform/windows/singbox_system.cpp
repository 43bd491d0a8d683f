#include "platform/singbox_system.h"

namespace kv::platform {

std::vector<std::string> singbox_executable_names() {
  return {"sing-box-x86_64-pc-windows-msvc.exe", "sing-box.exe"};
}

std::optional<std::string> tun_driver_library_name() {
  return "wintun.dll";
}

ProcessNameRule process_name_rule() {
  return ProcessNameRule::exe_suffix;
}

const TunRightsTexts& tun_rights_texts() {
  static const TunRightsTexts texts{
      "Нужны права администратора. Закройте приложение и запустите его от имени администратора.",
      "Закройте приложение и запустите его от имени администратора.",
      "Запустите приложение от имени администратора и попробуйте снова.",
  };
  return texts;
}

}  // namespace kv::platform
