// The real sing-box judges what the program writes: every document the builder makes for the
// link table under every split-tunnel setting, and the kill-switch document, must pass its
// "check"; links whose own values it refuses must end in the program's check-failed text with
// its message, without colour codes or a Go stack dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "engine/connection.h"
#include "engine/kill_switch_config.h"
#include "engine/singbox_runner.h"
#include "engine/vless_config.h"
#include "engine_harness.h"
#include "jobs_at_once.h"
#include "platform/process.h"
#include "platform/singbox_system.h"
#include "support/temp_dir.h"
#include "support/vless_links.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kv::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kRealSingbox = KV_REAL_SINGBOX_EXE;

#ifdef _WIN32
// Go programs take their random bytes from bcryptprimitives.dll, loaded from the system folder
// only; Windows 10 and later have it, Wine 8 has not. The build puts our small one beside the
// test's sing-box.exe, and it goes into the system folder where that has none.
void provide_missing_system_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return;
    const fs::path target = fs::path(system) / L"bcryptprimitives.dll";
    const fs::path ours = kRealSingbox.parent_path() / L"bcryptprimitives.dll";
    std::error_code ec;
    if (fs::exists(target, ec) || !fs::exists(ours, ec)) return;
    // Whole or not at all: test processes running at the same time may all be here.
    const fs::path part =
        target.parent_path() /
        (L"bcryptprimitives." + std::to_wstring(GetCurrentProcessId()) + L".part");
    if (fs::copy_file(ours, part, fs::copy_options::overwrite_existing, ec)) {
      fs::rename(part, target, ec);
      if (ec) fs::remove(part, ec);
    }
  });
}
#else
void provide_missing_system_libraries() {}
#endif

#ifdef _WIN32
// Under Wine each start costs a few hundred milliseconds and many starts at once upset its server
// now and then: each link once, under the setting that names programs, two at a time. Linux
// judges every setting.
constexpr unsigned kMostJudgesAtOnce = 2;
std::vector<records::VpnSettings> judged_settings() {
  return {split_tunnel_variants()[1]};
}
#else
constexpr unsigned kMostJudgesAtOnce = 8;
std::vector<records::VpnSettings> judged_settings() {
  return split_tunnel_variants();
}
#endif

#define SKIP_WITHOUT_REAL_SINGBOX()                                                        \
  if (kRealSingbox.empty())                                                                \
    GTEST_SKIP() << "built without the real sing-box (configure with KV_REAL_SINGBOX=ON)"; \
  provide_missing_system_libraries()

struct Judged {
  std::string what;  // the link and settings, or the kill switch
  fs::path document;
  Result<platform::FinishedProcess> verdict;
};

// Runs "sing-box check -c" on every document, a few at a time.
void judge_all(std::vector<Judged>& documents) {
  run_jobs_at_once(documents.size(), kMostJudgesAtOnce, [&](std::size_t k) {
    platform::Command command;
    command.program = kRealSingbox;
    command.args = {"check", "-c", documents[k].document.string()};
    command.output = platform::ChildOutput::capture;
    documents[k].verdict = platform::run_to_completion(std::move(command));
  });
}

std::string settings_text(const records::VpnSettings& settings) {
  const auto& split = settings.split_tunnel;
  std::string text = split.split_tunnel_enabled ? "split on" : "split off";
  text +=
      split.split_tunnel_mode == records::SplitTunnelMode::include ? ", include [" : ", exclude [";
  for (const std::string& name : split.split_tunnel_processes) text += "\"" + name + "\" ";
  return text + "]";
}

TEST(RealSingbox, VersionIsTheBuiltRelease) {
  SKIP_WITHOUT_REAL_SINGBOX();
  EngineHarness h(kRealSingbox);
  auto finished = engine::run_singbox_version(h.ctx->locations);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->exit_code, 0) << finished->stderr_bytes;
  EXPECT_TRUE(finished->stdout_bytes.starts_with("sing-box version 1.12."))
      << finished->stdout_bytes;
  // The tags the documents need: uTLS (fingerprints and REALITY) and gVisor (the "mixed" stack).
  EXPECT_NE(finished->stdout_bytes.find("with_utls"), std::string::npos);
  EXPECT_NE(finished->stdout_bytes.find("with_gvisor"), std::string::npos);
}

