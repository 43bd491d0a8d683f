// The headless harness as a child process: requests on its standard input, JSON lines back on
// its standard output, HOME and the XDG folders under a temporary folder, and the sing-box
// stand-in as the only sing-box it can find.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scoped_umask.h"
#include "support/silent_secret_service.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kUri =
    "vless://0f6c5a3e-1b2c-4d5e-8f90-a1b2c3d4e5f6@vpn.example.net:443?security=tls&sni=example.net";

constexpr std::string_view kDisconnectedTray =
    R"({"tray":{"tooltip":"Karvessa VPN — отключено","items":[)"
    R"({"id":"tray_connect","label":"Подключить","enabled":true},)"
    R"({"id":"tray_disconnect","label":"Отключить","enabled":false},)"
    R"({"id":"tray_open","label":"Открыть","enabled":true},)"
    R"({"id":"tray_quit","label":"Выход","enabled":true}]}})";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The harness started with pipes for its standard input and output; standard error stays this
// test's, for its diagnostics.
class Harness {
 public:
  Harness(const std::vector<std::string>& env, const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv_text{KV_HARNESS_EXE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    std::vector<char*> envp;
    for (std::string& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int spawned =
        posix_spawn(&pid_, KV_HARNESS_EXE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (spawned != 0) pid_ = -1;
  }

  ~Harness() {
    close_input();
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }

  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  bool started() const { return pid_ > 0; }

  // Sends the signal to the harness (while it has not been reaped).
  void signal(int number) {
    if (pid_ > 0 && !exit_code_) ::kill(pid_, number);
  }

  void send(std::string_view line) { send_raw(std::string(line) + '\n'); }

  // The bytes as they are, in as many writes as the pipe takes.
  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t written = ::write(input_, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      ASSERT_GT(written, 0) << std::strerror(errno);
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  // The next line of output; empty when none came in time or the output has ended.
  std::string next_line(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd watched{output_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return {};
      char buffer[4096];
      const ssize_t got = ::read(output_, buffer, sizeof buffer);
      if (got <= 0) return {};
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // Sends the request and gives the line that answers it.
  std::string ask(std::string_view request) {
    send(request);
    return next_line();
  }

  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // The exit code once the harness has ended; nothing when it has not within the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_code_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return exit_code_;
  }

  // Asks for window "main" until it is shown; false if it is not within the hang guard.
  bool window_becomes_visible() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ask(R"({"window":"main"})") == R"({"window":{"label":"main","visible":true}})") {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Everything written from here until the output ends (the program has exited).
  std::string rest_of_output() {
    std::string rest;
    for (std::string line = next_line(60s); !line.empty(); line = next_line(60s)) {
      rest += line + '\n';
    }
    return rest;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
  std::optional<int> exit_code_;
};

// Settings with the kill switch on and no update check.
ojson settings_with(bool autostart) {
  return {{"kill_switch", true},
          {"updater_check_on_start", false},
          {"autostart_enabled", autostart},
          {"split_tunnel_enabled", false},
          {"split_tunnel_mode", "exclude"},
          {"split_tunnel_processes", ojson::array()}};
}

class HarnessTest : public ::testing::Test {
 protected:
  HarnessTest() {
    fs::create_directories(tmp.path() / "home");
    fs::create_directories(singbox_dir());
    fs::create_symlink(KV_STANDIN_EXE, singbox_dir() / "sing-box");
  }

  fs::path root() const { return tmp.path(); }
  fs::path config_home() const { return root() / "config"; }
  fs::path singbox_dir() const { return root() / "sing-box-dir"; }

  // This process's environment with the folders, sing-box and the session bus replaced.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (text.starts_with("HOME=") || text.starts_with("XDG_") ||
          text.starts_with("DBUS_SESSION_BUS_ADDRESS=") || text.starts_with("KV_HARNESS_")) {
        continue;
      }
      env.emplace_back(text);
    }
    env.push_back("HOME=" + (root() / "home").string());
    env.push_back("XDG_CONFIG_HOME=" + config_home().string());
    env.push_back("XDG_DATA_HOME=" + (root() / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (root() / "cache").string());
    env.push_back("KV_HARNESS_SINGBOX_DIR=" + singbox_dir().string());
    return env;
  }

  std::unique_ptr<Harness> start(const std::vector<std::string>& args = {},
                                 const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = environment();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto harness = std::make_unique<Harness>(env, args);
    EXPECT_TRUE(harness->started());
    return harness;
  }

  // The stand-in's "run" child of this test, found by its configuration under the temporary
  // folder; nothing when none runs.
  std::optional<pid_t> running_standin() const {
    const std::string marker = root().string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmdline = read_text(entry.path() / "cmdline");
      if (cmdline.find(std::string("run") + '\0') == std::string::npos ||
          cmdline.find(marker) == std::string::npos) {
        continue;
      }
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (is_running(pid)) return pid;
    }
    return std::nullopt;
  }

  // Running: it exists and is no zombie (an orphan may wait for a parent that never reaps it).
  static bool is_running(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t state = stat.rfind(')');
    return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z';
  }

  // Waits until the process has ended (or is a zombie nobody reaps), for a while.
  static bool ends(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (is_running(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return !is_running(pid);
  }

  // Connects and reads the three lines of a successful connect.
  static void connect(Harness& harness, int id) {
    harness.send(
        ojson{{"id", id}, {"cmd", "vpn_connect"}, {"args", {{"connectionUri", kUri}}}}.dump());
    EXPECT_EQ(harness.next_line(), R"({"event":"kill-switch-active","payload":false})");
    EXPECT_EQ(harness.next_line(), R"({"event":"vpn-status","payload":true})");
    EXPECT_EQ(harness.next_line(), ojson({{"id", id}, {"ok", nullptr}}).dump());
  }

  static void switch_kill_switch_on(Harness& harness) {
    const ojson settings = settings_with(/*autostart=*/false);
    EXPECT_EQ(harness.ask(ojson{
                  {"id", 100}, {"cmd", "vpn_set_settings"}, {"args", {{"settings", settings}}}}
                              .dump()),
              R"({"id":100,"ok":null})");
  }

  static unsigned mode_of(const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
  }

  kv::testing::TempDir tmp;
};

TEST_F(HarnessTest, StartsShownInTheDisconnectedTrayAndACloseRequestHidesTheWindow) {
  auto harness = start();
  EXPECT_EQ(harness->ask(R"({"tray":"snapshot"})"), kDisconnectedTray);
  EXPECT_EQ(harness->ask(R"({"window":"main"})"), R"({"window":{"label":"main","visible":true}})");
  EXPECT_EQ(harness->ask(R"({"close":"main"})"), R"({"closed":false})");
  EXPECT_EQ(harness->ask(R"({"window":"main"})"), R"({"window":{"label":"main","visible":false}})");
  // The end of input ends the program like the tray's quit item.
  harness->close_input();
  EXPECT_EQ(harness->wait_exit(), 0);
}

TEST_F(HarnessTest, AHiddenStartWaitsForTheTrayAndAConnectWithoutProfileReportsAndShows) {
  auto harness = start({"--minimized"});
  EXPECT_EQ(harness->ask(R"({"window":"main"})"), R"({"window":{"label":"main","visible":false}})");
  EXPECT_EQ(harness->ask(R"({"click":"tray_open"})"), R"({"clicked":"tray_open"})");
  EXPECT_EQ(harness->ask(R"({"window":"main"})"), R"({"window":{"label":"main","visible":true}})");

  EXPECT_EQ(harness->ask(R"({"close":"main"})"), R"({"closed":false})");
  harness->send(R"({"click":"tray_connect"})");
  // The click's answer and the worker's event may come either way round.
  const std::set<std::string> lines{harness->next_line(), harness->next_line()};
  EXPECT_EQ(
      lines,
      (std::set<std::string>{
          R"({"clicked":"tray_connect"})",
          R"({"event":"tray-error","payload":"No vless profile saved. Open app and set connection URI."})"}));
  // The worker shows the window after it has sent the event.
  EXPECT_TRUE(harness->window_becomes_visible());
  EXPECT_EQ(harness->ask(R"({"click":"tray_nothing"})"),
            R"({"error":"the tray has no item tray_nothing"})");
  harness->send(R"({"quit":true})");
  EXPECT_EQ(harness->wait_exit(), 0);
}

TEST_F(HarnessTest, CallsAreAnsweredAsTheBridgeAnswersThePage) {
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"vpn_get_settings"})",
       R"({"id":1,"ok":{"kill_switch":false,"updater_check_on_start":true,"autostart_enabled":false,)"
       R"("split_tunnel_enabled":false,"split_tunnel_mode":"exclude","split_tunnel_processes":[]}})"},
      {R"({"id":2,"cmd":"x"})", R"({"id":2,"err":"command x not found"})"},
      {R"({"id":3,"cmd":"plugin:window|close"})",
       R"({"id":3,"err":"Command plugin:window|close not allowed by ACL"})"},
      {R"({"id":4,"cmd":"plugin:autostart|is_enabled"})", R"({"id":4,"ok":false})"},
      {R"({"id":"five","cmd":"vpn_is_connected","args":{}})", R"({"id":"five","ok":false})"},
      {R"({"id":6,"cmd":"vpn_connect","args":{}})",
       R"({"id":6,"err":"invalid args `connectionUri` for command `vpn_connect`: command vpn_connect missing required key connectionUri"})"},
      {"not json", R"({"error":"not a JSON object: not json"})"},
      {R"({"id":7,"cmd":"x","args":)" + std::string(200, '[') + std::string(200, ']') + "}",
       R"({"error":"invalid JSON: nesting deeper than 128 levels"})"},
  };
  auto harness = start();
  for (const Case& c : cases) EXPECT_EQ(harness->ask(c.request), c.reply) << c.request;
  harness->send(R"({"quit":true})");
  EXPECT_EQ(harness->rest_of_output(), "");  // nothing that no request asked for
  EXPECT_EQ(harness->wait_exit(), 0);
}

// Long lines are read in one pass: one under the limit is carried out, one over it is answered
// with an error and skipped up to its line break. An error quotes only the start of its line,
// cut at a character boundary.
TEST_F(HarnessTest, LongLinesAreAnsweredAndTheirErrorsQuoteTheirStartOnly) {
  const std::string head = R"({"x":")" + std::string(74, 'a');
  std::string letters = "\"";
  for (int i = 0; i < 1'500'000; ++i) letters += "\xD0\xB6";  // "ж", 3 MB
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {head + std::string(900 * 1024, 'a') + R"("})", "unknown request: " + head + "…"},
      {head + std::string(3 << 20, 'a') + R"("})",
       "request longer than 1048576 bytes: " + head + "…"},
      {letters, "request longer than 1048576 bytes: " + letters.substr(0, 79) + "…"},
      {letters.substr(0, 1001), "not a JSON object: " + letters.substr(0, 79) + "…"},
      {std::string(80, '#'), "not a JSON object: " + std::string(80, '#')},
  };
  auto harness = start();
  for (const Case& c : cases) {
    // The next request follows in the same write: the reader finds it after the long line.
    harness->send_raw(c.line + "\n" + R"({"id":1,"cmd":"vpn_is_connected"})" + "\n");
    // Compared within its first kilobyte, so that a line echoed whole is not printed whole.
    EXPECT_EQ(harness->next_line().substr(0, 1024), ojson({{"error", c.error}}).dump());
    EXPECT_EQ(harness->next_line(), R"({"id":1,"ok":false})");
  }
  // Requests piped at once, one ending in CR LF and the last without a line break, then the end
  // of input: each is answered, in order, before the program ends.
  harness->send_raw("{\"window\":\"main\"}\r\n{\"tray\":\"snapshot\"}\n{\"nothing\":1}");
  harness->close_input();
  EXPECT_EQ(harness->rest_of_output(),
            std::string(R"({"window":{"label":"main","visible":true}})") + "\n" +
                std::string(kDisconnectedTray) + "\n" +
                R"({"error":"unknown request: {\"nothing\":1}"})" + "\n");
  EXPECT_EQ(harness->wait_exit(), 0);
}

