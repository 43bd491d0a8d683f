// Runs the sing-box stand-in as a child process, the way the client runs sing-box, and holds it
// to sing-box 1.12's outputs: texts, the stage that reports a fault, exit statuses, signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a wait lasts before the test gives up: a guard against hanging, never a measure.
constexpr std::chrono::milliseconds kHangGuard = 60s;

struct Finished {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// One stand-in process with its stdout and stderr piped back. Whatever happens in a test, the
// destructor makes sure no process is left behind.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int out_pipe[2];
    int err_pipe[2];
    // When either pipe cannot be made, the object stays with pid_ -1 and both descriptors at -1,
    // so the other members treat it as having no process and no pipes.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The write ends become stdout and stderr in the child. The parent's own copies are closed
    // right after the spawn.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    // KV_STANDIN_EXE comes from the build as the executable's path. posix_spawn does not search
    // PATH, so it is used exactly as given and also becomes argv[0].
    std::vector<std::string> argv_text{KV_STANDIN_EXE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The child's environment: this one's, minus anything that steers the stand-in, plus `env`.
    std::vector<std::string> env_text;
    // Walks the runner's environment up to its null terminator and copies every entry.
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (!text.starts_with("KV_STANDIN_") && !text.starts_with("ENABLE_DEPRECATED_")) {
        env_text.emplace_back(text);
      }
    }
    // The test's entries go last, after everything copied from the runner.
    env_text.insert(env_text.end(), env.begin(), env.end());
    // Builds the null-terminated char* arrays that posix_spawn wants. The pointers aim into the
    // strings, so argv_text and env_text must stay alive and unchanged until the spawn returns.
    // The parameter is non-const because data() must give a mutable char*.
    const auto pointers = [](std::vector<std::string>& texts) {
      std::vector<char*> out;
      for (auto& text : texts) out.push_back(text.data());
      out.push_back(nullptr);
      return out;
    };
    auto argv = pointers(argv_text);
    auto envp = pointers(env_text);
    const int spawned =
        posix_spawn(&pid_, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    // The file actions are only needed during the spawn. They are destroyed whether or not it
    // succeeded.
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its write ends. Otherwise the pipes never reach end-of-file after the
    // child exits, and pump would go on polling until the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    // posix_spawn returns an error number rather than setting errno. On failure the read ends are
    // still kept, so the destructor closes them, and pid_ is reset so no later call signals or
    // waits on a stale value.
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << KV_STANDIN_EXE;
      pid_ = -1;
    }
  }

  // Cleans up whatever the test left behind. An unreaped child is sent SIGKILL, which it cannot
  // catch, then reaped with a blocking wait so no zombie remains. Then any read end that pump has
  // not already closed is closed.
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // Descriptors set to -1 were already closed by pump at end-of-file, so they are skipped.
    for (const int fd : {out_fd_, err_fd_}) {
      if (fd >= 0) close(fd);
    }
  }
  // Copying is deleted because two copies would both kill, reap and close the same process and
  // descriptors.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The pid_ > 0 guard matters. kill with -1 reaches every process the runner may signal, and kill
  // with 0 reaches its whole process group.
  void send(int signal_number) const {
    if (pid_ > 0) kill(pid_, signal_number);
  }

  // Collects output until `needle` shows on stderr; false if it does not within `limit`.
  bool await_stderr(std::string_view needle, std::chrono::milliseconds limit = kHangGuard) {
    // One deadline is fixed for the whole wait, so repeated pumps cannot stretch it past `limit`.
    const auto deadline = Clock::now() + limit;
    // Searches everything collected so far, not just the newest read. A needle split across two
    // reads is still found.
    while (err_.find(needle) == std::string::npos) {
      // pump fails when the deadline passes or both pipes have closed, for example once the child
      // has exited. The last search still catches a needle that arrived in the final read.
      if (Clock::now() >= deadline || !pump(deadline))
        return err_.find(needle) != std::string::npos;
    }
    return true;
  }

  // Waits until the process has its own handler for the signal (the "SigCgt" mask in
  // /proc/PID/status); false if it has not within `limit` or has ended.
  bool await_handler(int signal_number, std::chrono::milliseconds limit = kHangGuard) const {
    // Polls the process's status file every 5 ms until the signal's bit shows up in SigCgt. It
    // stops on the deadline, a zombie state, or a file that cannot be read. This is for a child
    // that logs nothing, since no output line can show it has come up.
    const auto deadline = Clock::now() + limit;
    // SigCgt numbers signals from bit 0, so signal n is bit n-1. For SIGTERM (15) that is bit 14,
    // which is 0x4000.
    const unsigned long long bit = 1ULL << (signal_number - 1);
    while (Clock::now() < deadline) {
      // The file is reopened on each pass, because every open gives a fresh snapshot of the
      // process.
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      std::string line;
      bool exists = false;
      while (std::getline(status, line)) {
        exists = true;
        // substr(7) skips the seven characters of "SigCgt:". stoull with base 16 then skips the
        // whitespace in front of the hex mask and reads up to the line's end.
        if (line.starts_with("SigCgt:") && (std::stoull(line.substr(7), nullptr, 16) & bit) != 0)
          return true;
        // A process that has exited but is not yet reaped still has a status file. Its handler can
        // no longer appear, so the wait stops here instead of running to the deadline.
        if (line.starts_with("State:") && line.find("zombie") != std::string::npos) return false;
      }
      // No line could be read, meaning there is no such process. This also covers pid_ -1, since
      // /proc/-1/status does not exist.
      if (!exists) return false;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // True if the process is still running once `period` has passed.
  bool alive_after(std::chrono::milliseconds period) {
    // Meanwhile drains the pipes, so a chatty child cannot block on a full pipe and look alive
    // only because it is stuck.
    if (pid_ <= 0) return false;
    const auto until = Clock::now() + period;
    // Pumps until the period ends. The loop stops early when both pipes close, or when poll times
    // out or fails, since pump then returns false.
    while (Clock::now() < until && pump(until)) {
    }
    // If pumping stopped early, for example because the pipes closed, this still lets the whole
    // period pass before the process is checked.
    std::this_thread::sleep_until(until);
    // A non-blocking wait: 0 means still running, and pid_ means it has ended. In the second case
    // its status is kept in status_ for finish, and reaped_ stops anyone from waiting on it again.
    const pid_t done = waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) reaped_ = true;
    // -1, a failed waitpid, also counts as not alive.
    return done == 0;
  }

  // Waits for the exit and returns everything the process wrote.
  Finished finish(std::chrono::milliseconds limit = kHangGuard) {
    // A child that was never spawned gives the default Finished, with exit_code -1 and empty
    // texts.
    if (pid_ <= 0) return {};
    const auto deadline = Clock::now() + limit;
    // First reads both pipes to end-of-file, so nothing the child writes is lost and it never
    // blocks on a full pipe while the test waits for it.
    while (pump(deadline)) {
    }
    // Then polls for the exit in 5 ms steps rather than blocking in waitpid, so the deadline still
    // holds for a child that closed its pipes but keeps running.
    while (!reaped_ && Clock::now() < deadline) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    // On timeout the failure is recorded together with the stderr collected so far. The child is
    // killed and reaped with a blocking wait, which ends quickly because SIGKILL cannot be caught.
    if (!reaped_) {
      ADD_FAILURE() << "the stand-in did not exit in time; stderr so far:\n" << err_;
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    Finished result;
    // Only a normal exit gives a code. A process ended by a signal gives -1. A panic row's code 2
    // is an ordinary exit status and passes through unchanged.
    result.exit_code = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    result.out = out_;
    result.err = err_;
    return result;
  }

  // Gives stderr as collected so far, for failure messages while the child still runs.
  const std::string& err() const { return err_; }

 private:
  // Reads what is available; false once both pipes are closed or the deadline passed.
  bool pump(Clock::time_point deadline) {
    // Closed descriptors hold -1 and are left out. When both are closed, nothing is polled and
    // pumping is over.
    std::vector<pollfd> watch;
    for (const int fd : {out_fd_, err_fd_}) {
      if (fd >= 0) watch.push_back({.fd = fd, .events = POLLIN, .revents = 0});
    }
    if (watch.empty()) return false;
    // duration_cast truncates, so with less than a millisecond left the count is 0 and the call
    // returns false rather than polling with a zero timeout.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // A timeout (0) and an error (-1, an interrupted poll included) both end the pump, and callers
    // take either as "nothing more for now".
    if (poll(watch.data(), watch.size(), static_cast<int>(left.count())) <= 0) return false;
    for (const auto& entry : watch) {
      // After the writer closes, revents can hold POLLHUP without POLLIN. The read below then
      // returns 0 and the pipe is closed.
      if (entry.revents == 0) continue;
      char buffer[4096];
      // One read of up to 4096 bytes per ready pipe. Anything left is picked up on the next call,
      // because the pipe is still readable.
      const ssize_t n = read(entry.fd, buffer, sizeof buffer);
      // The member is picked by descriptor, so closing also sets that member to -1 and later calls
      // skip it.
      int& fd = entry.fd == out_fd_ ? out_fd_ : err_fd_;
      std::string& sink = entry.fd == out_fd_ ? out_ : err_;
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fd);
        fd = -1;
      }
    }
    return true;
  }

  // -1 means no process was started. Every member that signals or waits checks this first.
  pid_t pid_ = -1;
  // The read ends of the pipes. Each becomes -1 once pump or the destructor has closed it.
  int out_fd_ = -1;
  int err_fd_ = -1;
  // The raw waitpid status. It is only meaningful once reaped_ is true.
  int status_ = 0;
  // Set by whichever call reaps the child first, so that no second waitpid is made and the
  // destructor does not kill a reaped pid.
  bool reaped_ = false;
  // Everything read from stdout and stderr so far, in arrival order.
  std::string out_;
  std::string err_;
};

