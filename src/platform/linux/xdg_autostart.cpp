#include "platform/linux/xdg_autostart.h"

#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/linux/xdg_dirs.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "util/ascii.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEntryGroup = "Desktop Entry";

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReservedInExec = " \t\n\r\"'\\><~|&;$*?#`()";
// Characters that need a backslash inside a quoted Exec argument.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

// The general escapes of string values in a desktop entry.
std::string escape_string_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// Whether a desktop entry, as written in its file, starts the program at sign-in: its
// [Desktop Entry] group has an Exec key and the entry is not switched off (Hidden=true or
// X-GNOME-Autostart-enabled=false, compared exactly as the desktop entry booleans are spelt).
bool entry_starts_program(std::string_view content) {
  bool in_entry_group = false;
  bool has_exec = false;
  bool switched_off = false;
  while (!content.empty()) {
    const auto end = content.find('\n');
    const std::string_view line = trim(content.substr(0, end));
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);

    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_entry_group =
          line.size() >= 2 && line.back() == ']' && line.substr(1, line.size() - 2) == kEntryGroup;
      continue;
    }
    if (!in_entry_group) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, equals));
    const std::string_view value = trim(line.substr(equals + 1));
    if (key == "Exec") {
      has_exec = true;
    } else if (key == "Hidden") {
      switched_off = switched_off || value == "true";
    } else if (key == "X-GNOME-Autostart-enabled") {
      switched_off = switched_off || value == "false";
    }
  }
  return has_exec && !switched_off;
}

}  // namespace

std::string autostart_file_name(std::string_view entry_name) {
  std::string name;
  name.reserve(entry_name.size() + 8);
  for (const char c : entry_name) {
    if (c == ' ' || c == '/') {
      name += '-';
    } else {
      name += ascii::to_lower(c);
    }
  }
  return name + ".desktop";
}

std::string quote_exec_argument(std::string_view argument) {
  const bool needs_quotes =
      argument.empty() || argument.find_first_of(kReservedInExec) != std::string_view::npos;
  std::string out;
  if (needs_quotes) out += '"';
  for (const char c : argument) {
    if (c == '%') {
      out += "%%";  // a single '%' would start a field code
      continue;
    }
    if (needs_quotes && kEscapedInQuotes.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  if (needs_quotes) out += '"';
  return out;
}

std::string exec_value(const fs::path& executable, const std::vector<std::string>& launch_args) {
  std::string value = quote_exec_argument(executable.string());
  for (const std::string& argument : launch_args) {
    value += ' ';
    value += quote_exec_argument(argument);
  }
  return escape_string_value(value);
}

XdgAutostart::XdgAutostart(Result<fs::path> autostart_dir, Result<fs::path> executable,
                           std::string entry_name, std::vector<std::string> launch_args)
    : autostart_dir_(std::move(autostart_dir)),
      executable_(std::move(executable)),
      entry_name_(std::move(entry_name)),
      launch_args_(std::move(launch_args)) {}

Result<fs::path> XdgAutostart::entry_path() const {
  if (!autostart_dir_) return autostart_dir_;
  return *autostart_dir_ / autostart_file_name(entry_name_);
}

Result<bool> XdgAutostart::is_enabled() {
  const auto path = entry_path();
  if (!path) return fail(path.error());
  const auto content = read_file_bytes(*path);
  if (!content) {
    // read_file_bytes gives the system's text; a missing entry is simply "not enabled".
    if (content.error() == system_error_text(ENOENT)) return false;
    return fail(content.error());
  }
  return entry_starts_program(*content);
}

Status XdgAutostart::enable() {
  const auto path = entry_path();
  if (!path) return fail(path.error());
  if (!executable_) return fail(executable_.error());
  if (auto made = create_dirs(path->parent_path()); !made) return made;

  std::string content = "[Desktop Entry]\n";
  content += "Type=Application\n";
  content += "Name=" + escape_string_value(entry_name_) + "\n";
  content += "Exec=" + exec_value(*executable_, launch_args_) + "\n";
  content += "X-GNOME-Autostart-enabled=true\n";
  content += "Hidden=false\n";
  content += "NoDisplay=false\n";
  // The entry names the command the desktop runs at every sign-in: only the user may change it.
  return replace_file(*path, content, /*owner_only=*/true);
}

Status XdgAutostart::disable() {
  const auto path = entry_path();
  if (!path) return fail(path.error());
  if (::unlink(path->c_str()) != 0) return fail(last_system_error_text());
  return {};
}

std::unique_ptr<Autostart> make_system_autostart(std::string entry_name,
                                                 std::vector<std::string> launch_args) {
  Result<fs::path> folder = xdg_config_home(system_env());
  if (folder) *folder /= "autostart";
  return std::make_unique<XdgAutostart>(std::move(folder), current_executable_path(),
                                        std::move(entry_name), std::move(launch_args));
}

}  // namespace kv::platform
