// The program's own components (command execution with the sing-box sidecar, autostart) as the
// page calls them, inside an application on the headless backend.
#include "app/program_components.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/product_context.h"
#include "app/sidecar_args.h"
#include "fakes/fake_autostart.h"
#include "fakes/fake_backend.h"
#include "host/app.h"
#include "host/assets.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/singbox_system.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kv::app {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;
using Reply = host::FakeBackend::Reply;
using host::Builder;

// Sends a command as the "main" window and waits up to 20 s for its reply. On a timeout it records
// a failure and aborts the whole test binary, because reply.get() on a reply that never comes
// would block the run forever.
Reply call(host::FakeBackend& backend, std::string_view command, ojson args = ojson::object()) {
  auto reply = backend.invoke("main", command, std::move(args));
  if (reply.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within 20 s";
    std::abort();
  }
  return reply.get();
}

// Each test puts its components into a Builder, calls start once, then talks to the app through
// call. The app runs on a background thread until a test calls finish after app->exit, or until
// the destructor stops it.
class ProgramComponents : public ::testing::Test {
 protected:
  ~ProgramComponents() override {
    // finished is invalid in two cases: start stopped before run_in_background, so there is no
    // loop to end, or finish already consumed the future with get(). Only an app that is still
    // running gets exit(0) and a bounded wait here.
    if (!finished.valid()) return;
    app->exit(0);
    static_cast<void>(finish());
  }

  // The ASSERTs here return only from start, not from the test, so after a failed build the test
  // body goes on with app empty.
  void start(Builder& builder) {
    auto context = build_app_context(host::embedded_assets());
    ASSERT_TRUE(context) << context.error();
    auto built = builder.build(std::move(*context), backend, {"/opt/karvessa/karvessa-vpn"});
    ASSERT_TRUE(built) << built.error();
    app = std::move(*built);
    finished = host::run_in_background(*app);
    ASSERT_TRUE(backend->wait_until_started());
  }

  // Returns false both on a timeout and when the run's Result converts to false. get() is reached
  // only after the future is ready, so finish never waits more than 20 s.
  bool finish() {
    if (finished.wait_for(20s) != std::future_status::ready) return false;
    return static_cast<bool>(finished.get());
  }

  // The application-data folders; sing-box's own ("singbox") is made on first use.
  kv::testing::TempDir data;
  // Roaming and local folders under the test's temp folder; the sing-box test looks for the
  // "singbox" folder under "local".
  std::shared_ptr<const platform::AppDirs> dirs =
      std::make_shared<platform::FixedAppDirs>(data.path() / "roaming", data.path() / "local");
  std::shared_ptr<host::FakeBackend> backend = std::make_shared<host::FakeBackend>();
  std::unique_ptr<host::App> app;
  std::future<Result<int>> finished;
};

