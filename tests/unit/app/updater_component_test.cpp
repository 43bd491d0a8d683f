// The update commands as the page calls them, inside an application on the headless backend,
// against a release server on loopback.
#include "app/updater_component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/product_context.h"
#include "app/tray_state.h"
#include "fakes/fake_backend.h"
#include "fakes/fake_desktop.h"
#include "host/app.h"
#include "host/assets.h"
#include "platform/open_with_desktop.h"
#include "platform/path_text.h"
#include "support/files.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "unit/updater/updater_test_support.h"
#include "updater/installer.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;
using kv::testing::http_response;

// Runs a full application with the updater component on a fake backend thread, its release
// endpoint pointed at a loopback server. `end_process` replaces ending the process: it records the
// code and whether the tray icon was already removed at that moment.
class UpdaterCommands : public ::testing::Test {
 protected:
  void start(const std::string& public_key, const std::string& install_mode = "passive") {
    auto context = build_app_context(host::embedded_assets());
    ASSERT_TRUE(context);
    // `at` throws if the embedded assets carry no updater settings, so the test fails at once
    // instead of running with defaults.
    nlohmann::json& settings = context->component_settings.at(std::string(kUpdaterComponentName));
    settings["endpoints"] = ojson::array({server.url("/latest.json")});
    settings["pubkey"] = public_key;
    settings["windows"]["installMode"] = install_mode;
    host::Builder builder;
    UpdaterComponentOptions options;
    options.end_process = [this](int code) {
      icon_gone_at_end = tray_icon->removed();
      ended = code;
    };
    options.temp_dir = temp_dir;
    builder.component(make_updater_component(std::move(options)));
    auto tray = std::make_shared<TrayState>();
    tray->tray_icon.with([&](auto& slot) { slot = tray_icon; });
    builder.manage(tray);
    // The arguments after the program path, here "--minimized", are the ones the install test
    // later expects behind /ARGS in the installer's command line.
    auto built =
        builder.build(std::move(*context), backend, {"/opt/karvessa/karvessa-vpn", "--minimized"});
    ASSERT_TRUE(built) << built.error();
    app = std::move(*built);
    finished = host::run_in_background(*app);
    // Commands are only invoked once the loop runs; invoking earlier could race with the start.
    ASSERT_TRUE(backend->wait_until_started());
  }

  ~UpdaterCommands() override {
    // A test that failed before the app started has nothing to stop.
    if (!finished.valid()) return;
    app->exit(0);
    (void)finished.get();
  }

  host::FakeBackend::Reply call(std::string_view command, ojson args = ojson::object()) {
    auto reply = backend->invoke("main", command, std::move(args));
    // A reply that is not ready within a minute fails the test.
    EXPECT_EQ(reply.wait_for(60s), std::future_status::ready);
    return reply.get();
  }

  void serve_manifest(const std::string& version, const std::string& signature) {
    // Only a windows-x86_64 entry is listed, with the installer URL on the same server.
    const ojson manifest = {
        {"version", version},
        {"notes", "Исправления"},
        {"platforms",
         {{"windows-x86_64", {{"url", server.url("/setup.exe")}, {"signature", signature}}}}}};
    server.serve("/latest.json",
                 http_response(200, "OK", manifest.dump(), "Content-Type: application/json\r\n"));
  }

  // What the temporary folder holds: the new folders of written installers.
  std::vector<std::filesystem::path> temp_entries() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // The error code turns a folder that was never created into an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(temp_dir, ec)) {
      out.push_back(entry.path());
    }
    return out;
  }

  kv::testing::TempDir tmp;
  // Spaces and Cyrillic in the installer's path.
  std::filesystem::path temp_dir = tmp.path() / platform::path_from_utf8("Временные файлы");
  // -1 means end_process was never called.
  std::atomic<int> ended{-1};
  host::FakeDesktop desktop;
  std::shared_ptr<host::FakeTrayIcon> tray_icon = desktop.make_tray_icon();
  // Atomic because end_process runs on the app's thread, not the test's.
  std::atomic<bool> icon_gone_at_end{false};
  kv::testing::TestServer server;
  std::shared_ptr<host::FakeBackend> backend = std::make_shared<host::FakeBackend>();
  std::unique_ptr<host::App> app;
  std::future<Result<int>> finished;
};

