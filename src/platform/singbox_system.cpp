#include "platform/singbox_system.h"

#include "util/ascii.h"
#include "util/unicode_space.h"

namespace kv::platform {
namespace {

bool ends_with_exe(std::string_view name) {
  return name.size() >= 4 && ascii::iequals(name.substr(name.size() - 4), ".exe");
}

}  // namespace

std::optional<std::string> normalize_process_name(std::string_view entry, ProcessNameRule rule) {
  std::string_view name = trim_unicode_white_space(entry);
  if (rule == ProcessNameRule::base_name) {
    // A chosen file is stored as its full path; sing-box compares the file name only.
    if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
      name.remove_prefix(slash + 1);
    name = trim_unicode_white_space(name);
    if (name.empty()) return std::nullopt;
    return std::string(name);
  }
  if (name.empty()) return std::nullopt;
  std::string out(name);
  if (!ends_with_exe(out)) out += ".exe";
  return out;
}

}  // namespace kv::platform
