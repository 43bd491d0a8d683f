#include "platform/program_files.h"

namespace kv::platform {

bool names_programs(const std::vector<std::string>& extensions) {
  if (extensions.size() != 1 || extensions.front().size() != 3) return false;
  std::string lower = extensions.front();
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "exe";
}

}  // namespace kv::platform
