// A stand-in for sing-box 1.12 that the client's tests and the demo run in its place. It takes
// the same command lines (check, run, version), rejects configurations with the same texts at the
// same stage, and while "running" holds no network resources at all. README.md lists what it
// does and does not copy.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "config_check.h"
#include "json_document.h"
#include "native_text.h"
#include "stop_signal.h"
#include "util/result.h"

namespace {

using namespace standin;

// Captured during static initialisation, before main runs, so the log's seconds and the "started
// (N.NNNs)" figure count from process start rather than from loading the document.
const auto g_started = std::chrono::steady_clock::now();

#ifdef _WIN32
// Go writes "\n" as it is; the C runtime's text mode would turn it into "\r\n".
const bool g_binary_output = [] {
  // The lambda runs during static initialisation, so both streams are switched before main writes
  // anything; the bool only gives the calls a place to run.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}();
#endif

#if defined(_WIN32)
// Used only in the version text, as the part before the slash in "OS/ARCH".
constexpr std::string_view kOs = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kOs = "darwin";
#else
constexpr std::string_view kOs = "linux";
#endif

#if defined(__aarch64__) || defined(_M_ARM64)
// A target matched as neither arm64 nor 386 is reported as amd64.
constexpr std::string_view kArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr std::string_view kArch = "386";
#else
constexpr std::string_view kArch = "amd64";
#endif

// "version -n" prints this alone; plain "version" prints it after "sing-box version".
constexpr std::string_view kVersion = "1.12.24";

// sing-box colours level words on every stream, terminal or not, unless given --disable-color.
bool g_colour = true;

// A level word as sing-box writes it: red for errors, yellow for warnings, cyan for information.
std::string level_word(std::string_view level) {
  // With colour off the word comes back bare, e.g. "INFO".
  if (!g_colour) return std::string(level);
  // Any level not named below, such as DEBUG or TRACE, keeps code 37.
  std::string_view code = "37";
  if (level == "FATAL" || level == "ERROR" || level == "PANIC") code = "31";
  if (level == "WARN") code = "33";
  if (level == "INFO") code = "36";
  // WARN becomes ESC "[33mWARN" ESC "[0m"; the reset sits right after the word, so the bracketed
  // seconds and the text stay uncoloured.
  return "\x1b[" + std::string(code) + "m" + std::string(level) + "\x1b[0m";
}

// Whole seconds since g_started, truncated.
long long seconds_running() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                          g_started)
      .count();
}

