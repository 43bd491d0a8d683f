// The product's application context: every value it hands to the host.
#include "app/product_context.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>
#include <string>
#include <vector>

#include "host/assets.h"

namespace kv::app {
namespace {

using host::AppContext;
using host::embedded_assets;
using host::RgbaImage;
using host::SecurityConfig;
using host::ServerUrl;
using host::WebviewInstallMode;
using host::WindowConfig;

// SetUp builds the context for each test; an ASSERT there ends the test with the build's error
// text.
class AppContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<AppContext> built = build_app_context(embedded_assets());
    ASSERT_TRUE(built) << built.error();
    context_ = std::move(*built);
  }

  AppContext context_;
};

// Decodes standard padded base64 with libsodium into a buffer as long as the text, which is always
// enough; with no ignored characters and no end pointer, the whole input must be valid or nullopt
// is returned.
std::optional<std::string> from_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.c_str(),
                        text.size(), nullptr, &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // Trims the buffer to the decoded length.
  out.resize(size);
  return out;
}

// Two builds compare equal; assets points at the embedded assets object itself, and acl equals
// freshly built tables with 114 allowed commands.
TEST_F(AppContextTest, TwoBuildsAreEqualAndTakeOverTheAssets) {
  const Result<AppContext> again = build_app_context(embedded_assets());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, context_);
  EXPECT_EQ(context_.assets, &embedded_assets());
  EXPECT_EQ(context_.acl, build_permission_tables());
  EXPECT_EQ(context_.acl.allowed.size(), 114u);
}

TEST_F(AppContextTest, IdentityAndPackage) {
  EXPECT_EQ(context_.product_name, "Karvessa VPN");
  EXPECT_EQ(context_.version, "0.1.0");
  EXPECT_EQ(context_.identifier, "com.karvessavpn.desktop");
  // No main binary name is set.
  EXPECT_EQ(context_.main_binary_name, std::nullopt);

  EXPECT_EQ(context_.package.name, "Karvessa VPN");
  // Version 0.1.0 with both trailing fields empty.
  EXPECT_EQ(context_.package.version, (Version{0, 1, 0, {}, {}}));
  EXPECT_EQ(context_.package.authors, "Karvessa");
  EXPECT_EQ(context_.package.description, "Karvessa VPN Desktop");
  EXPECT_EQ(context_.package.package_name, "karvessa-vpn-desktop");
}

TEST_F(AppContextTest, OneMainWindow) {
  ASSERT_EQ(context_.windows.size(), 1u);
  const WindowConfig& window = context_.windows.front();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.title, "Karvessa VPN");
  EXPECT_EQ(window.width, 420.0);
  EXPECT_EQ(window.height, 720.0);
  EXPECT_EQ(window.min_width, 360.0);
  EXPECT_EQ(window.min_height, 560.0);
  EXPECT_EQ(window.max_width, std::nullopt);
  EXPECT_EQ(window.max_height, std::nullopt);
  EXPECT_EQ(window.x, std::nullopt);
  EXPECT_EQ(window.y, std::nullopt);

  // Flags expected false appear negated under a "!" name, so one loop checks every flag for true.
  const std::pair<const char*, bool> flags[] = {
      {"create", window.create},
      {"visible", window.visible},
      {"focus", window.focus},
      {"focusable", window.focusable},
      {"resizable", window.resizable},
      {"maximizable", window.maximizable},
      {"minimizable", window.minimizable},
      {"closable", window.closable},
      {"decorations", window.decorations},
      {"shadow", window.shadow},
      {"drag_drop_enabled", window.drag_drop_enabled},
      {"!center", !window.center},
      {"!fullscreen", !window.fullscreen},
      {"!maximized", !window.maximized},
      {"!transparent", !window.transparent},
      {"!always_on_top", !window.always_on_top},
      {"!always_on_bottom", !window.always_on_bottom},
      {"!visible_on_all_workspaces", !window.visible_on_all_workspaces},
      {"!content_protected", !window.content_protected},
      {"!skip_taskbar", !window.skip_taskbar},
      {"!incognito", !window.incognito},
      {"!zoom_hotkeys_enabled", !window.zoom_hotkeys_enabled},
      {"!use_https_scheme", !window.use_https_scheme},
      {"!javascript_disabled", !window.javascript_disabled},
  };
  for (const auto& [name, holds] : flags) EXPECT_TRUE(holds) << name;
  // A braced list in a range-for must share one element type, so all these fields have the same
  // optional type; each must be unset.
  for (const auto* unset :
       {&window.user_agent, &window.theme, &window.parent, &window.proxy_url,
        &window.additional_browser_args, &window.data_directory, &window.window_classname}) {
    EXPECT_EQ(*unset, std::nullopt);
  }
}

