/*
 * Builds the host's application context entirely from compile-time constants and build
 * definitions; the preprocessor checks refuse to build without the version, the updater endpoint
 * and the updater key. build_app_context fills in the window, the development server, the bundle,
 * the updater settings, the package, the icon and the grants, in that order. It fails only when
 * the development address or the version text does not parse. build_permission_tables grants every
 * permission to the same label the window is given, so both must use kMainWindowLabel.
 */
#include "app/product_context.h"

#include <array>
#include <cstdint>
#include <string>

#include "app/program_components.h"
#include "app/secure_store.h"
#include "app/updater_component.h"
#include "util/product.h"
#include "util/semver.h"

// Build settings (see src/CMakeLists.txt).
#ifndef KV_APP_VERSION
#error "KV_APP_VERSION must be defined by the build"
#endif
#ifndef KV_UPDATER_ENDPOINT
#error "KV_UPDATER_ENDPOINT must be defined by the build"
#endif
#ifndef KV_UPDATER_PUBKEY
#error "KV_UPDATER_PUBKEY must be defined by the build"
#endif

namespace kv::app {
namespace {

// Must parse as a Version, or build_app_context fails with "program version:".
constexpr std::string_view kVersion = KV_APP_VERSION;
constexpr std::string_view kDevUrl = "http://localhost:1420/";
constexpr std::string_view kFrontendDist = "../dist";
constexpr std::string_view kUpdaterEndpoint = KV_UPDATER_ENDPOINT;
// Base64 of a minisign public-key file (comment line, key line). Releases are signed with the
// matching secret key, which is kept outside the repository.
constexpr std::string_view kUpdaterPubkey = KV_UPDATER_PUBKEY;

// The static_assert ties the array to 4 bytes per pixel at this size: 4 × 32 × 32 = 4096. Changing
// one without the other stops the build.
constexpr std::uint32_t kIconSize = 32;
// The default window icon: the product's shield at 32 x 32, RGBA row by row, generated at build
// time from assets/icons/draw.py (see src/CMakeLists.txt).
constexpr std::array<std::uint8_t, 4096> kDefaultWindowIcon = {
#include "app/default_window_icon.inc"
};

static_assert(kDefaultWindowIcon.size() == 4 * kIconSize * kIconSize);

host::WindowConfig main_window() {
  host::WindowConfig window;
  // The grants below are keyed on this same label; a window under any other label would get none
  // of them.
  window.label = std::string(kMainWindowLabel);
  window.url = "index.html";
  window.title = std::string(kProductName);
  window.width = 420.0;
  window.height = 720.0;
  window.min_width = 360.0;
  window.min_height = 560.0;
  return window;
}

}  // namespace

host::PermissionTables build_permission_tables() {
  host::PermissionTables tables;
  for (const host::Permission& permission : host::core_default_permissions()) {
    host::grant(tables, permission, kMainWindowLabel);
  }
  // "core:tray:default" a second time, beside the grant through "core:default".
  host::grant(tables, host::core_tray_default_permission(), kMainWindowLabel);
  // The page may show, hide, focus and restore its window. Closing it is not granted.
  host::grant(tables, {"window", {"show", "hide", "set_focus", "unminimize"}}, kMainWindowLabel);
  grant_autostart(tables, kMainWindowLabel);
  host::grant(tables, host::dialog_default_permission(), kMainWindowLabel);
  host::grant(tables, host::process_default_permission(), kMainWindowLabel);
  grant_updater(tables, kMainWindowLabel);
  grant_sidecar(tables, kMainWindowLabel);
  grant_secure_store(tables, kMainWindowLabel);
  return tables;
}

Result<host::AppContext> build_app_context(const host::AssetTable& assets) {
  host::AppContext context;
  context.product_name = std::string(kProductName);
  context.version = std::string(kVersion);
  context.identifier = std::string(kAppIdentifier);

  context.windows.push_back(main_window());

  context.build.dev_url = std::string(kDevUrl);
  // The address is kept as text and also parsed; text that does not parse fails the whole context.
  Result<host::ServerUrl> dev_server = host::parse_server_url(kDevUrl);
  if (!dev_server) return fail("development server address: " + dev_server.error());
  context.build.dev_server = std::move(*dev_server);
  context.build.frontend_dist = std::string(kFrontendDist);

  context.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.icns", "icons/icon.ico"};
  context.bundle.external_bin = {std::string(kSidecarProgram)};
  context.bundle.webview_install_mode = host::WebviewInstallMode::embed_bootstrapper;
  context.bundle.webview_install_silent = true;

  context.component_settings.emplace(kUpdaterComponentName,
                                     updater_settings(kUpdaterEndpoint, kUpdaterPubkey, "passive"));

  Result<Version> version = Version::parse(kVersion);
  if (!version) return fail("program version: " + version.error());
  context.package = host::PackageInfo{std::string(kProductName), std::move(*version), "Karvessa",
                                      "Karvessa VPN Desktop", "karvessa-vpn-desktop"};

  // The pixels are copied into the image's own buffer; create_tray in program.cpp refuses an empty
  // one.
  context.default_window_icon =
      host::RgbaImage{kIconSize, kIconSize, {kDefaultWindowIcon.begin(), kDefaultWindowIcon.end()}};
  // Only a pointer is stored, so the table is not copied.
  context.assets = &assets;
  context.acl = build_permission_tables();
  return context;
}

}  // namespace kv::app