// The command-line logger: "LEVEL[SSSS] text" on stderr, SSSS being seconds since start.
void cli_log(std::string_view level, std::string_view text) {
  char seconds[32];
  // %04lld pads to at least four digits: 7 seconds gives "0007", 12345 gives "12345".
  std::snprintf(seconds, sizeof seconds, "%04lld", seconds_running());
  // The whole line is built first and written with a single fputs.
  std::string line = level_word(level) + "[" + seconds + "] " + std::string(text) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Logs at FATAL and gives status 1 for the caller to return from main.
int fatal(std::string_view text) {
  cli_log("FATAL", text);
  return 1;
}

// Written straight to stderr, with no level word or seconds; %.* is needed because a string_view
// need not end in a NUL.
int usage_error(std::string_view text) {
  std::fprintf(stderr, "Error: %.*s\nRun 'sing-box --help' for usage.\n",
               static_cast<int>(text.size()), text.data());
  return 1;
}

void print_usage() {
  std::fputs(
      "Usage:\n"
      "  sing-box [command]\n"
      "\n"
      "Available Commands:\n"
      "  check       Check configuration\n"
      "  run         Run service\n"
      "  version     Print current version of sing-box\n"
      "\n"
      "Flags:\n"
      "  -c, --config stringArray             set configuration file path\n"
      "  -D, --directory string               set working directory\n"
      "      --disable-color                  disable color output\n"
      "  -h, --help                           help for sing-box\n",
      stdout);
}

// os.ReadFile, with its error texts; "stdin" reads standard input.
kv::Result<std::string> read_file(const std::string& path) {
  // Standard input is read to its end; this branch never fails.
  if (path == "stdin") {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  return read_whole_file(path);
}

// Read and decode stages; the error is what follows "FATAL[0000] ".
kv::Result<Node> load(const std::string& path) {
  // Each stage prefixes its own error, e.g. "read config at config.json: open config.json: no such
  // file or directory". Syntax errors and option errors share the "decode config at" prefix;
  // decode_options also gets the raw text.
  const auto text = read_file(path);
  if (!text) return kv::fail("read config at " + path + ": " + text.error());
  auto document = parse_document(*text);
  if (!document) return kv::fail("decode config at " + path + ": " + document.error());
  auto decoded = decode_options(*document, *text);
  if (!decoded) return kv::fail("decode config at " + path + ": " + decoded.error());
  return decoded;
}

// Builds the service; on failure prints what sing-box prints and gives the exit status.
std::optional<int> build(const Node& document, bool running) {
  // Notes are printed before the outcome is looked at, so warnings appear even when the build
  // fails.
  std::vector<Note> notes;
  const auto built = build_service(document, notes);
  for (const auto& note : notes) cli_log(note.level, note.text);
  if (built) return std::nullopt;
  const BuildFailure& failure = built.error();
  // Error failures gain "create service: " only under run; Fatal ones read the same for check and
  // run; Panic writes Go's panic header and gives status 2, the status of a Go panic.
  switch (failure.kind) {
    case BuildFailure::Kind::Error:
      return fatal(running ? "create service: " + failure.text : failure.text);
    case BuildFailure::Kind::Fatal:
      return fatal(failure.text);
    case BuildFailure::Kind::Panic:
      std::fprintf(stderr, "panic: %s\n\ngoroutine 1 [running]:\n", failure.text.c_str());
      return 2;
  }
  // Reached only if kind holds a value outside the three cases.
  return 1;
}

// A failed load gives 1; a failed build gives 1, or 2 on a panic; a successful build gives 0.
int check(const std::string& path) {
  auto document = load(path);
  if (!document) return fatal(document.error());
  return build(*document, false).value_or(0);
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so KV_STANDIN_EXIT_CODE= behaves as if absent.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Gives nullopt both when the variable is unset and when it is invalid; only `error` tells the two
// apart. "12ms" stops strtoll at 'm' and "-1" is negative, so both set the error.
std::optional<long long> env_number(const char* name, std::string& error) {
  const auto text = env(name);
  if (!text) return std::nullopt;
  char* end = nullptr;
  const long long value = std::strtoll(text->c_str(), &end, 10);
  if (*end != '\0' || value < 0) {
    error = std::string(name) + ": not a non-negative number: " + *text;
    return std::nullopt;
  }
  return value;
}

// The service's own log: INFO lines as sing-box writes them with the document's log settings.
class BoxLog {
 public:
  // An empty output or "stderr" writes to stderr; any other value is opened for appending, and if
  // that fails the log falls back to stderr, with colour, since owned_ stays false.
  explicit BoxLog(const LogSettings& settings) : settings_(settings) {
    if (settings.output.empty() || settings.output == "stderr") {
      out_ = stderr;
    } else if (settings.output == "stdout") {
      out_ = stdout;
    } else {
      out_ = open_file(settings.output, "ab");
      owned_ = out_ != nullptr;
      if (out_ == nullptr) out_ = stderr;
    }
    // A log file gets no colour codes; the standard streams do.
    colour_ = g_colour && !owned_;
  }
  // Only a file this log opened is closed, never a standard stream.
  ~BoxLog() {
    if (owned_) std::fclose(out_);
  }
  // Copying is deleted so an opened file is closed exactly once.
  BoxLog(const BoxLog&) = delete;
  BoxLog& operator=(const BoxLog&) = delete;

  void info(std::string_view text) {
    // A disabled log, or one whose level leaves out info, writes nothing.
    if (settings_.disabled || !settings_.info) return;
    std::string line;
    if (settings_.timestamp) {
      const std::time_t now = std::time(nullptr);
      std::tm utc{};
#ifdef _WIN32
      gmtime_s(&utc, &now);
#else
      gmtime_r(&now, &utc);
#endif
      char stamp[64];
      // Times are UTC, giving "+0000 YYYY-MM-DD HH:MM:SS INFO text"; without timestamps the line
      // reads "INFO[0003] text".
      std::strftime(stamp, sizeof stamp, "+0000 %Y-%m-%d %H:%M:%S ", &utc);
      line = stamp + info_word() + " ";
    } else {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "[%04lld] ", seconds_running());
      line = info_word() + seconds;
    }
    line += text;
    line += '\n';
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
  }

 private:
  std::string info_word() const {
    return colour_ ? level_word("INFO") : "INFO";
  }

  // Held by value, so the log keeps its settings after log_settings' result is gone.
  LogSettings settings_;
  std::FILE* out_ = stderr;
  bool owned_ = false;
  bool colour_ = true;
};

int run(const std::string& path) {
  // Called first, before the document is loaded and before any wait_for_stop.
  catch_stop_requests();
  auto document = load(path);
  if (!document) return fatal(document.error());
  // A status means the build failed and was reported; nullopt means the service was built.
  if (auto status = build(*document, true)) return *status;

  // The knobs may be limited to documents whose path contains a given text, so that a test can
  // let the tunnel die while the kill-switch document that follows it keeps running.
  const auto only_for = env("KV_STANDIN_ONLY_FOR");
  // For a path not containing the text, every other knob is ignored: the service starts plainly,
  // logs only "sing-box started" with no inbound lines or elapsed time, and runs until stopped.
  if (only_for && path.find(*only_for) == std::string::npos) {
    BoxLog log(log_settings(*document));
    if (auto started = start_service(*document, StartKnobs{}); !started) {
      return fatal("start service: " + started.error());
    }
    log.info("sing-box started");
    // Waiting with no timeout repeats until it reports a stop.
    while (!wait_for_stop(std::nullopt)) {
    }
    return 0;
  }

  // Both numbers are read before either is checked, so a bad value in either aborts; when both are
  // bad, the second's message is the one kept.
  std::string knob_error;
  const auto exit_after = env_number("KV_STANDIN_EXIT_AFTER_MS", knob_error);
  const auto exit_code = env_number("KV_STANDIN_EXIT_CODE", knob_error);
  if (!knob_error.empty()) return fatal(knob_error);
  // Checked before start_service, so a simulated start failure starts nothing.
  if (const auto text = env("KV_STANDIN_FAIL_START")) return fatal("start service: " + *text);
  const auto tun_denied = env("KV_STANDIN_TUN_DENIED");
  // Any non-empty value other than "0" denies the TUN.
  const StartKnobs knobs{.tun_denied = tun_denied.has_value() && *tun_denied != "0"};
  if (auto started = start_service(*document, knobs); !started) {
    return fatal("start service: " + started.error());
  }

  BoxLog log(log_settings(*document));
  // Inbound lines come before the "sing-box started" line.
  for (const auto& line : inbound_started_lines(*document)) log.info(line);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - g_started).count();
  char started[64];
  // Seconds with three decimals: 0.0421 s gives "sing-box started (0.042s)".
  std::snprintf(started, sizeof started, "sing-box started (%.3fs)", elapsed);
  log.info(started);
  if (const auto text = env("KV_STANDIN_LOG_TEXT")) {
    // Written raw to stderr, whatever the document's log output or level.
    std::fprintf(stderr, "%s\n", text->c_str());
    std::fflush(stderr);
  }

  if (exit_after) {
    // A stop within the delay exits 0. Otherwise only the low byte of the code is kept: 257 gives
    // 1, 256 gives 0, which exits quietly with no FATAL line; an unset code means 0.
    if (wait_for_stop(std::chrono::milliseconds(*exit_after))) return 0;
    const int code = static_cast<int>(exit_code.value_or(0) & 0xff);
    if (code != 0) cli_log("FATAL", "simulated failure");
    return code;
  }
  while (!wait_for_stop(std::nullopt)) {
  }
  return 0;
}

int version(bool name_only) {
  if (name_only) {
    std::printf("%s\n", std::string(kVersion).c_str());
    return 0;
  }
  const std::string text =
      "sing-box version " + std::string(kVersion) +
      "\n"
      "\n"
      "Environment: go1.25.7 " +
      std::string(kOs) + "/" + std::string(kArch) +
      "\n"
      "Tags: with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_acme,with_clash_api,"
      "with_tailscale\n"
      "Revision: bc2b0820a096a802180d87ff67cba4322182073a\n"
      "CGO: disabled\n";
  std::fputs(text.c_str(), stdout);
  return 0;
}

struct CommandLine {
  std::string command;
  std::vector<std::string> configs;
  std::string directory;
  bool help = false;
  bool name_only = false;
};

// Flags in the style of cobra/pflag: "--config F", "--config=F", "-c F", "-cF", "-c=F".
std::expected<CommandLine, std::string> parse_command_line(const std::vector<std::string>& argv) {
  // argv[0] is skipped. The first word that is not a flag is the command and a second one is an
  // error; a lone "-" counts as a word, and after "--" every argument does.
  const int argc = static_cast<int>(argv.size());
  CommandLine line;
  bool flags_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string& arg = argv[static_cast<std::size_t>(i)];
    if (flags_done || arg.size() < 2 || arg[0] != '-') {
      if (!line.command.empty()) {
        return std::unexpected("unknown command \"" + arg + "\" for \"sing-box " + line.command +
                               "\"");
      }
      line.command = arg;
      continue;
    }
    if (arg == "--") {
      flags_done = true;
      continue;
    }
    std::string name;
    std::optional<std::string> value;
    // The name ends at the first '=': "--config=a=b" gives name "config" and value "a=b".
    if (arg.starts_with("--")) {
      name = arg.substr(2);
      if (const auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
    } else {
      // Only the letter after '-' is the name and the rest is its value: "-cfile" and "-c=file"
      // both give "file".
      name = arg.substr(1, 1);
      if (arg.size() > 2) value = arg[2] == '=' ? arg.substr(3) : arg.substr(2);
    }
    const bool shorthand = !arg.starts_with("--");
    const auto unknown = [&] {
      return shorthand ? "unknown shorthand flag: '" + name + "' in " + arg
                       : "unknown flag: --" + name;
    };
    // Uses the inline value, else consumes the next argument and advances i past it so it is not
    // read as a word; a trailing "-c" gives "flag needs an argument: 'c' in -c".
    const auto take_value = [&]() -> std::expected<std::string, std::string> {
      if (value) return *value;
      if (i + 1 >= argc) {
        return std::unexpected(shorthand ? "flag needs an argument: '" + name + "' in -" + name
                                         : "flag needs an argument: --" + name);
      }
      return argv[static_cast<std::size_t>(++i)];
    };
    // Every -c appends; main rejects more than one.
    if (name == "c" || name == "config") {
      auto path = take_value();
      if (!path) return std::unexpected(path.error());
      line.configs.push_back(*path);
    } else if (name == "D" || name == "directory") {
      auto dir = take_value();
      if (!dir) return std::unexpected(dir.error());
      line.directory = *dir;
    } else if (name == "disable-color") {
      // Set while parsing, before anything is printed, so every later line is affected.
      g_colour = false;
    } else if (name == "h" || name == "help") {
      line.help = true;
    } else if ((name == "n" || name == "name") && line.command == "version") {
      line.name_only = true;
    } else if (name == "C" || name == "config-directory") {
      return std::unexpected("the stand-in reads a single file given with -c, not -" + name);
    } else {
      return std::unexpected(unknown());
    }
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const auto line = parse_command_line(utf8_arguments(argc, argv));
  if (!line) return usage_error(line.error());
  // The help flag, no command, or "help" prints usage and exits 0, before any other check.
  if (line->help || line->command.empty() || line->command == "help") {
    print_usage();
    return 0;
  }
  if (line->command == "version") return version(line->name_only);
  if (line->command != "check" && line->command != "run") {
    return usage_error("unknown command \"" + line->command + "\" for \"sing-box\"");
  }
  if (line->configs.size() > 1) {
    return usage_error("the stand-in reads a single configuration file, not " +
                       std::to_string(line->configs.size()));
  }
  // The directory is created if missing, then made current. current_path overwrites the error
  // code, clearing it on success, so only a failed change of directory is reported.
  if (!line->directory.empty()) {
    std::error_code error;
    // Arguments are UTF-8 (see utf8_arguments), so the text goes in as a u8string to keep
    // non-ASCII names intact on Windows.
    const std::filesystem::path directory(
        std::u8string(line->directory.begin(), line->directory.end()));
    std::filesystem::create_directories(directory, error);
    std::filesystem::current_path(directory, error);
    if (error) return fatal("chdir " + line->directory + ": " + errno_text(error.value()));
  }
  // The default "config.json" is relative to the directory set above.
  const std::string path = line->configs.empty() ? "config.json" : line->configs.front();
  return line->command == "check" ? check(path) : run(path);
}
