#include "host/app_context.h"

#include <array>
#include <charconv>
#include <string_view>
#include <system_error>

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

namespace kv::host {
namespace {

constexpr std::string_view kVersion = KV_APP_VERSION;
constexpr std::string_view kDevUrl = "http://localhost:1420/";
constexpr std::string_view kFrontendDist = "../dist";
constexpr std::string_view kUpdaterEndpoint = KV_UPDATER_ENDPOINT;
// Base64 of a minisign public-key file (comment line, key line). Releases are signed with the
// matching secret key, which is kept outside the repository.
constexpr std::string_view kUpdaterPubkey = KV_UPDATER_PUBKEY;

constexpr std::uint32_t kIconSize = 32;
// The default window icon: the product's shield at 32 x 32, RGBA row by row, generated at build
// time from assets/icons/draw.py (see src/CMakeLists.txt).
constexpr std::array<std::uint8_t, 4096> kDefaultWindowIcon = {
#include "host/default_window_icon.inc"
};

static_assert(kDefaultWindowIcon.size() == 4 * kIconSize * kIconSize);

Result<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      (text.size() > 1 && text.front() == '0')) {
    return fail("invalid number \"" + std::string(text) + "\"");
  }
  return value;
}

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]", with the parts after "-" and "+" kept as written.
Result<PackageVersion> parse_version(std::string_view text) {
  auto parsed = Version::parse(text);
  if (!parsed) return fail(parsed.error());
  const auto joined = [](const std::vector<std::string>& identifiers) {
    std::string out;
    for (const std::string& identifier : identifiers) {
      if (!out.empty()) out += '.';
      out += identifier;
    }
    return out;
  };
  return PackageVersion{parsed->major, parsed->minor, parsed->patch, joined(parsed->pre),
                        joined(parsed->build)};
}

// "scheme://host:port/path"; the port is required.
Result<ServerUrl> parse_server_url(std::string_view text) {
  ServerUrl url;
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return fail("URL without scheme: " + std::string(text));
  }
  url.scheme = text.substr(0, scheme_end);
  std::string_view rest = text.substr(scheme_end + 3);
  const std::size_t path_start = rest.find('/');
  const std::string_view authority = rest.substr(0, path_start);
  url.path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return fail("URL without host and port: " + std::string(text));
  }
  url.host = authority.substr(0, colon);
  const Result<std::uint64_t> port = parse_number(authority.substr(colon + 1));
  if (!port || *port == 0 || *port > 65535)
    return fail("invalid port in URL: " + std::string(text));
  url.port = static_cast<std::uint16_t>(*port);
  return url;
}

WindowConfig main_window() {
  WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = std::string(kProductName);
  window.width = 420.0;
  window.height = 720.0;
  window.min_width = 360.0;
  window.min_height = 560.0;
  return window;
}

}  // namespace

Result<AppContext> build_app_context(const AssetTable& assets) {
  AppContext context;
  context.product_name = std::string(kProductName);
  context.version = std::string(kVersion);
  context.identifier = std::string(kAppIdentifier);

  context.windows.push_back(main_window());

  context.build.dev_url = std::string(kDevUrl);
  Result<ServerUrl> dev_server = parse_server_url(kDevUrl);
  if (!dev_server) return fail("development server address: " + dev_server.error());
  context.build.dev_server = std::move(*dev_server);
  context.build.frontend_dist = std::string(kFrontendDist);

  context.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.icns", "icons/icon.ico"};
  context.bundle.external_bin = {std::string(kSidecarProgram)};
  context.bundle.webview_install_mode = WebviewInstallMode::embed_bootstrapper;
  context.bundle.webview_install_silent = true;

  context.updater_config = {
      {"endpoints", nlohmann::json::array({std::string(kUpdaterEndpoint)})},
      {"pubkey", std::string(kUpdaterPubkey)},
      {"windows", {{"installMode", "passive"}}},
  };

  Result<PackageVersion> version = parse_version(kVersion);
  if (!version) return fail("program version: " + version.error());
  context.package = PackageInfo{std::string(kProductName), std::move(*version), "Karvessa",
                                "Karvessa VPN Desktop", "karvessa-vpn-desktop"};

  context.default_window_icon =
      RgbaImage{kIconSize, kIconSize, {kDefaultWindowIcon.begin(), kDefaultWindowIcon.end()}};
  context.assets = &assets;
  context.acl = build_permission_tables();
  return context;
}

}  // namespace kv::host