Finished run_standin(const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}) {
  Child child(args, env);
  return child.finish();
}

// Loads a fixture from the singbox fixture folder. json::parse throws on a missing or malformed
// file, and gtest reports that as a test failure. The ordered json type keeps the fixture's key
// order, so a dump puts keys where the text edits below expect them.
json fixture(const std::string& name) {
  std::ifstream in(std::string(KV_FIXTURES_DIR) + "/singbox/" + name);
  return json::parse(in);
}

// A scratch folder for the documents a test writes.
class Workspace {
 public:
  // Builds a folder name from the suite and test names plus this process's id. The id keeps two
  // runs of the same binary apart.
  Workspace() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterised tests have names like "standin/CheckFailures" and
    // "ReportLikeSingBox/missing_file". Their slashes would make nested folders, so they become
    // underscores.
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ = fs::temp_directory_path() / ("kv-standin-" + std::to_string(getpid()) + "-" + name);
    fs::create_directories(dir_);
  }
  // The error_code overload keeps remove_all from throwing out of a destructor.
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  std::string write(const std::string& name, std::string_view text) const {
    const auto path = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the path is handed to a child. An existing file of that name is overwritten.
    std::ofstream(path) << text;
    return path.string();
  }
  // Two-space indentation fixes the text layout that the string-based text_edits of the Agreement
  // rows match against.
  std::string write_json(const std::string& name, const json& document) const {
    return write(name, document.dump(2));
  }
  // Only builds the path, without creating a file, which is how the missing-file cases get a path
  // that does not exist.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

// Each search resumes just past the inserted text, so a replacement is never scanned again. For
// example, replacing "{F}" with a path that itself contained "{F}" would not loop.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// sing-box colours its level words even when stderr is a pipe. The expected texts below are
// written plain and coloured here: FATAL and ERROR red, WARN yellow.
std::string coloured(std::string text) {
  text = replace_all(std::move(text), "FATAL[", "\x1b[31mFATAL\x1b[0m[");
  text = replace_all(std::move(text), "ERROR[", "\x1b[31mERROR\x1b[0m[");
  return replace_all(std::move(text), "WARN[", "\x1b[33mWARN\x1b[0m[");
}

using Edit = std::function<void(json&)>;

// --- version and command line ------------------------------------------------------------

TEST(standin, VersionPrintsReleaseText) {
  // The whole release text must match exactly, and stderr must stay empty.
  const auto full = run_standin({"version"});
  EXPECT_EQ(full.exit_code, 0);
  EXPECT_EQ(full.out,
            "sing-box version 1.12.24\n"
            "\n"
            "Environment: go1.25.7 linux/amd64\n"
            "Tags: with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_acme,"
            "with_clash_api,with_tailscale\n"
            "Revision: bc2b0820a096a802180d87ff67cba4322182073a\n"
            "CGO: disabled\n");
  EXPECT_EQ(full.err, "");

  // With -n, only the version number is printed.
  const auto name = run_standin({"version", "-n"});
  EXPECT_EQ(name.exit_code, 0);
  EXPECT_EQ(name.out, "1.12.24\n");
}

TEST(standin, UnknownCommandIsAUsageError) {
  // An unknown subcommand is refused before the config file is read, with exit 1 and nothing on
  // stdout.
  const auto result = run_standin({"serve", "-c", "config.json"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("unknown command \"serve\" for \"sing-box\""), std::string::npos)
      << result.err;
  EXPECT_EQ(result.out, "");
}

// --- check -------------------------------------------------------------------------------

TEST(standin, CheckAcceptsTheClientsDocumentsSilently) {
  // These are the fixtures that the other tests edit. Unedited, they must pass check.
  const std::string tunnel = std::string(KV_FIXTURES_DIR) + "/singbox/tunnel.json";
  const std::string kill_switch = std::string(KV_FIXTURES_DIR) + "/singbox/killswitch.json";
  // --disable-color changes only how the output looks.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"check", "-c", tunnel}, {"--disable-color", "check", "-c", kill_switch}}) {
    // args.back() is the config path, which tells the two runs apart in failure messages.
    const auto result = run_standin(args);
    EXPECT_EQ(result.exit_code, 0) << args.back() << ": " << result.err;
    EXPECT_EQ(result.err, "") << args.back();
    EXPECT_EQ(result.out, "") << args.back();
  }
}

