/*
 * On Linux, starting a program through the desktop always fails, and installers are reported as
 * unstartable.
 */
#include "platform/open_with_desktop.h"

namespace kv::platform {

Status open_with_desktop(const std::filesystem::path& /*program*/,
                         const std::string& /*parameters*/) {
  return fail("opening installers is supported on Windows only");
}

bool can_start_installers() {
  return false;
}

}  // namespace kv::platform
