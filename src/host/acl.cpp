/*
 * Holds the host's built-in permission sets and decides page calls against permission tables.
 * grant and add_scope fill the allowed map and the numbered scopes. authorize looks up a full
 * "plugin:" name, refuses on any matching denied entry, and otherwise merges the scopes of every
 * matching allowed entry into one allow/deny object. scope_allows_program later reads that object.
 * Window matching goes through entry_matches, which checks the origin first and then
 * label_pattern_matches over both pattern lists.
 */
#include "host/acl.h"

#include <utility>

namespace kv::host {
namespace {

// What the default set of each of the host's parts allows. The core parts come in through
// "core:default", which groups their default sets. "framework_version" is the app component's
// query of the desktop host's own version.
const Permission kAppDefault = {
    "app",
    {"bundle_type", "framework_version", "identifier", "name", "register_listener",
     "remove_listener", "supports_multiple_windows", "version"}};
const Permission kEventDefault = {"event", {"emit", "emit_to", "listen", "unlisten"}};
const Permission kImageDefault = {"image", {"from_bytes", "from_path", "new", "rgba", "size"}};
const Permission kMenuDefault = {"menu",
                                 {"append",
                                  "create_default",
                                  "get",
                                  "insert",
                                  "is_checked",
                                  "is_enabled",
                                  "items",
                                  "new",
                                  "popup",
                                  "prepend",
                                  "remove",
                                  "remove_at",
                                  "set_accelerator",
                                  "set_as_app_menu",
                                  "set_as_help_menu_for_nsapp",
                                  "set_as_window_menu",
                                  "set_as_windows_menu_for_nsapp",
                                  "set_checked",
                                  "set_enabled",
                                  "set_icon",
                                  "set_text",
                                  "text"}};
const Permission kPathDefault = {"path",
                                 {"basename", "dirname", "extname", "is_absolute", "join",
                                  "normalize", "resolve", "resolve_directory"}};
const Permission kResourcesDefault = {"resources", {"close"}};
const Permission kTrayDefault = {
    "tray",
    {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
     "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
     "set_title", "set_tooltip", "set_visible"}};
const Permission kWebviewDefault = {
    "webview",
    {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}};
const Permission kWindowDefault = {
    "window",
    {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
     "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
     "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
     "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
     "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
     "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
     "scale_factor",       "scene_identifier",   "theme",           "title"}};
const Permission kDialogDefault = {"dialog", {"message", "open", "save"}};
const Permission kProcessDefault = {"process", {"exit", "restart"}};

// ("dialog", "open") gives "plugin:dialog|open", the same form authorize receives, so keys that
// are granted must be built this way to be found.
std::string command_key(std::string_view component, std::string_view command) {
  std::string key = "plugin:";
  key += component;
  key += '|';
  key += command;
  return key;
}

std::string refusal(std::string_view command) {
  std::string text = "Command ";
  text += command;
  text += " not allowed by ACL";
  return text;
}

// The origin must agree exactly: a local entry never matches a remote call, and a remote entry
// never matches a local one. The window label is also tried against the webview patterns, so
// either list can admit the call. An entry with both lists empty matches nothing.
bool entry_matches(const AclEntry& entry, std::string_view window_label, bool local_origin) {
  if ((entry.context == ExecutionContext::local) != local_origin) return false;
  for (const std::string& pattern : entry.windows) {
    if (label_pattern_matches(pattern, window_label)) return true;
  }
  for (const std::string& pattern : entry.webviews) {
    if (label_pattern_matches(pattern, window_label)) return true;
  }
  return false;
}

// Only an object whose "name" is a string equal to the program counts; other shapes are skipped
// rather than treated as errors.
bool names_program(const nlohmann::json& entry, std::string_view program) {
  if (!entry.is_object()) return false;
  const auto name = entry.find("name");
  return name != entry.end() && name->is_string() && name->get_ref<const std::string&>() == program;
}

}  // namespace

// authorize merges the scope of every matching entry, so granting the same permission twice with
// one scope number puts that scope's items into the result twice.
void grant(PermissionTables& tables, const Permission& permission, std::string_view window,
           std::optional<std::uint32_t> scope) {
  for (std::string_view command : permission.commands) {
    tables.allowed[command_key(permission.component, command)].push_back(
        AclEntry{ExecutionContext::local, {std::string(window)}, {}, scope});
  }
}

std::uint32_t add_scope(PermissionTables& tables, CommandScope scope) {
  // The number follows the largest key in use, not the count: with scopes 1 and 5 present, the
  // next is 6.
  const std::uint32_t number = tables.scopes.empty() ? 1 : tables.scopes.rbegin()->first + 1;
  tables.scopes.emplace(number, std::move(scope));
  return number;
}

const std::vector<Permission>& core_default_permissions() {
  // Built once, on the first call, so the returned reference stays valid for the whole run.
  static const std::vector<Permission> sets = {kPathDefault,      kEventDefault, kWindowDefault,
                                               kWebviewDefault,   kAppDefault,   kImageDefault,
                                               kResourcesDefault, kMenuDefault,  kTrayDefault};
  return sets;
}

const Permission& core_tray_default_permission() {
  return kTrayDefault;
}
const Permission& dialog_default_permission() {
  return kDialogDefault;
}
const Permission& process_default_permission() {
  return kProcessDefault;
}

Result<std::optional<nlohmann::json>> authorize(const PermissionTables& tables,
                                                std::string_view command,
                                                std::string_view window_label, bool local_origin) {
  // Names without the prefix never touch the tables: any local call is allowed without scope, and
  // any remote one is refused.
  if (!command.starts_with("plugin:")) {
    if (local_origin) return std::optional<nlohmann::json>();
    return fail(refusal(command));
  }

  // Denials are checked before the allowed entries, so a matching deny wins even when an allow
  // entry also matches.
  if (const auto denied = tables.denied.find(command); denied != tables.denied.end()) {
    for (const AclEntry& entry : denied->second) {
      if (entry_matches(entry, window_label, local_origin)) return fail(refusal(command));
    }
  }

  const auto allowed = tables.allowed.find(command);
  if (allowed == tables.allowed.end()) return fail(refusal(command));

  bool matched = false;
  nlohmann::json allow = nlohmann::json::array();
  nlohmann::json deny = nlohmann::json::array();
  bool scoped = false;
  // Each matching entry allows the call. An entry without a scope, or with a number missing from
  // scopes, allows it but adds no items. For example, one matching entry with scope 1 (allow [A])
  // and one unscoped entry give {"allow":[A],"deny":[]}.
  for (const AclEntry& entry : allowed->second) {
    if (!entry_matches(entry, window_label, local_origin)) continue;
    matched = true;
    if (!entry.scope) continue;
    const auto scope = tables.scopes.find(*entry.scope);
    if (scope == tables.scopes.end()) continue;
    scoped = true;
    for (const nlohmann::json& item : scope->second.allow) allow.push_back(item);
    for (const nlohmann::json& item : scope->second.deny) deny.push_back(item);
  }
  if (!matched) return fail(refusal(command));
  // When no matching entry had a scope that resolves, the result is an empty optional, not empty
  // arrays.
  if (!scoped) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(
      nlohmann::json{{"allow", std::move(allow)}, {"deny", std::move(deny)}});
}

// A deny entry vetoes the program before any allow entry is looked at. An allow entry that names
// the program without "sidecar": true does not grant it.
bool scope_allows_program(const nlohmann::json& scope, std::string_view program) {
  if (!scope.is_object()) return false;
  const auto deny = scope.find("deny");
  if (deny != scope.end() && deny->is_array()) {
    for (const nlohmann::json& entry : *deny) {
      if (names_program(entry, program)) return false;
    }
  }
  const auto allow = scope.find("allow");
  if (allow == scope.end() || !allow->is_array()) return false;
  for (const nlohmann::json& entry : *allow) {
    if (!names_program(entry, program)) continue;
    const auto sidecar = entry.find("sidecar");
    if (sidecar != entry.end() && *sidecar == true) return true;
  }
  return false;
}

// The pattern "*b" against "abb": the "*" records star=0. "a" fails, so the match retries from
// label index 1. "b" matches and the pattern ends early at l=2, so it backtracks again with
// star_label=2. The last "b" matches, giving true.
bool label_pattern_matches(std::string_view pattern, std::string_view label) {
  // Iterative wildcard matching with one back-tracking point for the last "*".
  std::size_t p = 0;
  std::size_t l = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_label = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_label = l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++star_label;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace kv::host
