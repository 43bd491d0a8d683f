// The headless harness: the program as run_program assembles it (command dispatcher, connection
// engine, records, tray, close-to-hide window) on the headless backend (on Windows with the
// notification-area tray on the main thread's message loop), driven by JSON lines on
// standard input; replies, the main window's events and the answers to the other requests go to
// standard output as JSON lines. The protocol is described in docs/harness.md.
//
// Folders follow HOME and the XDG variables as in the program; the key file protects the profile
// when no session bus is announced. sing-box is looked for where the program looks for it, or
// only in the folder that KV_HARNESS_SINGBOX_DIR names (whose sing-box KV_HARNESS_SINGBOX_TRUSTED=1
// runs without the check of who may change it). The process counts as elevated unless
// KV_HARNESS_NOT_ELEVATED=1. The arguments after the harness's own name are the program's.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/program.h"
#include "app/singbox_locations.h"
#include "engine/engine_context.h"
#include "fakes/fake_backend.h"
#include "harness_backend.h"
#include "host/assets.h"
#include "platform/app_dirs.h"
#include "platform/autostart.h"
#include "platform/data_protection.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "protocol_io.h"
#include "request_lines.h"
#include "util/json_strict.h"
#include "util/product.h"

namespace {

using namespace std::chrono_literals;
using kv::host::FakeBackend;
using ojson = nlohmann::ordered_json;

// The window whose page the calls come from and whose events are reported.
constexpr std::string_view kMainWindow = "main";

bool env_is(const char* name, std::string_view value) {
  const std::optional<std::string> set = kv::platform::environment_value(name);
  return set && *set == value;
}

kv::engine::SingboxLocations singbox_locations() {
  const std::optional<std::string> dir = kv::platform::environment_value("KV_HARNESS_SINGBOX_DIR");
  if (!dir || dir->empty()) return kv::app::program_singbox_locations();
  // Only the named folder: sing-box in it, or in its "binaries" folder.
  const std::filesystem::path folder = kv::platform::path_from_utf8(*dir);
  kv::engine::SingboxLocations at{folder, folder, folder, folder};
  // Under Wine the user is an administrator and a test's own folders are open to that user, so
  // the elevated program's check of who may change sing-box would refuse them.
  if (env_is("KV_HARNESS_SINGBOX_TRUSTED", "1")) {
    at.open_program = kv::platform::open_program_file;
  }
  return at;
}

// Protocol lines, each written whole.
class Output {
 public:
  explicit Output(std::unique_ptr<kv::harness::ProtocolOutput> out) : out_(std::move(out)) {}

  void line(const ojson& value) {
    std::string text = kv::json::dump_compact(value);
    text += '\n';
    out_->write(text);
  }

 private:
  std::unique_ptr<kv::harness::ProtocolOutput> out_;
};

// Carries out one request line. Called by the input thread only.
class Requests {
 public:
  Requests(std::shared_ptr<FakeBackend> backend, Output& out)
      : backend_(std::move(backend)), out_(out) {}

  void handle(const kv::harness::InputLine& input) {
    const std::string_view line = input.text;
    if (input.too_long) {
      return error("request longer than " + std::to_string(kv::harness::kMaxLineBytes) +
                   " bytes: " + kv::harness::quoted_prefix(line, /*cut=*/true));
    }
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    if (auto depth = kv::json::check_depth(line); !depth) return error(depth.error());
    const ojson request = ojson::parse(line, nullptr, /*allow_exceptions=*/false);
    if (request.is_discarded() || !request.is_object()) {
      return error("not a JSON object: " + kv::harness::quoted_prefix(line));
    }
    if (request.contains("cmd")) return call(request);
    if (auto tray = request.find("tray"); tray != request.end()) return tray_request(*tray);
    if (auto item = request.find("click"); item != request.end()) return click(*item);
    if (auto label = request.find("window"); label != request.end()) return window(*label);
    if (auto label = request.find("close"); label != request.end()) return close(*label);
    if (auto quit = request.find("quit"); quit != request.end() && *quit == true) return end();
    error("unknown request: " + kv::harness::quoted_prefix(line));
  }

  // Ends the event loop with exit code 0, as the application's exit(0) does, once every call
  // read before has been answered: a script that pipes its requests and closes its input (or
  // ends with a quit) gets all its answers.
  void end() {
    {
      std::unique_lock lock(mutex_);
      answered_.wait(lock, [this] { return unanswered_ == 0 || program_ended_; });
    }
    backend_->quit_loop(0);
  }

  // The program ended on its own (a signal, the tray's quit): nothing is waited for any more.
  void program_ended() {
    std::lock_guard lock(mutex_);
    program_ended_ = true;
    answered_.notify_all();
  }

