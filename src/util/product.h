// The product's fixed names.
#pragma once

#include <string_view>

namespace kv {

// The window title, the tray tooltip, the autostart entry name and the default profile label.
inline constexpr std::string_view kProductName = "Karvessa VPN";
// The application identifier: names the per-user data folders and the single running instance.
inline constexpr std::string_view kAppIdentifier = "com.karvessavpn.desktop";
// The label of the program's one window; the page's calls are granted to it alone.
inline constexpr std::string_view kMainWindowLabel = "main";
// Folders inside the application-data folders: sing-box's files (local), and the web view's
// storage (local) and cache (cache).
inline constexpr std::string_view kSingboxFolderName = "singbox";
inline constexpr std::string_view kWebviewFolderName = "webview";
// The process argument that starts the program hidden in the tray.
inline constexpr std::string_view kMinimizedArg = "--minimized";

}  // namespace kv
