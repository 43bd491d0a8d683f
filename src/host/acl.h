// Which commands of the components the page may call, and from where.
//
// A component command is called as "plugin:" + component + "|" + command, e.g.
// "plugin:dialog|open". The tables below are what a program's grants resolve to: every allowed
// command with the windows and origin it is allowed for, and the scopes that go with a command
// (for instance, which programs a command may run). The program grants its components'
// permissions when it builds its application context; the tables are only read from then on.
// The host knows the permissions of its own parts only (below); each component of the program
// brings its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace kv::host {

// Where the calling page comes from: the application's own origin, or a remote address.
enum class ExecutionContext { local, remote };

struct AclEntry {
  ExecutionContext context = ExecutionContext::local;
  std::vector<std::string> windows;    // window-label patterns ("*" and "?" wildcards)
  std::vector<std::string> webviews;   // webview-label patterns
  std::optional<std::uint32_t> scope;  // key into PermissionTables::scopes

  bool operator==(const AclEntry&) const = default;
};

// Scope entries are the component's own JSON objects; for the command-execution component
// {"name": program, "sidecar": bool, "args": true | [...]}.
struct CommandScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;

  bool operator==(const CommandScope&) const = default;
};

struct PermissionTables {
  // Command key -> the entries that allow it. A command granted twice has two equal entries.
  std::map<std::string, std::vector<AclEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<AclEntry>, std::less<>> denied;
  std::map<std::uint32_t, CommandScope> scopes;

  bool operator==(const PermissionTables&) const = default;
};

// A permission of a component: the commands it allows, e.g. the default set of "dialog".
struct Permission {
  std::string_view component;
  std::vector<std::string_view> commands;
};

// Allows each command of the permission for the windows matching `window`, on the application's
// own origin, with the scope numbered `scope` when given. A command granted twice has two equal
// entries.
void grant(PermissionTables& tables, const Permission& permission, std::string_view window,
           std::optional<std::uint32_t> scope = std::nullopt);

// Adds a command scope under the next free number (1 for the first) and gives that number.
std::uint32_t add_scope(PermissionTables& tables, CommandScope scope);

// The permissions of the host's own parts. "core:default" groups the default sets of the nine
// core parts: path, event, window, webview, app, image, resources, menu and tray.
const std::vector<Permission>& core_default_permissions();
// "core:tray:default", also one of the sets above.
const Permission& core_tray_default_permission();
// The default sets of the dialog and process components.
const Permission& dialog_default_permission();
const Permission& process_default_permission();

// Decides one call of the page. A component command ("plugin:...") is allowed when an entry of
// `allowed` under the whole name is for this origin and matches the window label, and no entry
// of `denied` does; the result is then the scope of the matching entries as
// {"allow": [...], "deny": [...]}, or nothing for a command without scope. Several matching
// entries allow the call once. The program's own commands (names without "plugin:") are not
// looked up: they are allowed, without scope, from the application's own origin.
// Refused calls fail with "Command <name> not allowed by ACL".
Result<std::optional<nlohmann::json>> authorize(const PermissionTables& tables,
                                                std::string_view command,
                                                std::string_view window_label, bool local_origin);

// Whether a scope returned by authorize (for `execute` or `spawn`) lets the component run this
// program: an allow entry names it as a sidecar and no deny entry names it.
bool scope_allows_program(const nlohmann::json& scope, std::string_view program);

// Label matching of window and webview patterns: "*" matches any run of characters, "?" one.
bool label_pattern_matches(std::string_view pattern, std::string_view label);

}  // namespace kv::host