// Five links pass, one of them with an upper-case scheme. A file URL, a script URL, an https link
// without a host and a custom scheme are all refused with one fixed text. opened_uris holding
// exactly 5 shows that no refused link reached the backend.
TEST_F(ProgramComponents, ShellOpensOnlyWebMailAndPhoneLinksAndRunsOnlySingBox) {
  Builder builder;
  // An empty SingboxLocations gives the component nowhere to find sing-box, which the last check
  // of this test relies on.
  builder.component(make_sidecar_component(engine::SingboxLocations{}, dirs));
  start(builder);
  for (const char* link : {"https://karvessa.example/help", "http://x.example", "mailto:a@b.c",
                           "tel:+100", "HTTPS://UPPER.example"}) {
    SCOPED_TRACE(link);
    EXPECT_TRUE(call(*backend, "plugin:shell|open", {{"path", link}}).ok);
  }
  for (const char* link :
       {"file:///etc/passwd", "javascript:alert(1)", "https:nohost", "karvessa://localhost/"}) {
    SCOPED_TRACE(link);
    Reply refused = call(*backend, "plugin:shell|open", {{"path", link}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "only http, https, mailto and tel links can be opened");
  }
  EXPECT_EQ(backend->opened_uris().size(), 5u);

  Reply other =
      call(*backend, "plugin:shell|execute", {{"program", "/bin/sh"}, {"args", {"-c", "id"}}});
  EXPECT_EQ(other.value, "program /bin/sh is not allowed by the command scope");
  Reply missing = call(*backend, "plugin:shell|execute",
                       {{"program", "binaries/sing-box"}, {"args", {"version"}}});
  EXPECT_FALSE(missing.ok) << "no sing-box in an empty set of locations";
}

// A program the page spawned is not left running when the program ends.
TEST_F(ProgramComponents, ASpawnedSingBoxIsStoppedAtExit) {
  kv::testing::TempDir folder;
  // Only the last of the platform's executable names is written; with an ".exe" name the test
  // cannot run a shell script, so it skips.
  const std::string name = platform::singbox_executable_names().back();
  // The stand-in here is a shell script, watched through /proc: POSIX only.
  if (name.ends_with(".exe")) GTEST_SKIP() << "a shell script stands in for sing-box";
  const auto sing_box = folder.path() / name;
  // exec replaces the shell with sleep, so the pid the spawn reports stays alive for 60 s unless
  // the exit stops it.
  kv::testing::write_file(sing_box, "#!/bin/sh\nexec sleep 60\n");
  // owner_all gives the owner read, write and execute rights, and execute is what the spawn needs.
  std::filesystem::permissions(sing_box, std::filesystem::perms::owner_all);
  Builder builder;
  builder.component(make_sidecar_component(
      engine::SingboxLocations{folder.path(), folder.path(), folder.path(), folder.path()}, dirs));
  start(builder);
  Reply spawned = call(*backend, "plugin:shell|spawn",
                       {{"program", "binaries/sing-box"}, {"args", {"version"}}});
  ASSERT_TRUE(spawned.ok) << spawned.value;
  // The spawn answers with the child's pid as a number. Its /proc entry lasts while the process
  // runs and also while it is an unreaped zombie.
  const std::filesystem::path process = "/proc/" + std::to_string(spawned.value.get<long>());
  EXPECT_TRUE(std::filesystem::exists(process));

  // The exit alone must both stop and reap the child: a killed but unreaped process keeps its
  // /proc entry and would fail the check below.
  app->exit(0);
  ASSERT_TRUE(finish());
  // Stopped and reaped by the exit itself.
  EXPECT_FALSE(std::filesystem::exists(process));
}

// The program runs as root: sing-box runs only with the forms the program uses itself, on files
// of its own folder, and a refused call starts nothing.
TEST_F(ProgramComponents, SingBoxRunsOnlyWithTheProgramsOwnArguments) {
  kv::testing::TempDir folder;
  const std::string name = platform::singbox_executable_names().back();
  // A shell script stands in for sing-box (POSIX only): it answers with its arguments and leaves
  // a mark that it ran. The refusals come first and need no sing-box at all.
  const bool script = !name.ends_with(".exe");
  const auto mark = folder.path() / "ran";
  if (script) {
    const auto sing_box = folder.path() / name;
    // The script touches the mark file, then prints its arguments joined by spaces, so stdout
    // shows exactly what it was given. For example, the version form prints "version\n".
    kv::testing::write_file(sing_box, "#!/bin/sh\ntouch '" + mark.string() + "'\necho \"$*\"\n");
    std::filesystem::permissions(sing_box, std::filesystem::perms::owner_all);
  }
  Builder builder;
  builder.component(make_sidecar_component(
      engine::SingboxLocations{folder.path(), folder.path(), folder.path(), folder.path()}, dirs));
  start(builder);
  // The folder the component admits files from, under the local folder of dirs.
  const auto singbox_dir = data.path() / "local" / "singbox";
  const auto run = [&](std::string_view command, const std::vector<std::string>& args) {
    return call(*backend, command, {{"program", "binaries/sing-box"}, {"args", args}});
  };

  // Each form is tried through both execute and spawn, and all sixteen calls must fail with the
  // same forms text.
  const std::vector<std::vector<std::string>> refused_forms = {
      {},
      {"merge", "/tmp/x"},
      {"version", "--disable-color"},
      {"run", "-c"},
      {"run", "--config", "active.json"},
      {"check", "-c", "active.json", "-D", "/tmp"},
      {"format", "-w", "-c", "active.json"},
      {"tools", "fetch", "http://example.com"},
  };
  for (const auto& args : refused_forms) {
    for (const char* command : {"plugin:shell|execute", "plugin:shell|spawn"}) {
      const Reply reply = run(command, args);
      EXPECT_FALSE(reply.ok) << command << " " << ojson(args).dump();
      EXPECT_EQ(reply.value, std::string(kSidecarFormsText)) << ojson(args).dump();
    }
  }
  ASSERT_TRUE(std::filesystem::exists(singbox_dir));
  kv::testing::write_file(singbox_dir / "active.json", "{}");
  // outside is a real file, so its refusal comes from where it lies, not from its absence.
  const std::string outside = platform::path_to_utf8(folder.path() / "other.json");
  kv::testing::write_file(outside, "{}");
  // These are refused in turn: a system file, a relative escape, the real file outside, and a path
  // that climbs out and back into the sing-box folder. Each error is the file text followed by the
  // file exactly as it was sent.
  for (const std::string& file : {std::string("/etc/passwd"), std::string("../x"), outside,
                                  std::string("../singbox/active.json")}) {
    const Reply reply = run("plugin:shell|spawn", {"check", "-c", file});
    EXPECT_EQ(reply.value, std::string(kSidecarFileText) + file);
  }
  // A missing mark file shows that no refused call, through either command, ran the script.
  EXPECT_FALSE(std::filesystem::exists(mark)) << "a refused call started sing-box";
  // Only the allowed forms need the script to run, so on an .exe platform the test stops here,
  // after the refusals have been checked.
  if (!script) GTEST_SKIP() << "the allowed forms run a shell script as sing-box";

  // The canonical path of the config: every accepted spelling of it must reach the script as this
  // path.
  const std::string active =
      platform::path_to_utf8(std::filesystem::canonical(singbox_dir / "active.json"));
  const Reply version = run("plugin:shell|execute", {"version"});
  ASSERT_TRUE(version.ok) << version.value;
  EXPECT_EQ(version.value["stdout"], "version\n");
  for (const std::string& file : {std::string("active.json"), active}) {
    const Reply checked = run("plugin:shell|execute", {"check", "-c", file});
    ASSERT_TRUE(checked.ok) << checked.value;
    // sing-box is given the file's real path, whatever form named it.
    EXPECT_EQ(checked.value["stdout"], "check -c " + active + "\n");
  }
  EXPECT_TRUE(run("plugin:shell|spawn", {"run", "-c", "active.json"}).ok);
}

// The fake starts disabled, and enable changes what is_enabled answers. A disable_error set on the
// fake becomes the disable command's reply value.
TEST_F(ProgramComponents, AutostartAnswersThroughItsComponent) {
  auto autostart = std::make_shared<platform::FakeAutostart>();
  Builder builder;
  builder.component(make_autostart_component(autostart));
  start(builder);

  EXPECT_EQ(call(*backend, "plugin:autostart|is_enabled").value, false);
  EXPECT_TRUE(call(*backend, "plugin:autostart|enable").ok);
  EXPECT_EQ(call(*backend, "plugin:autostart|is_enabled").value, true);
  autostart->disable_error = "access denied";
  EXPECT_EQ(call(*backend, "plugin:autostart|disable").value, "access denied");
}

}  // namespace
}  // namespace kv::app
