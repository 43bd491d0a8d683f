#include "platform/system_name.h"

namespace kv::platform {

std::string_view system_name() {
  return "windows";
}

}  // namespace kv::platform
