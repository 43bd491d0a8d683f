// The program's grants resolved, and how the page's calls are decided against them.
#include "app/product_context.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kv::app {
namespace {

using host::AclEntry;
using host::authorize;
using host::ExecutionContext;
using host::PermissionTables;
using host::scope_allows_program;

// Every command the page may call, by component, written out independently of the tables.
const std::vector<std::pair<std::string, std::vector<std::string>>> kGranted = {
    {"app",
     {"bundle_type", "framework_version", "identifier", "name", "register_listener",
      "remove_listener", "supports_multiple_windows", "version"}},
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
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
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"secure-store", {"get", "remove", "set"}},
    {"shell", {"execute", "open", "spawn"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",
      "available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "hide",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "scene_identifier",
      "set_focus",
      "show",
      "theme",
      "title",
      "unminimize"}},
};

// The one entry both shell scopes allow: the bundled sing-box sidecar, with arguments permitted.
const nlohmann::json kSidecar = {{"args", true}, {"name", "binaries/sing-box"}, {"sidecar", true}};

// Builds the tables afresh for each test, so no test sees another's changes.
class PermissionTablesTest : public ::testing::Test {
 protected:
  PermissionTables tables_ = build_permission_tables();
};

// Keys take the form "plugin:<component>|<command>", built from kGranted rather than from the
// tables under test.
TEST_F(PermissionTablesTest, HoldExactlyTheGrantedCommands) {
  std::set<std::string> expected;
  for (const auto& [component, commands] : kGranted) {
    for (const std::string& command : commands) {
      expected.insert("plugin:" + component + "|" + command);
    }
  }
  std::set<std::string> actual;
  for (const auto& [key, entries] : tables_.allowed) actual.insert(key);

  // The 114 is the sum of the kGranted lists (app 8, menu 22, tray 12, window 32 and the rest); a
  // duplicate in kGranted would shrink the set and fail here.
  EXPECT_EQ(expected.size(), 114u);
  EXPECT_EQ(actual, expected);
  // Nothing is denied; a call not listed is refused only because it is absent.
  EXPECT_TRUE(tables_.denied.empty());
}

TEST_F(PermissionTablesTest, EveryEntryIsForWindowMainOnTheOwnOrigin) {
  for (const auto& [key, entries] : tables_.allowed) {
    // Tray commands carry two entries each; every other command carries one.
    const std::size_t expected_entries = key.starts_with("plugin:tray|") ? 2 : 1;
    EXPECT_EQ(entries.size(), expected_entries) << key;
    for (const AclEntry& entry : entries) {
      EXPECT_EQ(entry.context, ExecutionContext::local) << key;
      EXPECT_EQ(entry.windows, std::vector<std::string>{"main"}) << key;
      EXPECT_TRUE(entry.webviews.empty()) << key;
      std::optional<std::uint32_t> scope;
      // Only execute and spawn carry scopes, numbered 1 and 2; every other entry has none.
      if (key == "plugin:shell|execute") scope = 1;
      if (key == "plugin:shell|spawn") scope = 2;
      EXPECT_EQ(entry.scope, scope) << key;
    }
  }
  // Exactly two scope records, each allowing only the sidecar and denying nothing.
  ASSERT_EQ(tables_.scopes.size(), 2u);
  for (const std::uint32_t scope : {1u, 2u}) {
    EXPECT_EQ(tables_.scopes.at(scope).allow, std::vector<nlohmann::json>{kSidecar});
    EXPECT_TRUE(tables_.scopes.at(scope).deny.empty());
  }
}

TEST_F(PermissionTablesTest, ThePagesCallsFromWindowMainAreAllowedWithoutScope) {
  for (const char* command :
       {"plugin:dialog|open", "plugin:event|listen", "plugin:event|unlisten",
        "plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart",
        "plugin:tray|set_tooltip", "plugin:window|show"}) {
    // Arguments are the command, the calling window's label and whether the origin is local;
    // success holding nullopt means allowed with no scope.
    const auto decided = authorize(tables_, command, "main", true);
    ASSERT_TRUE(decided) << command << ": " << decided.error();
    EXPECT_EQ(*decided, std::nullopt) << command;
  }
}

// The window label must be exactly "main" and the origin local; case and a trailing space in the
// command also fail, and every refusal uses the same wording.
TEST_F(PermissionTablesTest, RefusedCallsNameTheCommand) {
  struct Case {
    const char* command;
    const char* window;
    bool local;
  };
  const Case cases[] = {
      {"plugin:window|close", "main", true},  // "allow-close" is not granted
      {"plugin:window|set_title", "main", true}, {"plugin:fs|read_file", "main", true},
      {"plugin:dialog|open", "settings", true},  // no other window
      {"plugin:dialog|open", "mainx", true},     {"plugin:dialog|open", "", true},
      {"plugin:dialog|open", "main", false},  // remote origin
      {"plugin:shell|execute", "main", false},   {"vpn_connect", "main", false},
      {"plugin:Dialog|open", "main", true},      {"plugin:dialog|open ", "main", true},
  };
  for (const Case& c : cases) {
    const auto decided = authorize(tables_, c.command, c.window, c.local);
    ASSERT_FALSE(decided) << c.command << " from " << c.window;
    EXPECT_EQ(decided.error(), "Command " + std::string(c.command) + " not allowed by ACL");
  }
}

// Names without the plugin prefix are allowed with no scope, even unknown ones; the refused remote
// vpn_connect case shows the origin is still checked.
TEST_F(PermissionTablesTest, OwnCommandsAreNotLookedUp) {
  for (const char* command : {"vpn_connect", "get_settings", "unknown_command"}) {
    const auto decided = authorize(tables_, command, "main", true);
    ASSERT_TRUE(decided) << command;
    EXPECT_EQ(*decided, std::nullopt);
  }
}

TEST_F(PermissionTablesTest, ExecuteAndSpawnMayRunOnlyTheSidecar) {
  for (const char* command : {"plugin:shell|execute", "plugin:shell|spawn"}) {
    const auto decided = authorize(tables_, command, "main", true);
    ASSERT_TRUE(decided) << command;
    ASSERT_TRUE(decided->has_value()) << command;
    // The first dereference opens the result, the second the optional scope inside it.
    const nlohmann::json& scope = **decided;
    EXPECT_TRUE(scope_allows_program(scope, "binaries/sing-box")) << command;
    // Another suffix, case, an absolute path, a parent-directory trick, another program and the
    // empty name are all refused: only the exact sidecar path passes.
    for (const char* program : {"sing-box", "binaries/sing-box.exe", "binaries/Sing-box",
                                "/usr/bin/sing-box", "binaries/sing-box/..", "sh", ""}) {
      EXPECT_FALSE(scope_allows_program(scope, program)) << command << " " << program;
    }
  }
}

}  // namespace
}  // namespace kv::app
