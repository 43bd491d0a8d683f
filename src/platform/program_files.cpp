#include "platform/program_files.h"

#include "util/ascii.h"

namespace kv::platform {

bool names_programs(const std::vector<std::string>& extensions) {
  return extensions.size() == 1 && ascii::iequals(extensions.front(), "exe");
}

}  // namespace kv::platform
