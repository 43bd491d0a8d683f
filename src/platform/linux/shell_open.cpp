/*
 * Opening a program through the shell always fails on Linux, and installers are reported as
 * unstartable.
 */
#include "platform/shell_open.h"

namespace kv::platform {

Status shell_open(const std::filesystem::path& /*program*/, const std::string& /*parameters*/) {
  return fail("opening installers is supported on Windows only");
}

bool can_start_installers() {
  return false;
}

}  // namespace kv::platform