// The client's documents with the HTTP transport (a list of hosts) and the HTTP-upgrade
// transport (one host) pass check and run; a list for HTTP-upgrade is what sing-box refuses.
TEST(standin, HttpTransportsTakeTheirOwnHostForms) {
  // Each transport fixture must pass check silently, then reach its start line under run and exit
  // 0 on SIGTERM.
  for (const std::string name : {"tunnel-http.json", "tunnel-httpupgrade.json"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(KV_FIXTURES_DIR) + "/config/" + name;
    const auto checked = run_standin({"check", "-c", path});
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_EQ(checked.err, "");
    Child child({"run", "-c", path});
    // ASSERT stops the whole test on the first fixture that never starts. The Child's destructor
    // then kills it.
    ASSERT_TRUE(child.await_stderr("sing-box started")) << child.err();
    child.send(SIGTERM);
    EXPECT_EQ(child.finish().exit_code, 0);
  }

  // Turns the httpupgrade fixture's host into a one-element list to show that this transport takes
  // only a single string.
  Workspace workspace;
  std::ifstream in(std::string(KV_FIXTURES_DIR) + "/config/tunnel-httpupgrade.json");
  json document = json::parse(in);
  document["outbounds"][0]["transport"]["host"] = {"cdn.example.net"};
  const std::string path = workspace.write_json("config.json", document);
  const auto listed = run_standin({"check", "-c", path});
  EXPECT_EQ(listed.exit_code, 1);
  // The decode failure names the JSON path of the offending field and the document's own path.
  EXPECT_EQ(listed.err, coloured("FATAL[0000] decode config at " + path +
                                 ": outbounds[0].transport.host: json: cannot unmarshal array "
                                 "into Go value of type string\n"));
}

// sing-box colours level words on a pipe as well as on a terminal; --disable-color turns that
// off, and so does a log written to a file.
TEST(standin, LevelWordsAreColouredUnlessDisabled) {
  // Shows the three ways the level word can appear. It is coloured on a pipe by default, plain
  // with --disable-color, and plain in a log file.
  Workspace workspace;
  const std::string absent = workspace.path("absent.json");
  const std::string fatal =
      "[0000] read config at " + absent + ": open " + absent + ": no such file or directory\n";
  // A missing file fails at the read stage, and both the flag and its absence are checked on the
  // same path.
  EXPECT_EQ(run_standin({"check", "-c", absent}).err, "\x1b[31mFATAL\x1b[0m" + fatal);
  EXPECT_EQ(run_standin({"check", "--disable-color", "-c", absent}).err, "FATAL" + fatal);

  json document = fixture("tunnel.json");
  // Info level makes run print its start lines, which are what the prefix checks look at.
  document["log"] = {{"level", "info"}};
  const std::string to_stderr = workspace.write_json("stderr.json", document);
  // Same document again, but with the log sent to box.log in the workspace.
  document["log"]["output"] = workspace.path("box.log");
  const std::string to_file = workspace.write_json("file.json", document);
  // Each row pairs a command line with the text stderr must start with. An empty prefix means the
  // log goes to the file instead.
  for (const auto& [args, prefix] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"run", "-c", to_stderr}, "\x1b[36mINFO\x1b[0m["},
           {{"--disable-color", "run", "-c", to_stderr}, "INFO["},
           {{"run", "-c", to_file}, ""}}) {
    Child child(args);
    if (!prefix.empty()) {
      ASSERT_TRUE(child.await_stderr("sing-box started")) << child.err();
      EXPECT_TRUE(child.err().starts_with(prefix)) << child.err();
    } else {
      // The log file: wait for the start line to be written there.
      std::string written;
      // Nothing appears on stderr to wait for, so the file is read again every 10 ms for up to 5
      // seconds, until the start line shows up.
      for (const auto until = Clock::now() + 5s;
           written.find("sing-box started") == std::string::npos && Clock::now() < until;
           std::this_thread::sleep_for(10ms)) {
        std::ifstream file(workspace.path("box.log"));
        written.assign(std::istreambuf_iterator<char>(file), {});
      }
      // The file copy has no colour codes. Since the start line must come after a newline, at
      // least one line comes before it.
      EXPECT_TRUE(written.starts_with("INFO[")) << written;
      EXPECT_NE(written.find("\nINFO[0000] sing-box started ("), std::string::npos) << written;
    }
    // Each case ends with a clean SIGTERM stop and exit 0.
    child.send(SIGTERM);
    EXPECT_EQ(child.finish().exit_code, 0);
  }
}

// One check failure. The document comes from `raw` when set, else from `edit` applied to
// tunnel.json. With neither, the file does not exist.
struct CheckFailure {
  std::string name;
  Edit edit;                       // applied to tunnel.json
  std::optional<std::string> raw;  // the whole document instead, when set
  // The expected exit status: 1 for a reported error, 2 where the program panics.
  int exit_code;
  std::string err;  // "{F}" stands for the document's path
  // When true, only the start of stderr must match, for messages whose tail is not fixed.
  bool err_is_prefix = false;
};

// gtest prints a failing parameter with this instead of a byte dump, so only the row's name
// appears.
void PrintTo(const CheckFailure& row, std::ostream* os) {
  *os << row.name;
}

class CheckFailures : public testing::TestWithParam<CheckFailure> {};

// Writes the row's document, runs check, and compares the exit code and stderr. The expected text
// has its path filled in and its level words coloured first.
TEST_P(CheckFailures, ReportLikeSingBox) {
  const CheckFailure& row = GetParam();
  Workspace workspace;
  std::string path;
  if (row.raw) {
    // The raw text is written as it is, so documents that are not valid JSON can be tested.
    path = workspace.write("config.json", *row.raw);
  } else if (row.edit) {
    json document = fixture("tunnel.json");
    row.edit(document);
    path = workspace.write_json("config.json", document);
  } else {
    // Nothing is written at this path, so check meets a missing file.
    path = workspace.path("absent.json");
  }
  const auto result = run_standin({"check", "-c", path});
  EXPECT_EQ(result.exit_code, row.exit_code) << result.err;
  // {F} is replaced before colouring, so every occurrence of the path in the expected text is
  // filled in.
  const std::string expected = coloured(replace_all(row.err, "{F}", path));
  if (row.err_is_prefix) {
    EXPECT_TRUE(result.err.starts_with(expected)) << result.err;
  } else {
    EXPECT_EQ(result.err, expected);
  }
  // A failing check still writes nothing to stdout.
  EXPECT_EQ(result.out, "");
}

// Gives the first outbound, the proxy that most edits touch. operator[] on a json value creates
// missing members, so a lookup on a document without them adds them instead of failing.
json& proxy(json& d) {
  return d["outbounds"][0];
}
// The reality block under the first outbound's tls, created by operator[] if it is absent.
json& reality(json& d) {
  return proxy(d)["tls"]["reality"];
}