 private:
  void error(std::string text) { out_.line(ojson{{"error", std::move(text)}}); }

  // A call from the main window's page, answered as the bridge answers the page.
  void call(const ojson& request) {
    const ojson& command = request.at("cmd");
    if (!command.is_string()) return error("cmd is not a string");
    ojson id = request.contains("id") ? request.at("id") : ojson();
    ojson args = request.contains("args") ? request.at("args") : ojson::object();
    {
      std::lock_guard lock(mutex_);
      ++unanswered_;
    }
    backend_->invoke(kMainWindow, command.get<std::string>(), std::move(args),
                     [this, id = std::move(id)](FakeBackend::Reply reply) {
                       ojson line = ojson::object();
                       line["id"] = id;
                       line[reply.ok ? "ok" : "err"] = std::move(reply.value);
                       out_.line(line);
                       std::lock_guard lock(mutex_);
                       --unanswered_;
                       answered_.notify_all();
                     });
  }

  void tray_request(const ojson& what) {
    if (what != "snapshot") return error("the tray request is \"snapshot\"");
    const FakeBackend::TraySnapshot tray = backend_->tray_snapshot();
    if (!tray.exists) return error("there is no tray");
    ojson items = ojson::array();
    for (const FakeBackend::TrayItemState& item : tray.items) {
      items.push_back(ojson{{"id", item.id}, {"label", item.label}, {"enabled", item.enabled}});
    }
    out_.line(ojson{{"tray", ojson{{"tooltip", tray.tooltip}, {"items", std::move(items)}}}});
  }

  void click(const ojson& item) {
    if (!item.is_string()) return error("click takes a tray item id");
    const auto id = item.get<std::string>();
    if (auto clicked = backend_->click_tray_item(id); !clicked) return error(clicked.error());
    out_.line(ojson{{"clicked", id}});
  }

  void window(const ojson& label) {
    if (!label.is_string()) return error("window takes a window label");
    const auto name = label.get<std::string>();
    auto shown = backend_->fake_window(name);
    if (!shown) return error("no window " + name);
    out_.line(ojson{{"window", ojson{{"label", name}, {"visible", shown->flags().visible}}}});
  }

  // The user asks to close the window; it may hide instead.
  void close(const ojson& label) {
    if (!label.is_string()) return error("close takes a window label");
    const auto name = label.get<std::string>();
    if (!backend_->fake_window(name)) return error("no window " + name);
    out_.line(ojson{{"closed", backend_->request_close(name)}});
  }

  std::shared_ptr<FakeBackend> backend_;
  Output& out_;
  std::mutex mutex_;
  std::condition_variable answered_;
  int unanswered_ = 0;
  bool program_ended_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // Standard output belongs to the protocol: whatever else writes to it (this process, a
  // library, a child) reaches standard error instead.
  std::unique_ptr<kv::harness::ProtocolOutput> protocol = kv::harness::take_standard_output();
  if (!protocol) return kv::app::kStartupFailureExitCode;
  Output out(std::move(protocol));

  auto made = kv::harness::make_backend();
  if (!made) {
    std::fprintf(stderr, "karvessa harness: %s\n", made.error().c_str());
    return kv::app::kStartupFailureExitCode;
  }
  std::shared_ptr<FakeBackend> backend = std::move(*made);
  backend->set_event_listener([&out](const FakeBackend::ReceivedEvent& event) {
    if (event.window == kMainWindow) {
      out.line(ojson{{"event", event.name}, {"payload", event.payload}});
    }
  });

  std::shared_ptr<const kv::platform::AppDirs> dirs = kv::platform::make_system_app_dirs();
  kv::app::ProgramOptions options;
  options.args = kv::platform::process_arguments(argc, argv);
  options.backend = backend;
  options.assets = &kv::host::embedded_assets();
  options.dirs = dirs;
  options.autostart = kv::platform::make_system_autostart(std::string(kv::kProductName),
                                                          {std::string(kv::kMinimizedArg)});
  options.protection = kv::harness::make_protection(*dirs);
  options.locations = singbox_locations();
  const bool elevated = !env_is("KV_HARNESS_NOT_ELEVATED", "1");
  options.is_elevated = [elevated] { return elevated; };

  Requests requests(backend, out);
  int code = 0;
  {
    // Requests wait for the windows, the tray and the set-up hook; the end of input ends the
    // program.
    auto input = kv::harness::read_standard_input(
        [&backend] { return backend->wait_until_started(100ms); },
        [&requests](const kv::harness::InputLine& line) { requests.handle(line); },
        [&requests] { requests.end(); });
    code = kv::app::run_program(std::move(options));
    requests.program_ended();
  }
  return code;
}
