// What sing-box needs and does on this system: the names its executable ships under, the TUN
// driver library it loads, how its `process_name` rule names a program, and how the user is
// told to get the rights that opening the TUN adapter needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

// The file names of sing-box in the order they are looked for: the bundle's target-triple name
// first, the plain name last (the name the resource path carries).
std::vector<std::string> singbox_executable_names();

// The TUN driver library that must lie beside the program; none where the kernel provides TUN.
std::optional<std::string> tun_driver_library_name();

// How sing-box matches a running program against a `process_name` entry.
enum class ProcessNameRule {
  // Windows: the executable's file name, which ends in ".exe". A user's entry keeps its own text
  // (a path included) and gets ".exe" appended unless it ends with it in any letter case.
  exe_suffix,
  // Linux: the executable's file name as it is. A user's entry gives its base name (the text
  // after its last "/"), without any suffix.
  base_name,
};

// The rule of this system.
ProcessNameRule process_name_rule();

// The `process_name` entry for a split-tunnel entry under `rule`, after trimming white space
// (Unicode sense) at both ends; nothing when no name is left.
std::optional<std::string> normalize_process_name(std::string_view entry, ProcessNameRule rule);

// The guidance shown when sing-box lacks the rights to open the TUN adapter (Windows:
// administrator rights; Linux: root or CAP_NET_ADMIN), in Russian.
struct TunRightsTexts {
  // Returned by a connect that the rights test refuses.
  std::string_view needs_rights;
  // Follows "Не удалось подключиться (код N). " when the log or the rights test points at
  // missing rights.
  std::string_view after_failed_start;
  // Follows "Подключение прервалось (код N). " when sing-box left no log at all.
  std::string_view after_silent_exit;
};

const TunRightsTexts& tun_rights_texts();

}  // namespace kv::platform
