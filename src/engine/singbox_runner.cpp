#include "engine/singbox_runner.h"

#include <thread>

#include "engine/exit_watch.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/singbox_system.h"
#include "platform/system_error.h"
#include "util/join.h"
#include "util/terminal_text.h"
#include "util/unicode_space.h"
#include "util/utf8.h"

namespace kv::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBinaries = "binaries";
constexpr std::string_view kNotFoundText =
    "sing-box executable not found. Looked in install dir for sing-box.exe (and triple-named "
    "sidecar). Reinstall the desktop client. Searched: ";
constexpr std::string_view kDriverMissingPrefix = " not found (run scripts/place-singbox FOLDER). ";
constexpr std::string_view kDriverLicence = "MIT: https://www.wintun.net/";

std::string path_text(const fs::path& path) {
  return platform::path_to_utf8(path);
}

std::vector<fs::path> executable_candidates(const SingboxLocations& at) {
  const std::vector<std::string> names = platform::singbox_executable_names();
  std::vector<fs::path> out;
  if (at.exe_dir) {
    for (const std::string& name : names) out.push_back(*at.exe_dir / name);
    for (const std::string& name : names) out.push_back(*at.exe_dir / kBinaries / name);
  }
  if (at.build_tree) {
    for (const std::string& name : names) out.push_back(*at.build_tree / kBinaries / name);
  }
  // The resource path carries the bundle's plain name.
  if (at.resource_dir) out.push_back(*at.resource_dir / kBinaries / names.back());
  return out;
}

bool is_existing_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

Result<platform::FinishedProcess> run_captured(const SingboxLocations& locations,
                                               std::vector<std::string> args,
                                               std::string_view failure_prefix) {
  auto command = singbox_command(locations, std::move(args), /*capture=*/true);
  if (!command) return fail(command.error());
  auto finished = platform::run_to_completion(std::move(*command));
  if (!finished) return fail(std::string(failure_prefix) + finished.error());
  return finished;
}

// "goroutine 1 [running]:" and the like: the first line of a Go stack dump.
bool is_goroutine_header(std::string_view line) {
  constexpr std::string_view kWord = "goroutine ";
  if (!line.starts_with(kWord)) return false;
  std::size_t i = kWord.size();
  const std::size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  return i > digits && line.substr(i).starts_with(" [");
}

}  // namespace

Result<platform::Command> singbox_command(const SingboxLocations& locations,
                                          std::vector<std::string> args, bool capture) {
  const std::vector<fs::path> candidates = executable_candidates(locations);
  for (const fs::path& candidate : candidates) {
    // A file that another user could have put or changed there is not run, perhaps as root; the
    // file checked is the one that runs, whatever its name holds by then.
    Result<platform::FileHandle> opened = locations.open_program(candidate);
    if (!opened) continue;
    platform::Command command;
    command.program = candidate;
    command.program_file = std::move(*opened);
    command.args = std::move(args);
    command.working_dir = candidate.parent_path();
    command.output = capture ? platform::ChildOutput::capture : platform::ChildOutput::null_device;
    command.no_window = true;
    return command;
  }
  std::vector<std::string> searched;
  for (const fs::path& candidate : candidates) searched.push_back(path_text(candidate));
  return fail(std::string(kNotFoundText) + join(searched, ", "));
}

std::string singbox_output_text(std::string_view bytes) {
  return strip_ansi_escapes(utf8::to_valid_utf8(bytes));
}

std::string without_go_stack_dump(std::string_view text) {
  bool previous_blank = false;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (previous_blank && is_goroutine_header(line)) {
      std::string_view kept = text.substr(0, start);
      while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r')) kept.remove_suffix(1);
      return std::string(kept);
    }
    previous_blank = line.empty() || line == "\r";
    start = end + 1;
  }
  return std::string(text);
}

Result<platform::FinishedProcess> run_singbox_check(const SingboxLocations& locations,
                                                    std::string_view config_path) {
  return run_captured(locations, {"check", "-c", std::string(config_path)},
                      "failed to run sing-box check: ");
}

Result<platform::FinishedProcess> run_singbox_version(const SingboxLocations& locations) {
  return run_captured(locations, {"version"}, "failed to run sing-box version: ");
}

Status check_singbox_config(EngineContext& ctx, const fs::path& config_path) {
  const std::string path = path_text(config_path);
  Result<platform::FinishedProcess> finished;
  try {
    finished = ctx.blocking_pool
                   ->submit([locations = ctx.locations, path] {
                     return run_singbox_check(locations, path);
                   })
                   .get();
  } catch (const std::exception& ex) {
    return fail(std::string("blocking task failed: ") + ex.what());
  }
  if (!finished) return fail(finished.error());
  if (finished->exit_code == 0) return {};
  // A document that makes sing-box panic shows the panic's message, not its goroutine dump.
  return fail("sing-box check failed:\n" +
              without_go_stack_dump(singbox_output_text(finished->stdout_bytes)) + "\n" +
              without_go_stack_dump(singbox_output_text(finished->stderr_bytes)));
}

