// Connect overhead and exit-report delay of the connection engine against the sing-box stand-in.
//   connect overhead = time of a connect minus its ten 200 ms start-up pauses
//   report delay     = time from killing the running child to its failure report
// Baselines, measured in the same run: one "sing-box check" of the same document by the stand-in,
// the floor cost of starting the outside program once, and by the real sing-box (when the build
// has it), what a user's connect pays for sing-box's own check. The connects themselves run the
// stand-in: the real sing-box's "run" would open a TUN device and change this machine's routes.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "engine/exit_watch.h"
#include "engine/singbox_runner.h"
#include "engine_harness.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void print(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-34s median %7.2f ms   max %7.2f ms   (n=%zu)\n", what, v[v.size() / 2], v.back(),
              v.size());
}

}  // namespace

int main() {
  const std::string uri =
      "vless://0f6c5a3e-1b2c-4d5e-8f90-a1b2c3d4e5f6@vpn.example.net:443?security=tls";
  constexpr int kRuns = 20;
  kv::testing::EngineHarness h;
  const auto pauses = h.ctx->timing.start_check_interval * h.ctx->timing.start_checks;

  const std::filesystem::path real_singbox = KV_REAL_SINGBOX_EXE;
  std::optional<kv::testing::EngineHarness> real;
  if (!real_singbox.empty()) real.emplace(real_singbox);

  std::vector<double> baseline;
  std::vector<double> real_baseline;
  std::vector<double> overhead;
  std::vector<double> report;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    if (auto connected = kv::engine::start_connection(h.ctx, uri); !connected) {
      std::fprintf(stderr, "connect failed: %s\n", connected.error().c_str());
      return 1;
    }
    overhead.push_back(ms(Clock::now() - t0 - pauses));

    auto t1 = Clock::now();
    (void)kv::engine::check_singbox_config(*h.ctx, h.singbox_dir() / "active.json");
    baseline.push_back(ms(Clock::now() - t1));
    if (real) {
      auto t3 = Clock::now();
      if (auto checked =
              kv::engine::check_singbox_config(*real->ctx, h.singbox_dir() / "active.json");
          !checked) {
        std::fprintf(stderr, "the real sing-box refused the document: %s\n",
                     checked.error().c_str());
        return 1;
      }
      real_baseline.push_back(ms(Clock::now() - t3));
    }

    // Kill the child behind the engine's back and time the report.
    auto pid =
        h.ctx->singbox->child().with([](kv::engine::SingboxChild& c) { return c.process->id(); });
    // At a different point of the watcher's 250 ms poll cycle each time.
    std::this_thread::sleep_for(std::chrono::milliseconds(13 * i % 250));
    h.host->clear();
    auto t2 = Clock::now();
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    if (!h.host->wait_for_events(4, 3s)) {
      std::fprintf(stderr, "no exit report\n");
      return 1;
    }
    report.push_back(ms(Clock::now() - t2));
    h.ctx->watchers.wait_until_none(2s);
  }
  print("baseline: one stand-in check", baseline);
  if (real) print("baseline: one real sing-box check", real_baseline);
  print("connect overhead beyond pauses", overhead);
  print("child death to exit report", report);
  std::sort(baseline.begin(), baseline.end());
  std::sort(overhead.begin(), overhead.end());
  std::printf("ratio connect overhead / stand-in check: %.2f\n",
              overhead[kRuns / 2] / baseline[kRuns / 2]);
  if (real) {
    std::sort(real_baseline.begin(), real_baseline.end());
    std::printf("ratio connect overhead / real sing-box check: %.2f\n",
                overhead[kRuns / 2] / real_baseline[kRuns / 2]);
  } else {
    std::printf("(built without the real sing-box: no real baseline)\n");
  }
  return 0;
}
