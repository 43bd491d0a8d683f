// The program's start-up on the headless backend: the application context it hands to the host,
// the set-up order, the hidden start, the close-to-hide window and every start-up failure with
// exit code 101.
#include "app/program.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <sstream>
#include <stdexcept>

#include "app/tray_state.h"
#include "fakes/fake_autostart.h"
#include "fakes/fake_backend.h"
#include "fakes/plain_protection.h"
#include "records/profile.h"
#include "records/settings.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;

// options() captures the current backend and autostart pointers, so a test that replaces either
// must do so before calling it. The program runs on a thread of its own, and on_built hands its
// App back through an atomic so the test thread can reach it.
class Program : public ::testing::Test {
 protected:
  ProgramOptions options(std::vector<std::string> args = {"karvessa-vpn"}) {
    ProgramOptions o;
    o.args = std::move(args);
    o.backend = backend;
    o.assets = &host::embedded_assets();
    o.dirs = std::make_shared<platform::FixedAppDirs>(tmp.path() / "roaming", tmp.path() / "local");
    o.autostart = autostart;
    o.protection = std::make_shared<platform::PlainProtection>();
    // Each of the four sing-box locations is in a different state: none, a temp folder, a failed
    // lookup, and another temp folder. Neither folder is created.
    o.locations = {std::nullopt, tmp.path() / "build", fail("unknown path"), tmp.path() / "target"};
    o.is_elevated = [] { return true; };
    o.on_built = [this](host::App& built) { app = &built; };
    return o;
  }

  // Runs the program on a thread of its own (its main thread); gives its exit code.
  std::future<int> start(ProgramOptions o) {
    // std::launch::async forces a new thread, so run_program's blocking run never occupies the
    // test thread.
    return std::async(std::launch::async,
                      [o = std::move(o)]() mutable { return run_program(std::move(o)); });
  }

  // Waits for start-up, asks the app to exit with 0 and returns the program's own exit code. By
  // this point on_built must have set app.
  int stop(std::future<int>& running) {
    EXPECT_TRUE(backend->wait_until_started());
    app.load()->exit(0);
    EXPECT_EQ(running.wait_for(60s), std::future_status::ready);
    return running.get();
  }

  kv::testing::TempDir tmp;
  std::shared_ptr<host::FakeBackend> backend = std::make_shared<host::FakeBackend>();
  std::shared_ptr<platform::FakeAutostart> autostart = std::make_shared<platform::FakeAutostart>();
  std::atomic<host::App*> app{nullptr};
};

// describe indexes this array with the install mode's integer value, so the order here must follow
// the enumerators' values.
constexpr const char* kInstallModes[] = {"skip", "download_bootstrapper", "embed_bootstrapper",
                                         "offline_installer", "fixed_runtime"};