// Each row's name becomes its test name, so names must be unique and fit gtest's rules for test
// names.
INSTANTIATE_TEST_SUITE_P(
    standin, CheckFailures,
    testing::Values(
        CheckFailure{"unknown_key_names_its_path", [](json& d) { reality(d)["foo"] = 1; },
                     std::nullopt, 1,
                     "FATAL[0000] decode config at {F}: outbounds[0].tls.reality.foo: json: "
                     "unknown field \"foo\"\n"},
        CheckFailure{"outbound_in_hijack_dns_rule",
                     [](json& d) { d["route"]["rules"][1]["outbound"] = "direct"; }, std::nullopt,
                     1,
                     "FATAL[0000] decode config at {F}: route.rules[1].outbound: json: unknown "
                     "field \"outbound\"\n"},
        CheckFailure{"port_out_of_range", [](json& d) { proxy(d)["server_port"] = 70000; },
                     std::nullopt, 1,
                     "FATAL[0000] decode config at {F}: outbounds[0].server_port: json: cannot "
                     "unmarshal number 70000 into Go value of type uint16\n"},
        CheckFailure{"tun_address_without_length",
                     [](json& d) { d["inbounds"][0]["address"] = "172.19.0.1"; }, std::nullopt, 1,
                     "FATAL[0000] decode config at {F}: inbounds[0].address: "
                     "(netip.ParsePrefix(\"172.19.0.1\"): no '/' | ",
                     true},
        CheckFailure{"dns_strategy", [](json& d) { d["dns"]["strategy"] = "ipv4"; }, std::nullopt,
                     1,
                     "FATAL[0000] decode config at {F}: dns.strategy: unknown domain strategy: "
                     "ipv4\n"},
        CheckFailure{"duplicate_outbound_tag",
                     [](json& d) {
                       // Appends an outbound tagged "direct". The expected message shows the
                       // fixture already has one by that tag.
                       d["outbounds"].push_back({{"type", "direct"}, {"tag", "direct"}});
                     },
                     std::nullopt, 1,
                     "FATAL[0000] decode config at {F}: duplicate outbound/endpoint tag: direct\n"},
        // A comma before the closing brace is fine (sing's decoder allows it); two are not.
        CheckFailure{"syntax_error_gives_row_and_column", nullptr,
                     "{\n  \"log\": {\"level\": \"info\",,}\n}", 1,
                     "FATAL[0000] decode config at {F}: invalid character ',' looking for "
                     "beginning of object key string: row 2, column 27\n"},
        CheckFailure{"missing_file", nullptr, std::nullopt, 1,
                     "FATAL[0000] read config at {F}: open {F}: no such file or directory\n"},
        CheckFailure{"log_level", [](json& d) { d["log"]["level"] = "loud"; }, std::nullopt, 1,
                     "FATAL[0000] create log factory: parse log level: unknown log level: loud\n"},
        CheckFailure{"ip_cidr_with_host_name",
                     [](json& d) { d["route"]["rules"][3]["ip_cidr"] = {"vpn.example.net/32"}; },
                     std::nullopt, 1,
                     "FATAL[0000] initialize router: parse rule[3]: ipcidr: parse [0]: "
                     "netip.ParsePrefix(\"vpn.example.net/32\"): ParseAddr(\"vpn.example.net\"): "
                     "unexpected character (at \"vpn.example.net\")\n"},
        CheckFailure{"ip_cidr_with_bracketed_ipv6",
                     [](json& d) { d["route"]["rules"][3]["ip_cidr"] = {"[2001:db8::1]/32"}; },
                     std::nullopt, 1,
                     "FATAL[0000] initialize router: parse rule[3]: ipcidr: parse [0]: "
                     "netip.ParsePrefix(\"[2001:db8::1]/32\"): ParseAddr(\"[2001:db8::1]\"): each "
                     "colon-separated field must have at least one digit (at "
                     "\"[2001:db8::1]\")\n"},
        CheckFailure{"empty_domain_item",
                     [](json& d) {
                       // The empty second item must be refused, while the first one is valid.
                       d["route"]["rules"][4]["domain"] = {"vpn.example.net", ""};
                     },
                     std::nullopt, 1,
                     "FATAL[0000] initialize router: parse rule[4]: domain: empty item is not "
                     "allowed\n"},
        CheckFailure{"https_dns_host_name_without_detour",
                     [](json& d) { d["dns"]["servers"][1].erase("detour"); }, std::nullopt, 1,
                     "FATAL[0000] initialize DNS server[1]: missing domain resolver for domain "
                     "server address\n"},
        CheckFailure{"default_domain_resolver_not_a_dns_server",
                     [](json& d) { d["route"]["default_domain_resolver"] = "dns-local"; },
                     std::nullopt, 1,
                     "FATAL[0000] initialize outbound[0]: default domain resolver not found: "
                     "dns-local\n"},
        CheckFailure{"reality_without_utls", [](json& d) { proxy(d)["tls"].erase("utls"); },
                     std::nullopt, 1,
                     "FATAL[0000] initialize outbound[0]: uTLS is required by reality client\n"},
        CheckFailure{"reality_key_not_base64url",
                     [](json& d) { reality(d)["public_key"] = "ZWZn+GlqazE="; }, std::nullopt, 1,
                     "FATAL[0000] initialize outbound[0]: decode public_key: illegal base64 data "
                     "at input byte 4\n"},
        CheckFailure{"reality_short_id_odd_length",
                     [](json& d) { reality(d)["short_id"] = "0123abc"; }, std::nullopt, 1,
                     "FATAL[0000] initialize outbound[0]: decode short_id: encoding/hex: odd "
                     "length hex string\n"},
        CheckFailure{"utls_fingerprint",
                     [](json& d) { proxy(d)["tls"]["utls"]["fingerprint"] = "opera"; },
                     std::nullopt, 1,
                     "FATAL[0000] initialize outbound[0]: unknown uTLS fingerprint: opera\n"},
        CheckFailure{"unsupported_flow", [](json& d) { proxy(d)["flow"] = "xtls-rprx-direct"; },
                     std::nullopt, 1,
                     "FATAL[0000] initialize outbound[0]: unsupported flow: xtls-rprx-direct\n"},
        CheckFailure{"packet_encoding_panics",
                     [](json& d) { proxy(d)["packet_encoding"] = "none"; }, std::nullopt, 2,
                     "panic: unknown value\n", true},
        // Values sing-box refuses although their type is right.
        CheckFailure{"detour_on_direct_outbound",
                     [](json& d) { d["outbounds"][1]["detour"] = "proxy"; }, std::nullopt, 1,
                     "FATAL[0000] initialize outbound[1]: `detour` is not supported in direct "
                     "context\n"},
        CheckFailure{"dns_rule_without_server",
                     [](json& d) { d["dns"]["rules"][0].erase("server"); }, std::nullopt, 1,
                     "FATAL[0000] initialize dns router: parse dns rule[0]: missing server "
                     "field\n"},
        CheckFailure{"resolver_object_without_server",
                     [](json& d) { d["route"]["default_domain_resolver"] = json::object(); },
                     std::nullopt, 1,
                     "FATAL[0000] decode config at {F}: route.default_domain_resolver: empty "
                     "domain_resolver.server\n"},
        CheckFailure{"ip_version_5", [](json& d) { d["route"]["rules"][2]["ip_version"] = 5; },
                     std::nullopt, 1,
                     "FATAL[0000] initialize router: parse rule[2]: invalid ip version: 5\n"},
        CheckFailure{"logical_mode_xor",
                     [](json& d) {
                       // Replaces rule 4 with a logical rule whose mode is neither of the ones
                       // accepted, with one inner rule so that only the mode is at fault.
                       d["route"]["rules"][4] = {{"type", "logical"},
                                                 {"mode", "xor"},
                                                 {"rules", {{{"domain", "a.example"}}}},
                                                 {"outbound", "direct"}};
                     },
                     std::nullopt, 1,
                     "FATAL[0000] initialize router: parse rule[4]: unknown logical mode: xor\n"},
        CheckFailure{"null_duration", [](json& d) { proxy(d)["connect_timeout"] = nullptr; },
                     std::nullopt, 1,
                     "FATAL[0000] decode config at {F}: outbounds[0].connect_timeout: time: "
                     "invalid duration \"\"\n"},
        CheckFailure{"mark_not_a_number", [](json& d) { proxy(d)["routing_mark"] = "mark"; },
                     std::nullopt, 1,
                     "FATAL[0000] decode config at {F}: outbounds[0].routing_mark: "
                     "strconv.ParseUint: parsing \"mark\": invalid syntax\n"},
        CheckFailure{"unknown_network_strategy",
                     [](json& d) { proxy(d)["network_strategy"] = "fastest"; }, std::nullopt, 1,
                     "FATAL[0000] decode config at {F}: outbounds[0].network_strategy: unknown "
                     "network strategy: fastest\n"},
        CheckFailure{"list_item_error_names_its_index",
                     [](json& d) {
                       // 70000 sits at index 1, so the message shows both tries joined by " | ":
                       // the single-number form failing on an array, then the list form failing at
                       // [1].
                       d["route"]["rules"][0]["port"] = {53, 70000};
                     },
                     std::nullopt, 1,
                     "FATAL[0000] decode config at {F}: route.rules[0].port: (json: cannot "
                     "unmarshal array into Go value of type uint16 | [1]: json: cannot unmarshal "
                     "number 70000 into Go value of type uint16)\n"},
        CheckFailure{"reject_method",
                     [](json& d) {
                       // A reject action with a method the program does not know, failing at
                       // decode rather than at router setup.
                       d["route"]["rules"][2] = {
                           {"ip_is_private", true}, {"action", "reject"}, {"method", "deny"}};
                     },
                     std::nullopt, 1,
                     "FATAL[0000] decode config at {F}: route.rules[2]: unknown reject method: "
                     "deny\n"},
        CheckFailure{"port_range_without_colon",
                     [](json& d) { d["route"]["rules"][2]["port_range"] = "1000"; }, std::nullopt,
                     1,
                     "FATAL[0000] initialize router: parse rule[2]: port_range: bad port range: "
                     "1000\n"},
        CheckFailure{"network_strategy_with_bound_interface",
                     [](json& d) {
                       // Both settings are needed, since the conflict is between network_strategy
                       // and a bound interface on the same direct outbound.
                       d["outbounds"][1]["bind_interface"] = "eth0";
                       d["outbounds"][1]["network_strategy"] = "fallback";
                     },
                     std::nullopt, 1,
                     "FATAL[0000] initialize outbound[1]: `network_strategy` is conflict with "
                     "`bind_interface`, `inet4_bind_address`, `inet6_bind_address` and "
                     "`tcp_fast_open`\n"},
        CheckFailure{
            "unknown_cipher_suite",
            [](json& d) { proxy(d)["tls"]["cipher_suites"] = {"TLS_RSA_WITH_RC4_128_SHA"}; },
            std::nullopt, 1,
            "FATAL[0000] initialize outbound[0]: unknown cipher_suite: "
            "TLS_RSA_WITH_RC4_128_SHA\n"},
        CheckFailure{"certificate_not_pem",
                     [](json& d) { proxy(d)["tls"]["certificate"] = {"not a pem"}; }, std::nullopt,
                     2, "panic: unknown value\n", true}),
    [](const testing::TestParamInfo<CheckFailure>& row) { return row.param.name; });