// Where installers can be started (Windows), the installer is the stand-in, which records its
// command line: it is started with the configured mode's switches and the program's arguments,
// and the program ends with code 0 without its exit event. Elsewhere the download and the
// signature check run and the install is refused.
TEST_F(UpdaterCommands, CheckThenDownloadAndInstallWithProgress) {
  std::filesystem::create_directories(temp_dir);
  const bool installs = platform::can_start_installers();
  auto keys = kv::updater::testing::generate_minisign_keys(tmp.path(), "release");
  ASSERT_TRUE(keys) << "minisign is needed (scripts/install-deps installs it)";
  // Both installers start with "MZ"; the 200002-byte one is large enough to be received in more
  // than one piece.
  const std::string installer =
      installs ? kv::testing::read_file(KV_INSTALLER_STANDIN_EXE) : "MZ" + std::string(200000, 'x');
  ASSERT_TRUE(installer.starts_with("MZ"));
  auto signature = kv::updater::testing::minisign_sign(*keys, tmp.path(), installer, false);
  ASSERT_TRUE(signature);
  // The manifest's "v9.9.9" is reported as "9.9.9" while rawJson keeps the text as served.
  serve_manifest("v9.9.9", *signature);
  server.serve("/setup.exe", http_response(200, "OK", installer));
  start(keys->public_key_b64, "quiet");

  auto found = call("plugin:updater|check");
  ASSERT_TRUE(found.ok) << found.value.dump();
  EXPECT_EQ(found.value["version"], "9.9.9");
  EXPECT_EQ(found.value["currentVersion"], "0.1.0");
  EXPECT_EQ(found.value["body"], "Исправления");
  // The manifest has no date, so none is reported.
  EXPECT_TRUE(found.value["date"].is_null());
  EXPECT_EQ(found.value["rawJson"]["version"], "v9.9.9");
  EXPECT_EQ(found.value["canInstall"], installs);

  auto installed = call("plugin:updater|download_and_install",
                        {{"rid", found.value["rid"]}, {"onEvent", {{"__KARVESSA_CHANNEL__", 7}}}});
  const auto messages = backend->channel_messages("main", 7);
  // Started, at least one Progress and Finished.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front()["event"], "Started");
  EXPECT_EQ(messages.front()["data"]["contentLength"], installer.size());
  EXPECT_EQ(messages.back(), ojson({{"event", "Finished"}}));
  std::size_t received = 0;
  for (const auto& m : messages) {
    if (m["event"] == "Progress") received += m["data"]["chunkLength"].get<std::size_t>();
  }
  // The chunk lengths add up to the whole installer, so no piece was lost or counted twice.
  EXPECT_EQ(received, installer.size());

  if (!installs) {
    EXPECT_FALSE(installed.ok);
    // The download and signature check still ran; only the install is refused, and the program
    // goes on.
    EXPECT_EQ(installed.value, std::string(kv::updater::kErrorInstallUnsupported));
    EXPECT_EQ(ended, -1);
    return;
  }
  EXPECT_TRUE(installed.ok) << installed.value.dump();
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(icon_gone_at_end);       // no dead icon left in the notification area
  EXPECT_FALSE(backend->exit_code());  // no exit event: the loop was never asked to end
  const auto folders = temp_entries();
  // Each written installer gets a new folder of its own inside the temporary folder.
  ASSERT_EQ(folders.size(), 1u);
  const std::filesystem::path record = folders.front() / "args.txt";
  // Read until it gives the text: for a moment after it appears, the stand-in's rename still
  // holds the file with delete access (under Wine), and a reader that does not share delete is
  // refused.
  std::string command_line;
  // Up to 600 tries of 50 ms, about 30 seconds, before the check below reports what was read.
  for (int i = 0; i < 600 && (command_line = kv::testing::read_file(record)).empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  // The quiet mode's switches come first, then /ARGS with the program's own arguments.
  EXPECT_TRUE(command_line.ends_with(".exe\" /S /R /UPDATE /ARGS --minimized")) << command_line;
  // The installer was started from inside the new folder, whose name holds spaces and Cyrillic.
  EXPECT_NE(command_line.find(platform::path_to_utf8(folders.front())), std::string::npos)
      << command_line;
}

TEST_F(UpdaterCommands, RefusalsCarryTheirTexts) {
  auto keys = kv::updater::testing::generate_minisign_keys(tmp.path(), "release");
  auto other = kv::updater::testing::generate_minisign_keys(tmp.path(), "other");
  ASSERT_TRUE(keys && other);
  const std::string installer = "MZ-payload";
  // Signed with the other key, so the check against the configured key fails.
  serve_manifest("1.0.0",
                 *kv::updater::testing::minisign_sign(*other, tmp.path(), installer, false));
  server.serve("/setup.exe", http_response(200, "OK", installer));
  start(keys->public_key_b64);

  auto found = call("plugin:updater|check");
  ASSERT_TRUE(found.ok);
  auto wrong_key = call("plugin:updater|download_and_install", {{"rid", found.value["rid"]}});
  EXPECT_EQ(wrong_key.value,
            "The signature was created with a different key than the one provided");
  EXPECT_TRUE(temp_entries().empty());  // nothing written
  EXPECT_EQ(ended, -1);                 // nothing started, the program goes on
  EXPECT_FALSE(tray_icon->removed());
  // The failed download left nothing to install, so install is refused with its own text.
  EXPECT_EQ(call("plugin:updater|install", {{"rid", found.value["rid"]}}).value,
            "the update has not been downloaded yet");
  // A rid that no check handed out.
  EXPECT_EQ(call("plugin:updater|download", {{"rid", 99}}).value,
            "the update handle is not known; check for updates again");
  EXPECT_EQ(call("plugin:updater|download", ojson::object()).value,
            "plugin:updater|download needs the update's `rid`");

  server.serve("/latest.json", http_response(404, "Not Found", ""));
  EXPECT_EQ(call("plugin:updater|check").value,
            "Could not fetch a valid release JSON from the remote");
  server.serve("/latest.json", http_response(204, "No Content", ""));
  auto none = call("plugin:updater|check");
  // 204 means no update: the check succeeds with null.
  EXPECT_TRUE(none.ok && none.value.is_null());
}

}  // namespace
}  // namespace kv::app