// Requests piped at once and followed by the end of input, or by a quit, are all answered
// before the program ends, also those answered from a worker (the preview) after the end was
// read. Several rounds, since the answer that came too late was lost only now and then.
TEST_F(HarnessTest, EveryCallReadBeforeTheEndIsAnswered) {
  const std::string preview = R"({"cmd":"vpn_build_config_preview","args":{"connectionUri":")" +
                              std::string(kUri) + R"("}})";
  for (const bool with_quit : {false, true}) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(testing::Message() << "quit " << with_quit << ", round " << round);
      auto harness = start();
      std::string lines;
      for (int id = 1; id <= 3; ++id) {
        lines += R"({"id":)" + std::to_string(id) + "," + preview.substr(1) + "\n";
      }
      lines += R"({"id":4,"cmd":"vpn_is_connected"})"
               "\n";
      if (with_quit)
        lines += R"({"quit":true})"
                 "\n";
      harness->send_raw(lines);
      harness->close_input();
      std::set<std::string> answered;
      for (const std::string& line : lines_of(harness->rest_of_output())) {
        const ojson reply = ojson::parse(line);
        ASSERT_TRUE(reply.contains("ok")) << line;
        answered.insert(reply.at("id").dump());
      }
      EXPECT_EQ(answered, (std::set<std::string>{"1", "2", "3", "4"}));
      EXPECT_EQ(harness->wait_exit(), 0);
    }
  }
}