// The whole application context as text, one setting per line: every field, every permission
// entry under its command and every scope. The icon is given by its size and digest.
std::string describe(const host::AppContext& c) {
  using nlohmann::json;
  // Each setting becomes one line: the name, " = ", then compact JSON.
  std::ostringstream out;
  const auto line = [&out](std::string_view name, const json& value) {
    out << name << " = " << value.dump() << "\n";
  };
  // An empty optional prints as null, so an unset value and a set one read differently in the
  // pinned text.
  const auto optional = [](const auto& value) { return value ? json(*value) : json(nullptr); };
  line("product_name", c.product_name);
  line("version", c.version);
  line("identifier", c.identifier);
  line("main_binary_name", optional(c.main_binary_name));
  line("windows.size", c.windows.size());
  for (const host::WindowConfig& w : c.windows) {
    line("window", {{"label", w.label},
                    {"url", w.url},
                    {"title", w.title},
                    {"size", {w.width, w.height}},
                    {"position", {optional(w.x), optional(w.y)}},
                    {"min", {optional(w.min_width), optional(w.min_height)}},
                    {"max", {optional(w.max_width), optional(w.max_height)}}});
    // The on, off and unset labels only group the flags. Their values come from the context, so
    // any flag that changes shows up as a differing line.
    line("window.on", {w.create, w.visible, w.focus, w.focusable, w.resizable, w.maximizable,
                       w.minimizable, w.closable, w.decorations, w.shadow, w.drag_drop_enabled});
    line("window.off",
         {w.center, w.fullscreen, w.maximized, w.transparent, w.always_on_top, w.always_on_bottom,
          w.visible_on_all_workspaces, w.content_protected, w.skip_taskbar, w.incognito,
          w.zoom_hotkeys_enabled, w.use_https_scheme, w.javascript_disabled});
    line("window.unset", {optional(w.user_agent), optional(w.theme), optional(w.parent),
                          optional(w.proxy_url), optional(w.additional_browser_args),
                          optional(w.data_directory), optional(w.window_classname)});
  }
  const host::SecurityConfig& s = c.security;
  line("security", {{"csp", optional(s.csp)},
                    {"dev_csp", optional(s.dev_csp)},
                    {"headers", s.headers},
                    {"asset_protocol", s.asset_protocol_enabled},
                    {"asset_protocol_scope", s.asset_protocol_scope},
                    {"freeze_prototype", s.freeze_prototype},
                    {"capabilities", s.capabilities}});
  line("build", {{"dev_url", c.build.dev_url},
                 {"dev_server",
                  {c.build.dev_server.scheme, c.build.dev_server.host, c.build.dev_server.port,
                   c.build.dev_server.path}},
                 {"frontend_dist", c.build.frontend_dist}});
  line("bundle",
       {{"icons", c.bundle.icons},
        {"external_bin", c.bundle.external_bin},
        {"webview_install_mode", kInstallModes[static_cast<int>(c.bundle.webview_install_mode)]},
        {"webview_install_silent", c.bundle.webview_install_silent}});
  // One line per component, in the container's own order, which the pinned text depends on.
  for (const auto& [component, settings] : c.component_settings) line(component, settings);
  const host::PackageInfo& p = c.package;
  line("package",
       {{"name", p.name},
        {"version",
         {p.version.major, p.version.minor, p.version.patch, p.version.pre, p.version.build}},
        {"authors", p.authors},
        {"description", p.description},
        {"package_name", p.package_name}});
  const host::RgbaImage& icon = c.default_window_icon;
  std::array<unsigned char, 32> digest{};
  // An unkeyed 32-byte crypto_generichash of the RGBA bytes, so a changed pixel changes the line
  // without the image being printed.
  crypto_generichash(digest.data(), digest.size(), icon.rgba.data(), icon.rgba.size(), nullptr, 0);
  // sodium_bin2hex needs two digits per byte plus a terminating NUL, 65 bytes for a 32-byte
  // digest. pop_back drops the NUL so the line holds 64 digits.
  std::string hex(2 * digest.size() + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  line("default_window_icon", {icon.width, icon.height, icon.rgba.size(), hex});
  line("app_icon", c.app_icon ? "set" : json(nullptr));
  line("page_isolation", c.page_isolation);
  line("inject_component_scripts", c.inject_component_scripts);
  // Only the pointer's identity is compared: whether the context still points at the asset table
  // passed in through options.
  line("assets", c.assets == &host::embedded_assets() ? "the table handed in" : "another");
  // Each entry becomes [context, windows, webviews, scope or null], giving one array per command.
  const auto entries = [](const std::vector<host::AclEntry>& list) {
    json described = json::array();
    for (const host::AclEntry& e : list) {
      described.push_back({e.context == host::ExecutionContext::local ? "local" : "remote",
                           e.windows, e.webviews, e.scope ? json(*e.scope) : json(nullptr)});
    }
    return described;
  };
  for (const auto& [command, list] : c.acl.allowed) line("allowed " + command, entries(list));
  for (const auto& [command, list] : c.acl.denied) line("denied " + command, entries(list));
  for (const auto& [number, scope] : c.acl.scopes) {
    line("scope " + std::to_string(number), {{"allow", scope.allow}, {"deny", scope.deny}});
  }
  return out.str();
}

// What the program hands to the host, pinned whole: a change of any setting or grant shows here.
// The updater's endpoint and key are settings of the build; the pinned text names them.
TEST_F(Program, HandsTheHostThePinnedApplicationContext) {
  // The context is read while the program runs, then the program is stopped; it must still end
  // with 0.
  auto running = start(options());
  ASSERT_TRUE(backend->wait_until_started());
  std::string actual = describe(app.load()->context());
  EXPECT_EQ(stop(running), 0);

  std::string expected =
      kv::testing::read_file(std::filesystem::path(KV_FIXTURES_DIR) / "app_context.txt");
  // An empty fixture would otherwise fail only later, as a missing placeholder; this check names
  // the cause.
  ASSERT_FALSE(expected.empty());
  // Both placeholders must be present, and only the first occurrence of each is replaced, with the
  // build's KV_UPDATER_ENDPOINT and KV_UPDATER_PUBKEY values.
  for (const auto& [name, value] : {std::pair{"${KV_UPDATER_ENDPOINT}", KV_UPDATER_ENDPOINT},
                                    std::pair{"${KV_UPDATER_PUBKEY}", KV_UPDATER_PUBKEY}}) {
    const std::size_t at = expected.find(name);
    ASSERT_NE(at, std::string::npos) << name;
    expected.replace(at, std::string_view(name).size(), value);
  }
  EXPECT_EQ(actual, expected);
}

// At start the three states are registered and the tray shows the disconnected tooltip with four
// items: connect enabled, disconnect disabled. Autostart is queried once but neither enabled nor
// disabled.
TEST_F(Program, StartsWithItsStatesTrayAndVisibleWindow) {
  auto running = start(options());
  ASSERT_TRUE(backend->wait_until_started());
  EXPECT_NE(app.load()->state<records::VpnProfileState>(), nullptr);
  EXPECT_NE(app.load()->state<records::VpnSettingsState>(), nullptr);
  EXPECT_NE(app.load()->state<TrayState>(), nullptr);
  const auto tray = backend->tray_snapshot();
  EXPECT_EQ(tray.id, "main-tray");
  EXPECT_EQ(tray.tooltip, "Karvessa VPN — отключено");
  ASSERT_EQ(tray.items.size(), 4u);
  EXPECT_EQ(tray.items[0], (host::FakeBackend::TrayItemState{"tray_connect", "Подключить", true}));
  EXPECT_EQ(tray.items[1],
            (host::FakeBackend::TrayItemState{"tray_disconnect", "Отключить", false}));
  EXPECT_TRUE(backend->fake_window("main")->flags().visible);
  EXPECT_EQ(autostart->queries, 1);
  EXPECT_EQ(autostart->enables + autostart->disables, 0);

  // A close request hides the window; the program keeps running.
  EXPECT_FALSE(backend->request_close("main"));
  EXPECT_FALSE(backend->fake_window("main")->flags().visible);
  EXPECT_EQ(stop(running), 0);
}

// Only the exact "--minimized" starts hidden; a different case, a single dash or an attached value
// all start shown.
TEST_F(Program, HiddenStartOnlyForTheExactArgument) {
  for (const auto& [arg, hidden] :
       std::vector<std::pair<std::string, bool>>{{"--minimized", true},
                                                 {"--Minimized", false},
                                                 {"-minimized", false},
                                                 {"--minimized=1", false}}) {
    // A fresh backend for each run, made before options() so that this run uses it.
    backend = std::make_shared<host::FakeBackend>();
    auto running = start(options({"karvessa-vpn", arg}));
    ASSERT_TRUE(backend->wait_until_started());
    EXPECT_EQ(backend->fake_window("main")->flags().visible, !hidden) << arg;
    EXPECT_EQ(stop(running), 0);
  }
}

// Without a tray icon on screen a hidden window could not be brought back: the hidden start
// shows the window, and closing it quits through the tray's quit path (disconnect, exit 0).
TEST_F(Program, WithoutATrayIconTheWindowIsNeverStranded) {
  // The backend is told the tray icon cannot be shown, yet the tray itself must still exist.
  backend = std::make_shared<host::FakeBackend>(host::FakeBackend::Options{.tray_shown = false});
  auto running = start(options({"karvessa-vpn", "--minimized"}));
  ASSERT_TRUE(backend->wait_until_started());
  EXPECT_TRUE(backend->tray_snapshot().exists);
  EXPECT_TRUE(backend->fake_window("main")->flags().visible);

  // Here the same close ends the program by itself, with no stop. It must finish within 10 s, with
  // 0 from both run_program and the backend, and the page must have received a vpn-status false
  // event.
  EXPECT_FALSE(backend->request_close("main"));
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(running.get(), 0);
  EXPECT_EQ(backend->exit_code(), 0);
  const auto events = backend->events("main");
  const auto disconnected = host::FakeBackend::ReceivedEvent{"main", "vpn-status", false};
  EXPECT_NE(std::find(events.begin(), events.end(), disconnected), events.end());
}

// Each case changes one thing and runs the program on the test thread, which must end with 101 and
// print the case's message to stderr.
TEST_F(Program, StartUpFailuresEndWith101AndTheirMessage) {
  struct Case {
    std::string what;
    std::function<void(ProgramOptions&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no icon",
       [](ProgramOptions& o) {
         // An empty pixel buffer makes the application icon count as missing.
         o.adjust_context = [](host::AppContext& c) { c.default_window_icon.rgba.clear(); };
       },
       "Failed to setup app: error encountered during setup hook: Application icon missing"},
      {"autostart",
       [this](ProgramOptions&) { autostart->query_error = "Access is denied. (os error 5)"; },
       "Failed to setup app: error encountered during setup hook: Access is denied. (os error 5)"},
      {"window", [this](ProgramOptions&) { backend->fail_window_creation("no display"); },
       "Failed to setup app: no display"},
      // An exception on the context's thread would end the process with the runtime's abort
      // code (3 on Windows).
      {"context thread throws",
       [](ProgramOptions& o) {
         // The adjust hook throws, as if building the context failed on its thread. The program
         // must turn this into 101 and a message rather than an abort.
         o.adjust_context = [](host::AppContext&) { throw std::runtime_error("no icon table"); };
       },
       "the generated application context failed during its creation: no icon table"},
  };
  for (const Case& c : cases) {
    // The fresh fakes come before options() so that it captures them, and arrange then alters
    // those same instances. In the reverse order, arrange would change objects the program never
    // sees.
    backend = std::make_shared<host::FakeBackend>();
    autostart = std::make_shared<platform::FakeAutostart>();
    ProgramOptions o = options();
    c.arrange(o);
    ::testing::internal::CaptureStderr();
    // Called directly, with no stop, so every case must make run_program return on its own.
    const int code = run_program(std::move(o));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 101) << c.what;
    // A substring match, since the message may be printed along with other output.
    EXPECT_NE(printed.find(c.message), std::string::npos) << c.what << ": " << printed;
  }
}

}  // namespace
}  // namespace kv::app