TEST(RealSingbox, AcceptsEveryDocumentTheBuilderMakes) {
  SKIP_WITHOUT_REAL_SINGBOX();
  TempDir tmp;
  std::vector<Judged> documents;
  const std::vector<std::string> links = valid_vless_links();
  const std::vector<records::VpnSettings> variants = judged_settings();
  for (std::size_t l = 0; l < links.size(); ++l) {
    for (std::size_t v = 0; v < variants.size(); ++v) {
      auto text = engine::build_vless_config(links[l], variants[v], platform::process_name_rule());
      ASSERT_TRUE(text) << links[l] << ": " << text.error();
      const fs::path path = tmp.path() / ("doc-" + std::to_string(l) + "-" + std::to_string(v));
      std::ofstream(path, std::ios::binary) << *text;
      documents.push_back({links[l] + " with " + settings_text(variants[v]), path, {}});
    }
  }
  const fs::path kill_switch = tmp.path() / "kill-switch.json";
  std::ofstream(kill_switch, std::ios::binary) << engine::build_kill_switch_config();
  documents.push_back({"the kill-switch document", kill_switch, {}});

  judge_all(documents);
  std::size_t refused = 0;
  for (const Judged& d : documents) {
    ASSERT_TRUE(d.verdict) << d.what << ": " << d.verdict.error();
    if (d.verdict->exit_code == 0) continue;
    ++refused;
    ADD_FAILURE() << "sing-box refused the document of " << d.what << " (exit "
                  << d.verdict->exit_code << "):\n"
                  << engine::singbox_output_text(d.verdict->stderr_bytes);
  }
  std::cout << "sing-box judged " << documents.size() << " documents (" << links.size()
            << " links x " << variants.size() << " split-tunnel settings, and the kill switch); "
            << refused << " refused\n";
}

// The whole road of a connect: the document is written and checked, and sing-box's refusal is
// the error the page shows.
TEST(RealSingbox, RefusedLinksEndInTheCheckFailedTextWithSingBoxsMessage) {
  SKIP_WITHOUT_REAL_SINGBOX();
  EngineHarness h(kRealSingbox);
  for (const RefusedLink& link : refused_vless_links()) {
    auto connected = engine::start_connection(h.ctx, link.uri);
    ASSERT_FALSE(connected) << link.uri;
    const std::string& text = connected.error();
    EXPECT_TRUE(text.starts_with("sing-box check failed:\n")) << text;
    EXPECT_NE(text.find(link.words), std::string::npos) << link.uri << "\n" << text;
    EXPECT_NE(text.find("FATAL"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  }
  EXPECT_FALSE(engine::is_singbox_running(*h.ctx->singbox));
}

TEST(RealSingbox, APanicShowsItsFirstLineWithoutTheGoroutineDump) {
  SKIP_WITHOUT_REAL_SINGBOX();
  EngineHarness h(kRealSingbox);
  for (const std::string& uri : panicking_vless_links()) {
    auto connected = engine::start_connection(h.ctx, uri);
    ASSERT_FALSE(connected) << uri;
    const std::string& text = connected.error();
    EXPECT_TRUE(text.starts_with("sing-box check failed:\n\npanic: ")) << uri << "\n" << text;
    EXPECT_EQ(text.find("goroutine"), std::string::npos) << text;
    EXPECT_EQ(text.find(".go:"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  }
}

TEST(GoStackDump, IsCutAfterTheLinesBeforeIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"panic: unknown value\n\ngoroutine 1 [running]:\nmain.main()\n\t/x.go:3 +0x1\n",
       "panic: unknown value"},
      {"panic: a [recovered]\n\tpanic: b\n\ngoroutine 12 [running]:\nf()\n",
       "panic: a [recovered]\n\tpanic: b"},
      {"FATAL[0000] bad\n", "FATAL[0000] bad\n"},
      {"goroutine 1 [running]:\n", "goroutine 1 [running]:\n"},  // no blank line before it
      {"x\n\ngoroutine one [running]:\n", "x\n\ngoroutine one [running]:\n"},
      {"", ""},
  };
  for (const auto& [text, kept] : cases) EXPECT_EQ(engine::without_go_stack_dump(text), kept);
}

}  // namespace
}  // namespace kv::testing
