// The fixed description of a program that the desktop host works from: identity, windows, the
// web view's security settings, the build and installer settings the running program sees, the
// settings of its components, the package information, the default window icon, the embedded
// page and the permission tables. The program fills it in once at start-up (src/app for this
// one); nothing here is read from a file or changed at run time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/acl.h"
#include "util/result.h"
#include "util/semver.h"

namespace kv::host {

class AssetTable;

// A window of the program. The member defaults are the host's defaults for any window; the
// program sets what its windows have of their own.
struct WindowConfig {
  std::string label;
  std::string url;  // a page of the embedded asset table, on the application's own origin
  std::string title;
  // Logical pixels.
  double width = 800.0;
  double height = 600.0;
  std::optional<double> x;  // not set: the system places the window
  std::optional<double> y;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;  // not set: no upper limit
  std::optional<double> max_height;

  bool create = true;   // the window exists from start-up
  bool visible = true;  // shown at start (a "--minimized" start hides it)
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;     // the close button raises a close request; the program hides
  bool decorations = true;  // the system's title bar and frame
  bool shadow = true;
  bool drag_drop_enabled = true;

  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;  // the window has a taskbar button
  bool incognito = false;     // the web view keeps its storage from run to run
  bool zoom_hotkeys_enabled = false;
  bool use_https_scheme = false;  // the page's own origin uses http
  bool javascript_disabled = false;

  std::optional<std::string> user_agent;  // not set: the web view's own
  std::optional<std::string> theme;       // not set: the system's
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> data_directory;  // not set: the default web-view data folder
  std::optional<std::string> window_classname;

  bool operator==(const WindowConfig&) const = default;
};

// An image as 8-bit RGBA pixels, row by row.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  bool operator==(const RgbaImage&) const = default;
};

struct SecurityConfig {
  std::optional<std::string> csp;              // none: no policy is added to served pages
  std::optional<std::string> dev_csp;          // none for development builds either
  std::map<std::string, std::string> headers;  // extra response headers: none
  bool asset_protocol_enabled = false;         // pages cannot read files of the local disk
  std::vector<std::string> asset_protocol_scope;
  bool freeze_prototype = false;
  std::vector<std::string> capabilities;  // none named: the permission tables apply as built

  bool operator==(const SecurityConfig&) const = default;
};

// A URL of the form scheme "://" host [":" port] path.
struct ServerUrl {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;

  bool operator==(const ServerUrl&) const = default;
};

struct BuildConfig {
  // Only development builds load the page from here; a release build serves the asset table.
  std::string dev_url;
  ServerUrl dev_server;
  std::string frontend_dist;  // the front end's build output, relative to the native project

  bool operator==(const BuildConfig&) const = default;
};

enum class WebviewInstallMode {
  skip,
  download_bootstrapper,
  embed_bootstrapper,
  offline_installer,
  fixed_runtime,
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;  // programs shipped beside the executable
  // The installer carries the WebView2 bootstrapper and runs it silently; the program uses the
  // runtime installed on the system.
  WebviewInstallMode webview_install_mode = WebviewInstallMode::download_bootstrapper;
  bool webview_install_silent = true;

  bool operator==(const BundleConfig&) const = default;
};

struct PackageInfo {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
  std::string package_name;

  bool operator==(const PackageInfo&) const = default;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the per-user application-data folders
  std::optional<std::string> main_binary_name;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
  // Settings of the program's components, by component name; each component reads its own.
  std::map<std::string, nlohmann::json, std::less<>> component_settings;
  PackageInfo package;
  RgbaImage default_window_icon;          // also the tray icon
  std::optional<RgbaImage> app_icon;      // none
  bool page_isolation = false;            // the page talks to the native side directly
  bool inject_component_scripts = false;  // the page carries its own calling code
  const AssetTable* assets = nullptr;     // taken over unchanged; static data of the program
  PermissionTables acl;

  bool operator==(const AppContext&) const = default;
};

// Reads "scheme://host:port/path" (the port is required; a missing path is "/"), as the
// development server's address is written.
Result<ServerUrl> parse_server_url(std::string_view text);

}  // namespace kv::host