// Where sing-box 1.12.24's own decoder and checks give a result that a plain reading of its
// option structs would not: each row edits the client-like tunnel document and runs one command.
struct Agreement {
  // Each row edits tunnel.json, optionally rewrites the dumped text, runs one command with
  // optional extra environment, and compares the exit code and stderr.
  std::string name;
  Edit edit;
  // Plain string replacements on the two-space dump. They serve where the structured json cannot
  // express a form, such as 4.43e2 or a repeated key.
  std::vector<std::pair<std::string, std::string>> text_edits;  // on the written document
  std::string command = "check";
  std::vector<std::string> env;
  int exit_code = 0;
  std::string err;  // plain (coloured before comparing); "{F}" is the document's path
  // whole compares all of stderr, prefix only its start, and contains looks anywhere in it.
  enum class Match { whole, prefix, contains } match = Match::whole;
};

void PrintTo(const Agreement& row, std::ostream* os) {
  *os << row.name;
}

class Agreements : public testing::TestWithParam<Agreement> {};

// The document is edited as json first, dumped with two-space indentation, then text-edited, in
// that order, because the text edits match the dumped layout.
TEST_P(Agreements, FollowSingBox) {
  const Agreement& row = GetParam();
  Workspace workspace;
  json document = fixture("tunnel.json");
  if (row.edit) row.edit(document);
  std::string text = document.dump(2);
  for (const auto& [from, to] : row.text_edits) {
    // Every `from` must occur in the dump. Otherwise a layout change would silently skip the edit,
    // and the row would test the unedited fixture.
    ASSERT_NE(text.find(from), std::string::npos) << from;
    text = replace_all(text, from, to);
  }
  const std::string path = workspace.write("config.json", text);
  // The command is "check" or "run". A run row either ends through kExitAfterStart or fails at
  // start.
  const auto result = run_standin({row.command, "-c", path}, row.env);
  EXPECT_EQ(result.exit_code, row.exit_code) << result.err;
  const std::string expected = coloured(replace_all(row.err, "{F}", path));
  // Level words are coloured before any of the three comparisons.
  switch (row.match) {
    case Agreement::Match::whole:
      EXPECT_EQ(result.err, expected);
      break;
    case Agreement::Match::prefix:
      EXPECT_TRUE(result.err.starts_with(expected)) << result.err;
      break;
    case Agreement::Match::contains:
      EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
      break;
  }
}

// Replaces the first outbound's whole transport with an object holding only type and path, so the
// path is the only thing to fail on.
json& outbound_transport(json& d, const std::string& type, const std::string& path) {
  return proxy(d)["transport"] = {{"type", type}, {"path", path}};
}

// Used with Match::contains by run rows that only need to show the service came up.
const std::string kStarted = "sing-box started";
// Makes run exit soon after starting, as the Knobs rows show, with status 0 since no exit code is
// set.
const std::vector<std::string> kExitAfterStart = {"KV_STANDIN_EXIT_AFTER_MS=1"};
using Match = Agreement::Match;