TEST_F(AppContextTest, SecurityBuildAndInstallerSettings) {
  // Equal to a default SecurityConfig; the two checks after it spell out the fields that matter
  // most.
  EXPECT_EQ(context_.security, SecurityConfig{});  // no policy, no headers, no asset protocol
  EXPECT_EQ(context_.security.csp, std::nullopt);
  EXPECT_FALSE(context_.security.asset_protocol_enabled);
  EXPECT_FALSE(context_.page_isolation);
  EXPECT_FALSE(context_.inject_component_scripts);
  EXPECT_EQ(context_.app_icon, std::nullopt);

  // The dev URL and its parsed form agree: scheme http, host localhost, port 1420, path "/".
  EXPECT_EQ(context_.build.dev_url, "http://localhost:1420/");
  EXPECT_EQ(context_.build.dev_server, (ServerUrl{"http", "localhost", 1420, "/"}));
  EXPECT_EQ(context_.build.frontend_dist, "../dist");

  EXPECT_EQ(context_.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png",
                                                             "icons/icon.icns", "icons/icon.ico"}));
  // The same path the shell scopes allow.
  EXPECT_EQ(context_.bundle.external_bin, std::vector<std::string>{"binaries/sing-box"});
  EXPECT_EQ(context_.bundle.webview_install_mode, WebviewInstallMode::embed_bootstrapper);
  EXPECT_TRUE(context_.bundle.webview_install_silent);
}

// 32 by 32 pixels at four RGBA bytes each is 4096 bytes; every alpha byte must be 0xff, and more
// than ten distinct colours show real artwork.
TEST_F(AppContextTest, DefaultWindowIconIsAnOpaque32By32Image) {
  const RgbaImage& icon = context_.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  std::set<std::vector<std::uint8_t>> colours;
  // Steps four bytes per pixel, so i / 4 is the pixel number in a failure message.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    ASSERT_EQ(icon.rgba[i + 3], 0xff) << "pixel " << i / 4;
    colours.insert({icon.rgba[i], icon.rgba[i + 1], icon.rgba[i + 2]});
  }
  EXPECT_GT(colours.size(), 10u);  // artwork, not a filled square
}

// Only the updater has settings, with exactly three keys: windows, endpoints and pubkey.
TEST_F(AppContextTest, UpdaterSettings) {
  ASSERT_EQ(context_.component_settings.size(), 1u);
  const nlohmann::json& updater = context_.component_settings.at("updater");
  ASSERT_TRUE(updater.is_object());
  EXPECT_EQ(updater.size(), 3u);
  EXPECT_EQ(updater.at("windows"), (nlohmann::json{{"installMode", "passive"}}));

  const nlohmann::json& endpoints = updater.at("endpoints");
  ASSERT_TRUE(endpoints.is_array());
  ASSERT_EQ(endpoints.size(), 1u);
  const std::string endpoint = endpoints[0].get<std::string>();
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/releases/latest/download/latest.json")) << endpoint;

  // The key is base64 of a two-line text: 152 characters decode to 152 / 4 × 3 = 114 bytes with no
  // padding, matching the checks below.
  const std::string pubkey = updater.at("pubkey").get<std::string>();
  EXPECT_EQ(pubkey.size(), 152u);
  EXPECT_FALSE(pubkey.ends_with("="));
  const std::optional<std::string> file = from_base64(pubkey);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 114u);
  // Each line is 57 bytes with its newline at index 56: a comment line, then the key line.
  const std::string comment = file->substr(0, 57);
  const std::string key = file->substr(57);
  EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;
  EXPECT_EQ(comment.find('\n'), 56u);
  EXPECT_EQ(key.find('\n'), 56u);
  // The key line: "Ed", an eight-byte key id and the 32-byte Ed25519 public key.
  const std::optional<std::string> key_bytes = from_base64(key.substr(0, 56));
  ASSERT_TRUE(key_bytes);
  EXPECT_EQ(key_bytes->size(), 42u);
  EXPECT_TRUE(key_bytes->starts_with("Ed"));
}

}  // namespace
}  // namespace kv::app