TEST_F(HarnessTest, SavedSettingsReachTheFileAndSwitchTheAutostartEntryOn) {
  const ojson settings = settings_with(/*autostart=*/true);
  auto harness = start();
  EXPECT_EQ(
      harness->ask(
          ojson{{"id", 1}, {"cmd", "vpn_set_settings"}, {"args", {{"settings", settings}}}}.dump()),
      R"({"id":1,"ok":null})");

  EXPECT_EQ(ojson::parse(read_text(config_home() / "com.karvessavpn.desktop/vpn-settings.json")),
            settings);
  const std::string entry = read_text(config_home() / "autostart/karvessa-vpn.desktop");
  EXPECT_NE(entry.find("X-GNOME-Autostart-enabled=true\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("karvessa-vpn-harness --minimized\n"), std::string::npos) << entry;
  EXPECT_EQ(harness->ask(R"({"id":2,"cmd":"plugin:autostart|is_enabled"})"),
            R"({"id":2,"ok":true})");
  harness->send(R"({"quit":true})");
  EXPECT_EQ(harness->wait_exit(), 0);
}

TEST_F(HarnessTest, ConnectAndDisconnectRunTheStandInAndQuitStopsIt) {
  const std::string connect = ojson{{"id", 1},
                                    {"cmd", "vpn_connect"},
                                    {"args", {{"connectionUri", kUri}, {"profileLabel", "Office"}}}}
                                  .dump();
  auto harness = start();
  harness->send(connect);
  EXPECT_EQ(harness->next_line(), R"({"event":"kill-switch-active","payload":false})");
  EXPECT_EQ(harness->next_line(), R"({"event":"vpn-status","payload":true})");
  EXPECT_EQ(harness->next_line(), R"({"id":1,"ok":null})");

  const ojson tray = ojson::parse(harness->ask(R"({"tray":"snapshot"})"))["tray"];
  EXPECT_EQ(tray["tooltip"], "Karvessa VPN — Office");
  EXPECT_EQ(tray["items"][0]["enabled"], false);
  EXPECT_EQ(tray["items"][1]["enabled"], true);
  EXPECT_EQ(harness->ask(R"({"id":2,"cmd":"vpn_is_connected"})"), R"({"id":2,"ok":true})");
  const auto first = running_standin();
  ASSERT_TRUE(first);

  harness->send(R"({"id":3,"cmd":"vpn_disconnect"})");
  EXPECT_EQ(harness->next_line(), R"({"event":"vpn-status","payload":false})");
  EXPECT_EQ(harness->next_line(), R"({"event":"kill-switch-active","payload":false})");
  EXPECT_EQ(harness->next_line(), R"({"id":3,"ok":null})");
  EXPECT_EQ(harness->ask(R"({"tray":"snapshot"})"), kDisconnectedTray);
  EXPECT_FALSE(is_running(*first));

  // Connected again, then the program ends: the exit stops the child.
  harness->send(connect);
  for (int line = 0; line < 3; ++line) static_cast<void>(harness->next_line());
  const auto second = running_standin();
  ASSERT_TRUE(second);
  harness->send(R"({"quit":true})");
  EXPECT_EQ(harness->wait_exit(), 0);
  EXPECT_FALSE(is_running(*second));
}

// --- The program's end and sing-box's life ---------------------------------------------------

// A request to end from outside takes the tray's quit path: the child is stopped and the exit
// code is that of an orderly exit.
TEST_F(HarnessTest, TermIntAndHupEndTheProgramInOrderAndStopTheChild) {
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(number);
    auto harness = start();
    connect(*harness, 1);
    const auto child = running_standin();
    ASSERT_TRUE(child);
    harness->signal(number);
    EXPECT_EQ(harness->wait_exit(), 0);
    EXPECT_FALSE(is_running(*child));
  }
}

// The desktop's Secret Service takes the page's first write and never answers (as a locked
// keyring whose unlock prompt nobody answers): the window keeps answering, and SIGTERM still ends
// the program at once the way the tray's quit does. Nothing is put under a key of its own.
TEST_F(HarnessTest, ASecretServiceThatNeverAnswersHoldsUpNeitherTheWindowNorTheEnd) {
  kv::testing::SilentSecretService service;
  if (!service.ready()) GTEST_SKIP() << "no private session bus: " << service.problem();
  // The program would wait an hour: past every hang guard here, and past libsecret's own wait
  // of 25 s for its first call, after which its second call would reach the service.
  auto harness = start(
      {}, {"DBUS_SESSION_BUS_ADDRESS=" + service.address(), "KV_HARNESS_KEYRING_WAIT_MS=3600000"});

  // sing-box runs (started from a document of its own: a connect would save the profile first).
  const ojson config = ojson::parse(harness->ask(ojson{
      {"id", 1},
      {"cmd", "vpn_build_config_preview"},
      {"args", {{"connectionUri", kUri}}}}.dump()));
  ASSERT_TRUE(config.contains("ok")) << config.dump();
  const fs::path document = root() / "tunnel.json";
  std::ofstream(document) << config["ok"].get<std::string>();
  harness->send(
      ojson{{"id", 2}, {"cmd", "singbox_start"}, {"args", {{"configPath", document}}}}.dump());
  EXPECT_EQ(harness->next_line(), R"({"event":"vpn-status","payload":true})");
  EXPECT_EQ(harness->next_line(), R"({"id":2,"ok":null})");
  const auto child = running_standin();
  ASSERT_TRUE(child);

  harness->send(R"({"id":3,"cmd":"plugin:secure-store|set","args":{"key":"k","value":"v"}})");
  ASSERT_TRUE(service.wait_for_calls(1));
  // The window's answer comes before the store's: the main thread does not wait for it.
  EXPECT_EQ(harness->ask(R"({"window":"main"})"), R"({"window":{"label":"main","visible":true}})");

  harness->signal(SIGTERM);
  EXPECT_EQ(harness->wait_exit(), 0);
  EXPECT_FALSE(is_running(*child));
  EXPECT_EQ(service.calls(), std::vector<std::string>{"org.freedesktop.DBus.Properties.GetAll"});
  const fs::path data = root() / "data" / "com.karvessavpn.desktop";
  EXPECT_FALSE(fs::exists(data / "profile.key"));
  EXPECT_FALSE(fs::exists(config_home() / "com.karvessavpn.desktop" / "page-secrets.bin"));
}

// A program killed outright leaves no sing-box behind either: the child dies with it.
TEST_F(HarnessTest, AKilledProgramTakesItsChildWithIt) {
  auto harness = start();
  connect(*harness, 1);
  const auto child = running_standin();
  ASSERT_TRUE(child);
  harness->signal(SIGKILL);
  EXPECT_EQ(harness->wait_exit(), 128 + SIGKILL);
  EXPECT_TRUE(ends(*child));
}

// The tunnel dies, the kill switch runs sing-box with the blocking document, then SIGTERM: no
// child stays. Folders made by an earlier version with open modes, and an old log, are
// tightened: the program's folders are the user's alone (0700), every sing-box file 0600.
TEST_F(HarnessTest, TheKillSwitchEndsWithTheProgramAndEverySingboxFileIsTheUsersAlone) {
  const fs::path data = root() / "data" / "com.karvessavpn.desktop";
  fs::create_directories(data / "singbox");
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(data / "singbox" / "sing-box.log") << "old\n";
  fs::permissions(data / "singbox" / "sing-box.log",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read);

  auto harness = start({}, {"KV_STANDIN_EXIT_AFTER_MS=4000", "KV_STANDIN_EXIT_CODE=1",
                            "KV_STANDIN_ONLY_FOR=active.json"});
  switch_kill_switch_on(*harness);
  connect(*harness, 1);
  EXPECT_EQ(harness->next_line(), R"({"event":"vpn-status","payload":false})");
  EXPECT_EQ(harness->next_line(), R"({"event":"kill-switch-active","payload":true})");
  const auto blocking = running_standin();
  ASSERT_TRUE(blocking);
  EXPECT_NE(read_text("/proc/" + std::to_string(*blocking) + "/cmdline").find("kill-switch.json"),
            std::string::npos);

  for (const fs::path& folder :
       {config_home() / "com.karvessavpn.desktop", data, data / "singbox"}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  for (const char* name : {"active.json", "kill-switch.json", "sing-box.log"}) {
    EXPECT_EQ(mode_of(data / "singbox" / name), 0600u) << name;
  }

  harness->signal(SIGTERM);
  EXPECT_EQ(harness->wait_exit(), 0);
  EXPECT_FALSE(is_running(*blocking));
}

// Started under a umask that takes nothing away, the program makes its folders, and the XDG base
// folders it needs, for the user alone; writes the autostart entry, the records, the key file
// and sing-box's files so that nobody else can change them; and tightens the folders of its own
// that an earlier version left open, the cache folder and the web view's among them.
TEST_F(HarnessTest, UnderAnOpenUmaskNothingItMakesIsOpenToOthersAndItsOpenFoldersAreTightened) {
  const fs::path config = config_home() / "com.karvessavpn.desktop";
  const fs::path data = root() / "data" / "com.karvessavpn.desktop";
  const fs::path cache = root() / "cache" / "com.karvessavpn.desktop";
  const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec;  // 0755
  for (const fs::path& folder : {data / "webview", cache / "webview"}) {
    fs::create_directories(folder);
    fs::permissions(folder, open);
    fs::permissions(folder.parent_path(), open);
  }
  fs::permissions(root() / "data", open);

  std::unique_ptr<Harness> harness;
  {
    kv::testing::ScopedUmask open_umask(0);
    harness = start();
  }
  EXPECT_EQ(harness->ask(ojson{{"id", 1},
                               {"cmd", "vpn_set_settings"},
                               {"args", {{"settings", settings_with(/*autostart=*/true)}}}}
                             .dump()),
            R"({"id":1,"ok":null})");
  EXPECT_EQ(harness->ask(
                ojson{{"id", 2}, {"cmd", "vpn_save_profile"}, {"args", {{"connectionUri", kUri}}}}
                    .dump()),
            R"({"id":2,"ok":null})");
  EXPECT_EQ(
      harness->ask(R"({"id":3,"cmd":"plugin:secure-store|set","args":{"key":"k","value":"v"}})"),
      R"({"id":3,"ok":null})");
  connect(*harness, 4);
  harness->send(R"({"quit":true})");
  EXPECT_EQ(harness->wait_exit(), 0);

  const struct {
    fs::path path;
    unsigned mode;
  } expected[] = {
      {config_home(), 0700},  // made by the program
      {config_home() / "autostart", 0700},
      {config_home() / "autostart" / "karvessa-vpn.desktop", 0600},
      {config, 0700},
      {config / "vpn-settings.json", 0644},
      {config / "vpn-profile.json", 0600},
      {config / "page-secrets.bin", 0600},
      {root() / "data", 0755},  // there before: not the program's
      {data, 0700},
      {data / "profile.key", 0600},
      {data / "webview", 0700},
      {data / "singbox", 0700},
      {data / "singbox" / "active.json", 0600},
      {data / "singbox" / "sing-box.log", 0600},
      {cache, 0700},
      {cache / "webview", 0700},
  };
  for (const auto& [path, mode] : expected) EXPECT_EQ(mode_of(path), mode) << path;
  // Nothing anywhere is writable by others.
  for (const auto& entry : fs::recursive_directory_iterator(root())) {
    if (entry.is_symlink()) continue;
    EXPECT_EQ(mode_of(entry.path()) & 022u, 0u) << entry.path();
  }
}

// singbox_stop in a connect's start-up window waits for the connect and stops the child it
// started: no tunnel is left running whose later end the stop's flag would silence.
TEST_F(HarnessTest, AStopInTheStartWindowStopsTheChildTheConnectStarts) {
  auto harness = start({}, {"KV_STANDIN_EXIT_AFTER_MS=4000", "KV_STANDIN_EXIT_CODE=1",
                            "KV_STANDIN_ONLY_FOR=active.json"});
  switch_kill_switch_on(*harness);
  harness->send(
      ojson{{"id", 1}, {"cmd", "vpn_connect"}, {"args", {{"connectionUri", kUri}}}}.dump());
  // Sent right before sing-box starts.
  EXPECT_EQ(harness->next_line(), R"({"event":"kill-switch-active","payload":false})");
  harness->send(R"({"id":2,"cmd":"singbox_stop"})");
  EXPECT_EQ(harness->next_line(), R"({"event":"vpn-status","payload":true})");
  // The two answers come from two workers, in either order.
  const std::set<std::string> answers{harness->next_line(), harness->next_line()};
  EXPECT_EQ(answers, (std::set<std::string>{R"({"id":1,"ok":null})", R"({"id":2,"ok":null})"}));
  EXPECT_FALSE(running_standin());
  EXPECT_EQ(harness->ask(R"({"id":3,"cmd":"vpn_is_connected"})"), R"({"id":3,"ok":false})");

  harness->send(R"({"quit":true})");
  EXPECT_EQ(harness->wait_exit(), 0);
}

// A sing-box that another user could have planted or changed is not run; with none left the
// not-found text lists every place looked in, as always.
TEST_F(HarnessTest, AnUntrustedSingboxIsSkipped) {
  const fs::path planted = singbox_dir() / "sing-box-x86_64-unknown-linux-gnu";
  const fs::path marker = root() / "planted-ran";
  std::ofstream(planted) << "#!/bin/sh\ntouch '" << marker.string() << "'\nexit 0\n";
  fs::permissions(planted, fs::perms::all);  // 0777

  auto harness = start();
  connect(*harness, 1);  // the stand-in, the next candidate
  EXPECT_FALSE(fs::exists(marker));

  fs::remove(singbox_dir() / "sing-box");
  const std::string dir = singbox_dir().string();
  std::string searched;
  for (const std::string& path :
       {dir + "/sing-box-x86_64-unknown-linux-gnu", dir + "/sing-box",
        dir + "/binaries/sing-box-x86_64-unknown-linux-gnu", dir + "/binaries/sing-box",
        dir + "/binaries/sing-box-x86_64-unknown-linux-gnu", dir + "/binaries/sing-box",
        dir + "/binaries/sing-box"}) {
    searched += (searched.empty() ? "" : ", ") + path;
  }
  harness->send(R"({"id":2,"cmd":"singbox_version"})");
  EXPECT_EQ(harness->next_line(),
            ojson({{"id", 2},
                   {"err",
                    "sing-box executable not found. Looked in install dir for sing-box.exe "
                    "(and triple-named sidecar). Reinstall the desktop client. Searched: " +
                        searched}})
                .dump());
  EXPECT_FALSE(fs::exists(marker));
  harness->send(R"({"quit":true})");
  EXPECT_EQ(harness->wait_exit(), 0);
}

}  // namespace