INSTANTIATE_TEST_SUITE_P(
    standin, Agreements,
    testing::Values(
        // Transport paths are URL paths.
        Agreement{"ws_path_with_invalid_escape",
                  [](json& d) { outbound_transport(d, "ws", "/a%zz"); },
                  {},
                  "check",
                  {},
                  1,
                  "FATAL[0000] initialize outbound[0]: create client transport: ws: parse path: "
                  "invalid URL escape \"%zz\"\n"},
        Agreement{"http_path_with_escape_cut_short",
                  [](json& d) { outbound_transport(d, "http", "/a%2"); },
                  {},
                  "check",
                  {},
                  1,
                  "FATAL[0000] initialize outbound[0]: create client transport: http: parse "
                  "path: invalid URL escape \"%2\"\n"},
        Agreement{"httpupgrade_path_with_invalid_escape",
                  [](json& d) { outbound_transport(d, "httpupgrade", "/%G1/x"); },
                  {},
                  "check",
                  {},
                  1,
                  "FATAL[0000] initialize outbound[0]: create client transport: httpupgrade: "
                  "parse path: invalid URL escape \"%G1\"\n"},
        Agreement{"path_with_valid_escapes",
                  [](json& d) { outbound_transport(d, "ws", "/a%2Fb%e2"); },
                  {},
                  "check",
                  {},
                  0,
                  ""},
        // Typed objects and dns drop members holding empty objects or arrays before decoding.
        Agreement{"empty_transport_and_unknown_empty_keys_are_absent",
                  [](json& d) {
                    // Every added member here is an empty object or array, and the row expects
                    // check to accept them all as if they were absent.
                    proxy(d)["transport"] = json::object();
                    proxy(d)["foo"] = json::array({json::object(), json::array()});
                    proxy(d)["tls"]["utls"]["bar"] = json::object();
                    d["dns"]["foo"] = json::object();
                    d["route"]["rules"][0]["baz"] = json::array();
                  },
                  {},
                  "check",
                  {},
                  0,
                  ""},
        Agreement{"unknown_key_with_content_in_typed_object",
                  [](json& d) { proxy(d)["foo"] = json::array({1}); },
                  {},
                  "check",
                  {},
                  1,
                  "FATAL[0000] decode config at {F}: outbounds[0].foo: json: unknown field "
                  "\"foo\"\n"},
        Agreement{"unknown_empty_key_outside_typed_objects",
                  [](json& d) { d["route"]["foo"] = json::object(); },
                  {},
                  "check",
                  {},
                  1,
                  "FATAL[0000] decode config at {F}: route.foo: json: unknown field \"foo\"\n"},
        // Numbers in typed objects go through float64.
        Agreement{"port_written_as_float",
                  nullptr,
                  {{"\"server_port\": 443", "\"server_port\": 4.43e2"}},
                  "check",
                  {},
                  0,
                  ""},
        Agreement{
            "port_with_fraction",
            nullptr,
            {{"\"server_port\": 443,\n      \"uuid\"", "\"server_port\": 443.5,\n      \"uuid\""}},
            "check",
            {},
            1,
            "FATAL[0000] decode config at {F}: outbounds[0].server_port: json: cannot "
            "unmarshal number 443.5 into Go value of type uint16\n"},
        Agreement{
            "port_out_of_range_in_exponent_form",
            nullptr,
            {{"\"server_port\": 443,\n      \"uuid\"", "\"server_port\": 7e4,\n      \"uuid\""}},
            "check",
            {},
            1,
            "FATAL[0000] decode config at {F}: outbounds[0].server_port: json: cannot "
            "unmarshal number 70000 into Go value of type uint16\n"},
        // Selector and rule keys are taken out by their exact name; other keys match any case.
        Agreement{"selector_key_in_capitals",
                  [](json& d) { proxy(d)["TYPE"] = "vless"; },
                  {},
                  "check",
                  {},
                  1,
                  "FATAL[0000] decode config at {F}: outbounds[0].TYPE: json: unknown field "
                  "\"TYPE\"\n"},
        Agreement{"rule_key_in_capitals",
                  [](json& d) { d["route"]["rules"][4]["Domain"] = {"vpn.example.net"}; },
                  {},
                  "check",
                  {},
                  1,
                  "FATAL[0000] decode config at {F}: route.rules[4].Domain: json: unknown field "
                  "\"Domain\"\n"},
        Agreement{"option_key_in_capitals",
                  [](json& d) {
                    // The lower-case key is removed and a capitalised one added, so the document
                    // still has a server only if keys of plain options match regardless of case.
                    proxy(d).erase("server");
                    proxy(d)["Server"] = "vpn.example.net";
                  },
                  {},
                  "check",
                  {},
                  0,
                  ""},
        // A repeated key of a plain object merges the second object into the first.
        Agreement{"repeated_log_objects_merge",
                  [](json& d) {
                    // The dump starts this member as `"log": {` followed by timestamp. The text
                    // edit puts a second log object holding level "loud" in front of it. The
                    // expected fatal line shows the level survived the merge.
                    d["log"] = {{"timestamp", true}};
                  },
                  {{"\"log\": {", "\"log\": {\"level\": \"loud\"}, \"log\": {"}},
                  "check",
                  {},
                  1,
                  "FATAL[0000] create log factory: parse log level: unknown log level: loud\n"},
        // A direct outbound is empty when its options equal the zero options.
        Agreement{"direct_with_udp_fragment_false_is_a_detour",
                  [](json& d) {
                    // Points the HTTPS DNS server at the direct outbound. An explicit false for
                    // udp_fragment is expected to count as a setting, so run reaches its start
                    // line.
                    d["dns"]["servers"][1]["detour"] = "direct";
                    d["outbounds"][1]["udp_fragment"] = false;
                  },
                  {},
                  "run",
                  kExitAfterStart,
                  0,
                  kStarted,
                  Match::contains},
        Agreement{"direct_with_empty_network_type_is_empty",
                  [](json& d) {
                    // Unlike the row above, an empty network_type and a false tcp_fast_open are
                    // expected to leave the direct outbound empty, so run fails at start.
                    d["dns"]["servers"][1]["detour"] = "direct";
                    d["outbounds"][1]["network_type"] = json::array();
                    d["outbounds"][1]["tcp_fast_open"] = false;
                  },
                  {},
                  "run",
                  {},
                  1,
                  "FATAL[0000] start service: start dns/https[dns-remote]: detour to an empty "
                  "direct outbound makes no sense\n"},
        // Deprecations due in 1.12 and 1.13 stop a 1.12 release build.
        Agreement{"tun_gso",
                  [](json& d) { d["inbounds"][0]["gso"] = true; },
                  {},
                  "check",
                  {},
                  1,
                  "ERROR[0000] GSO option in tun is deprecated in sing-box 1.11.0 and will be "
                  "removed in sing-box 1.12.0, checkout documentation for migration: "
                  "https://sing-box.sagernet.org/deprecated/#gso-option-in-tun\n"
                  "FATAL[0000] to continuing using this feature, set environment variable "
                  "ENABLE_DEPRECATED_TUN_GSO=true\n"},
        Agreement{"tun_gso_allowed",
                  [](json& d) { d["inbounds"][0]["gso"] = true; },
                  {},
                  "check",
                  {"ENABLE_DEPRECATED_TUN_GSO=1"},
                  0,
                  "WARN[0000] GSO option in tun is deprecated in sing-box 1.11.0 and will be "
                  "removed in sing-box 1.12.0, checkout documentation for migration: "
                  "https://sing-box.sagernet.org/deprecated/#gso-option-in-tun\n"},
        Agreement{"direct_override_address",
                  [](json& d) { d["outbounds"][1]["override_address"] = "10.0.0.1"; },
                  {},
                  "check",
                  {},
                  1,
                  "ERROR[0000] destination override fields in direct outbound is deprecated in "
                  "sing-box 1.11.0 and will be removed in sing-box 1.13.0, checkout "
                  "documentation for migration: https://sing-box.sagernet.org/migration/"
                  "#migrate-destination-override-fields-to-route-options\n"
                  "FATAL[0000] to continuing using this feature, set environment variable "
                  "ENABLE_DEPRECATED_DESTINATION_OVERRIDE_FIELDS=true\n"},
        Agreement{"dns_outbound",
                  [](json& d) {
                    // Appends an outbound of the legacy dns type. Check must stop on it unless the
                    // deprecation's variable is set.
                    d["outbounds"].push_back({{"type", "dns"}, {"tag", "dns-out"}});
                  },
                  {},
                  "check",
                  {},
                  1,
                  "ERROR[0000] legacy special outbounds is deprecated in sing-box 1.11.0 and will "
                  "be removed in sing-box 1.13.0, checkout documentation for migration: "
                  "https://sing-box.sagernet.org/migration/"
                  "#migrate-legacy-special-outbounds-to-rule-actions\n"
                  "FATAL[0000] to continuing using this feature, set environment variable "
                  "ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS=true\n"},
        Agreement{"direct_proxy_protocol",
                  [](json& d) { d["outbounds"][1]["proxy_protocol"] = 1; },
                  {},
                  "check",
                  {},
                  1,
                  "FATAL[0000] initialize outbound[1]: Proxy Protocol is deprecated and removed in "
                  "sing-box 1.6.0\n"},
        Agreement{"legacy_ipcidr_match_source_with_rule_set_panics",
                  [](json& d) {
                    // Appends a rule that uses the legacy match-source flag. Check is expected to
                    // end in a panic, exit 2, whose message begins as shown.
                    d["route"]["rules"].push_back({{"rule_set", "geo"},
                                                   {"rule_set_ipcidr_match_source", true},
                                                   {"outbound", "direct"}});
                  },
                  {},
                  "check",
                  {},
                  2,
                  "panic: invalid deprecated note: bad-match-source\n",
                  Match::prefix},
        Agreement{"missing_domain_resolver_warns",
                  [](json& d) { d["route"].erase("default_domain_resolver"); },
                  {},
                  "check",
                  {},
                  0,
                  "WARN[0000] missing `route.default_domain_resolver` or `domain_resolver` in "
                  "dial fields is deprecated in sing-box 1.12.0 and will be removed in sing-box "
                  "1.14.0, checkout documentation for migration: https://sing-box.sagernet.org/"
                  "migration/#migrate-outbound-dns-rule-items-to-domain-resolver\n"},
        // Values with errors of their own.
        Agreement{"tls_min_version",
                  [](json& d) { proxy(d)["tls"]["min_version"] = "1.4"; },
                  {},
                  "check",
                  {},
                  1,
                  "FATAL[0000] initialize outbound[0]: parse min_version: unknown tls "
                  "version:1.4\n"},
        Agreement{"vless_network",
                  [](json& d) {
                    // One valid and one unknown network, so the message names only the unknown
                    // one.
                    proxy(d)["network"] = {"tcp", "icmp"};
                  },
                  {},
                  "check",
                  {},
                  1,
                  "FATAL[0000] decode config at {F}: outbounds[0].network: unknown network: "
                  "icmp\n"},
        Agreement{"tun_empty_address_is_left_out",
                  [](json& d) { d["inbounds"][0]["address"].push_back(""); },
                  {},
                  "check",
                  {},
                  0,
                  ""},
        // Inbounds are built before outbounds: the inbound's fault is the one reported.
        Agreement{"auto_redirect_without_auto_route_wins",
                  [](json& d) {
                    // Two faults at once: auto_redirect without auto_route on the inbound, and an
                    // unsupported flow on the outbound. Only the inbound's is reported.
                    d["inbounds"][0]["auto_redirect"] = true;
                    d["inbounds"][0]["auto_route"] = false;
                    proxy(d)["flow"] = "xtls-rprx-direct";
                  },
                  {},
                  "check",
                  {},
                  1,
                  "FATAL[0000] initialize inbound[0]: `auto_route` is required by "
                  "`auto_redirect`\n"}),
    [](const testing::TestParamInfo<Agreement>& row) { return row.param.name; });