Status ensure_driver_library(const SingboxLocations& at, std::string_view library) {
  // The source: beside the program, in its "binaries" folder, in the resources, else the build.
  std::optional<fs::path> source;
  if (at.exe_dir && is_existing_file(*at.exe_dir / library)) {
    source = *at.exe_dir / library;
  } else if (at.exe_dir && is_existing_file(*at.exe_dir / kBinaries / library)) {
    source = *at.exe_dir / kBinaries / library;
  } else if (at.resource_dir) {
    source = *at.resource_dir / kBinaries / library;
  } else if (at.build_tree) {
    source = *at.build_tree / kBinaries / library;
  }
  if (!source || !is_existing_file(*source)) {
    return fail(std::string(library) + std::string(kDriverMissingPrefix) +
                std::string(kDriverLicence));
  }

  std::vector<fs::path> targets;
  if (at.exe_dir) targets.push_back(*at.exe_dir / library);
  if (at.build_tree) targets.push_back(*at.build_tree / kBinaries / library);
  if (at.build_output) {
    targets.push_back(*at.build_output / "debug" / library);
    targets.push_back(*at.build_output / "release" / library);
  }
  for (const fs::path& target : targets) {
    std::error_code ignored;
    fs::create_directories(target.parent_path(), ignored);
    if (!path_exists(target)) fs::copy_file(*source, target, fs::copy_options::none, ignored);
  }
  return {};
}

Status ensure_tun_driver_library(const SingboxLocations& locations) {
  auto library = platform::tun_driver_library_name();
  if (!library) return {};
  return ensure_driver_library(locations, *library);
}

std::string read_log_tail(const fs::path& log_path, std::size_t limit) {
  // Read with every kind of sharing: sing-box may still write the log, or it may be removed.
  Result<std::string> bytes = platform::read_file_bytes(log_path);
  if (!bytes) return {};
  std::string text = std::move(*bytes);
  if (!utf8::is_valid_utf8(text)) return {};
  std::size_t start = 0;
  if (text.size() > limit) {
    start = text.size() - limit;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u)
      ++start;
  }
  const std::string tail = singbox_output_text(std::string_view(text).substr(start));
  return std::string(trim_unicode_white_space(tail));
}

Status launch_singbox(const std::shared_ptr<EngineContext>& ctx, const fs::path& config_path) {
  if (ctx->singbox->closed_for_exit()) return fail(std::string(kProgramEndingText));
  if (auto stopped = stop_singbox_child(*ctx->singbox); !stopped) return stopped;
  const std::string path = path_text(config_path);
  auto dir = singbox_data_dir(*ctx->dirs);
  if (!dir) return fail(dir.error());
  const fs::path log_path = *dir / kSingboxLogName;

  auto log = platform::open_output_file(log_path);
  if (!log) return fail("failed to open sing-box log: " + log.error());
  auto log_copy = log->duplicate();
  if (!log_copy) return fail("failed to clone sing-box log handle: " + log_copy.error());
  auto command = singbox_command(ctx->locations, {"run", "-c", path}, /*capture=*/false);
  if (!command) return fail(command.error());
  command->output = platform::ChildOutput::files;
  command->stdout_file = std::move(*log);
  command->stderr_file = std::move(*log_copy);
  // The command owns both log handles; they are closed once the child has its own copies.
  auto started = platform::start_process(std::move(*command));
  if (!started) return fail("failed to start sing-box: " + started.error());
  std::unique_ptr<platform::Child> child = std::move(*started);

  for (int check = 0; check < ctx->timing.start_checks; ++check) {
    std::this_thread::sleep_for(ctx->timing.start_check_interval);
    auto state = child->poll();
    if (!state) {
      // A child that cannot be watched is not left running unnoticed.
      child->terminate_and_wait();
      return fail("failed to monitor sing-box: " + state.error());
    }
    if (*state)
      return fail(
          exit_failure_message(**state, read_log_tail(log_path, kLogTailLimit), ctx->is_elevated));
  }

  const std::uint64_t launch = ctx->singbox->next_launch();
  bool stored = ctx->singbox->child().with([&](SingboxChild& slot) {
    slot = SingboxChild{launch, std::move(child)};
  });
  if (!stored) {
    child->terminate_and_wait();
    return fail(std::string(kPoisonedLockText));
  }
  try {
    ctx->watchers.started();
    std::thread([ctx, log_path, launch] { watch_singbox_exit(ctx, log_path, launch); }).detach();
  } catch (const std::system_error&) {
    ctx->watchers.ended();
    // The child stays held; the next stop or the program's exit stops it.
    return fail("failed to spawn thread");
  }
  return {};
}

}  // namespace kv::engine
