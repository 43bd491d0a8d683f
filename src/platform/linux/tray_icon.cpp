#include "platform/tray_icon.h"

namespace kv::platform {

Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconOptions /*options*/) {
  return fail("the platform layer has no tray icon on this system");
}

}  // namespace kv::platform