// ip_cidr values go through Go's netip: a prefix, else a bare address, else the prefix's error.
TEST(standin, IpCidrFollowsGoAddressParsing) {
  // One ip_cidr value, and the error text expected after "parse [1]: ", or empty when the value is
  // accepted.
  struct Case {
    std::string value;
    std::string error;  // empty: accepted
  };
  // These cover accepted prefixes and bare IPv4 and IPv6 addresses, and refused leading zeros,
  // short addresses, lengths out of range, zero-padded lengths, repeated "::", and too many
  // fields.
  const std::vector<Case> cases = {
      {"10.0.0.0/8", ""},
      {"10.0.0.1", ""},
      {"2001:db8::/32", ""},
      {"::ffff:10.0.0.1", ""},
      {"010.0.0.1/8",
       "netip.ParsePrefix(\"010.0.0.1/8\"): ParseAddr(\"010.0.0.1\"): IPv4 field has octet with "
       "leading zero"},
      {"10.0.0/24",
       "netip.ParsePrefix(\"10.0.0/24\"): ParseAddr(\"10.0.0\"): IPv4 address too short"},
      {"10.0.0.0/33", "netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range"},
      {"10.0.0.0/08", "netip.ParsePrefix(\"10.0.0.0/08\"): bad bits after slash: \"08\""},
      {"::1::2/128",
       "netip.ParsePrefix(\"::1::2/128\"): ParseAddr(\"::1::2\"): multiple :: in address (at "
       "\":2\")"},
      {"1:2:3:4:5:6:7:8:9/64",
       "netip.ParsePrefix(\"1:2:3:4:5:6:7:8:9/64\"): ParseAddr(\"1:2:3:4:5:6:7:8:9\"): trailing "
       "garbage after address (at \"9\")"},
  };
  Workspace workspace;
  for (const auto& c : cases) {
    json document = fixture("tunnel.json");
    // A valid first item puts the value under test at index 1, which is why the expected message
    // says "parse [1]".
    document["route"]["rules"][3]["ip_cidr"] = {"192.0.2.1/32", c.value};
    // Each case overwrites the same config.json before its own run.
    const auto result = run_standin({"check", "-c", workspace.write_json("config.json", document)});
    if (c.error.empty()) {
      EXPECT_EQ(result.exit_code, 0) << c.value << ": " << result.err;
    } else {
      EXPECT_EQ(result.exit_code, 1) << c.value;
      EXPECT_EQ(result.err,
                coloured("FATAL[0000] initialize router: parse rule[3]: ipcidr: parse [1]: " +
                         c.error + "\n"));
    }
  }
}

// --- run ---------------------------------------------------------------------------------

const std::regex kStartedLines(
    "\\+0000 \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \x1b\\[36mINFO\x1b\\[0m "
    "inbound/tun\\[tun-in\\]: started at "
    "tun0\n"
    "\\+0000 \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \x1b\\[36mINFO\x1b\\[0m sing-box started "
    "\\(\\d+\\.\\d{3}s\\)\n");

// For each stop signal, the child must stay up after starting, exit 0 once signalled, and print
// only its two start lines.
TEST(standin, RunServesUntilAskedToStop) {
  const std::string tunnel = std::string(KV_FIXTURES_DIR) + "/singbox/tunnel.json";
  for (const int stop : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stop == SIGTERM ? "SIGTERM" : "SIGINT");
    Child child({"run", "-c", tunnel});
    ASSERT_TRUE(child.await_stderr("sing-box started")) << child.err();
    // This also drains the pipes during the 300 ms, so anything printed while running ends up in
    // the final stderr.
    EXPECT_TRUE(child.alive_after(300ms));
    child.send(stop);
    const auto result = child.finish();
    EXPECT_EQ(result.exit_code, 0);
    // regex_match needs the whole of stderr to match. Nothing may be printed on stop or before the
    // tun line, and the timestamps must have the shown fixed layout.
    EXPECT_TRUE(std::regex_match(result.err, kStartedLines)) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

TEST(standin, RunKeepsInfoLinesBelowTheLogLevel) {
  // The kill-switch document logs at warn: nothing is printed while it runs.
  Child child({"run", "-c", std::string(KV_FIXTURES_DIR) + "/singbox/killswitch.json"});
  // It prints nothing to wait for: its stop handler shows that it has come up.
  ASSERT_TRUE(child.await_handler(SIGTERM)) << child.err();
  // Once the handler is in place, the child must keep running until it is signalled.
  EXPECT_TRUE(child.alive_after(300ms));
  child.send(SIGTERM);
  const auto result = child.finish();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
}

// A document that check may pass, with exit 0, or refuse. Under run it must fail with exit 1 and
// exactly run_err on stderr.
struct StartFailure {
  std::string name;
  Edit edit;
  int check_exit;
  std::string run_err;
};

void PrintTo(const StartFailure& row, std::ostream* os) {
  *os << row.name;
}

class StartFailures : public testing::TestWithParam<StartFailure> {};

// Runs check, then run, on the same edited document, so each row shows both which stage reports
// the fault and what it says.
TEST_P(StartFailures, ShowOnlyWhenRunStarts) {
  const StartFailure& row = GetParam();
  Workspace workspace;
  json document = fixture("tunnel.json");
  // Every row must supply an edit. A null one here would throw.
  row.edit(document);
  const std::string path = workspace.write_json("config.json", document);

  const auto checked = run_standin({"check", "-c", path});
  EXPECT_EQ(checked.exit_code, row.check_exit) << checked.err;
  // stderr must stay empty only when check is expected to pass. A failing check's text is covered
  // by run_err's "create service" form.
  if (row.check_exit == 0) {
    EXPECT_EQ(checked.err, "");
  }

  // Run must always stop with exit 1, whatever check did.
  const auto ran = run_standin({"run", "-c", path});
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_EQ(ran.err, coloured(row.run_err));
}

// Most rows pass check and fail only at start. The last one fails in both, and run reports it as a
// create-service error.
INSTANTIATE_TEST_SUITE_P(
    standin, StartFailures,
    testing::Values(
        StartFailure{"route_final_not_an_outbound",
                     [](json& d) { d["route"]["final"] = "exit-node"; }, 0,
                     "FATAL[0000] start service: default outbound not found: exit-node\n"},
        StartFailure{"dns_final_not_a_server", [](json& d) { d["dns"]["final"] = "dns-cloud"; }, 0,
                     "FATAL[0000] start service: default DNS server not found: dns-cloud\n"},
        StartFailure{"https_dns_detour_not_an_outbound",
                     [](json& d) { d["dns"]["servers"][1]["detour"] = "relay"; }, 0,
                     "FATAL[0000] start service: start dns/https[dns-remote]: outbound detour not "
                     "found: relay\n"},
        StartFailure{"https_dns_detour_to_bare_direct",
                     [](json& d) { d["dns"]["servers"][1]["detour"] = "direct"; }, 0,
                     "FATAL[0000] start service: start dns/https[dns-remote]: detour to an empty "
                     "direct outbound makes no sense\n"},
        StartFailure{"unknown_tun_stack", [](json& d) { d["inbounds"][0]["stack"] = "lwip"; }, 0,
                     "FATAL[0000] start service: start inbound/tun[tun-in]: unknown stack: lwip\n"},
        // Outbounds start after the ones they dial through.
        StartFailure{"outbound_detour_not_an_outbound",
                     [](json& d) { proxy(d)["detour"] = "relay"; }, 0,
                     "FATAL[0000] start service: dependency[relay] not found for "
                     "outbound[proxy]\n"},
        StartFailure{"outbounds_dialing_through_each_other",
                     [](json& d) {
                       // The proxy dials through relay, and the appended relay dials back through
                       // proxy, giving the cycle that the message lists.
                       proxy(d)["detour"] = "relay";
                       d["outbounds"].push_back({{"type", "vless"},
                                                 {"tag", "relay"},
                                                 {"server", "198.51.100.9"},
                                                 {"server_port", 443},
                                                 {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                                                 {"detour", "proxy"}});
                     },
                     0,
                     "FATAL[0000] start service: circular outbound dependency: proxy -> relay -> "
                     "proxy\n"},
        // Rules look up their rule sets once the inbounds have started.
        StartFailure{"rule_set_not_defined",
                     [](json& d) { d["route"]["rules"][4]["rule_set"] = "geoip-cn"; }, 0,
                     "FATAL[0000] start service: initialize rule[4]: rule-set not found: "
                     "geoip-cn\n"},
        StartFailure{"build_errors_are_create_service_errors",
                     [](json& d) { proxy(d)["flow"] = "xtls-rprx-direct"; }, 1,
                     "FATAL[0000] create service: initialize outbound[0]: unsupported flow: "
                     "xtls-rprx-direct\n"}),
    [](const testing::TestParamInfo<StartFailure>& row) { return row.param.name; });

// sing-box 1.12 accepts a local DNS server whose detour is a direct outbound with no options of
// its own, then fails every query through it. The stand-in fails at start so tests see it.
TEST(standin, LocalDnsDetourToBareDirectPassesCheckButFailsRun) {
  // A local DNS server detouring through the fixture's bare direct outbound is checked, run, and
  // then run again once the outbound has a setting of its own.
  Workspace workspace;
  json document = fixture("tunnel.json");
  // servers[0] is the local server tagged dns-direct, as the expected message shows.
  document["dns"]["servers"][0]["detour"] = "direct";
  const std::string bare = workspace.write_json("bare.json", document);

  const auto checked = run_standin({"check", "-c", bare});
  EXPECT_EQ(checked.exit_code, 0);
  EXPECT_EQ(checked.err, "");

  const auto ran = run_standin({"run", "-c", bare});
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_EQ(ran.err,
            coloured("FATAL[0000] start service: start dns/local[dns-direct]: detour to an empty "
                     "direct outbound makes no sense\n"));

  // A direct outbound with a setting of its own is a legitimate detour.
  document["outbounds"][1]["bind_interface"] = "eth0";
  // With bind_interface set, run must reach its start line and stop cleanly on SIGTERM.
  Child child({"run", "-c", workspace.write_json("bound.json", document)});
  ASSERT_TRUE(child.await_stderr("sing-box started")) << child.err();
  child.send(SIGTERM);
  EXPECT_EQ(child.finish().exit_code, 0);
}

// --- test knobs --------------------------------------------------------------------------

struct Knob {
  std::string name;
  std::vector<std::string> env;
  int exit_code;
  // When err_is_tail is true, only the end of stderr is fixed. The start lines ahead of it carry
  // timings that vary.
  std::string err;  // all of stderr, or its end when `err_is_tail`
  bool err_is_tail = false;
};

void PrintTo(const Knob& row, std::ostream* os) {
  *os << row.name;
}

class Knobs : public testing::TestWithParam<Knob> {};

// Runs tunnel.json with the row's knobs under run, then under check. The check part shows that the
// same knobs leave check silent and successful.
TEST_P(Knobs, SteerRun) {
  const Knob& row = GetParam();
  const std::string tunnel = std::string(KV_FIXTURES_DIR) + "/singbox/tunnel.json";
  const auto ran = run_standin({"run", "-c", tunnel}, row.env);
  EXPECT_EQ(ran.exit_code, row.exit_code) << ran.err;
  if (row.err_is_tail) {
    // The tail "s)\n" is the end of the start line's timing. In the failure row the fatal line
    // must come right after it, with nothing later.
    EXPECT_TRUE(ran.err.ends_with(coloured(row.err))) << ran.err;
  } else {
    EXPECT_EQ(ran.err, coloured(row.err));
  }

  // `check` never looks at them.
  const auto checked = run_standin({"check", "-c", tunnel}, row.env);
  // Check must pass and print nothing even with the knobs set.
  EXPECT_EQ(checked.exit_code, 0);
  EXPECT_EQ(checked.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    standin, Knobs,
    testing::Values(
        // Started first, then the failure, and nothing after it.
        Knob{"exit_later_with_failure",
             {"KV_STANDIN_EXIT_AFTER_MS=150", "KV_STANDIN_EXIT_CODE=3"},
             3,
             "s)\nFATAL[0000] simulated failure\n",
             true},
        Knob{"exit_later_cleanly", {"KV_STANDIN_EXIT_AFTER_MS=50"}, 0, "s)\n", true},
        Knob{"fail_start",
             {"KV_STANDIN_FAIL_START=bind: address already in use"},
             1,
             "FATAL[0000] start service: bind: address already in use\n"},
        Knob{"tun_denied",
             {"KV_STANDIN_TUN_DENIED=1"},
             1,
             "FATAL[0000] start service: start inbound/tun[tun-in]: configure tun interface: "
             "operation not permitted\n"}),
    [](const testing::TestParamInfo<Knob>& row) { return row.param.name; });

}  // namespace
