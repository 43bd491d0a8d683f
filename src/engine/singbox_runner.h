// Finding sing-box, running it for "check" and "version", providing the TUN driver library,
// reading the end of its log, and starting it for "run" with a watched start-up window.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_context.h"
#include "platform/process.h"
#include "util/result.h"

namespace kv::engine {

inline constexpr std::string_view kSingboxLogName = "sing-box.log";
inline constexpr std::size_t kLogTailLimit = 4000;

// The command that runs sing-box with `args` from the folder of the executable found; the
// executable is looked for anew on every call.
Result<platform::Command> singbox_command(const SingboxLocations& locations,
                                          std::vector<std::string> args, bool capture);

// Text made from bytes sing-box wrote (its output streams, its log): invalid UTF-8 replaced and
// the colour codes it puts around level words, even off a terminal, removed. Every text shown
// to the user or searched for markers goes through here.
std::string singbox_output_text(std::string_view bytes);

// The text without the goroutine dump that follows a Go panic ("panic: ...", a blank line, then
// "goroutine N [...]:" and the stacks): the lines before the dump stay, the rest is cut.
std::string without_go_stack_dump(std::string_view text);

Result<platform::FinishedProcess> run_singbox_check(const SingboxLocations& locations,
                                                    std::string_view config_path);
Result<platform::FinishedProcess> run_singbox_version(const SingboxLocations& locations);

// Runs "check" on the blocking pool and waits for it; a rejection carries sing-box's output.
Status check_singbox_config(EngineContext& ctx, const std::filesystem::path& config_path);

// Copies the named driver library from the first source found to the program's folder and the
// build folders where it is missing. Never replaces an existing file.
Status ensure_driver_library(const SingboxLocations& locations, std::string_view library);
// The same for this platform's TUN driver library (platform::tun_driver_library_name); nothing to
// do where the kernel provides TUN.
Status ensure_tun_driver_library(const SingboxLocations& locations);

// At most the last `limit` bytes of the log, starting at a character boundary, as
// `singbox_output_text`, trimmed; empty when the file cannot be read or is not UTF-8.
std::string read_log_tail(const std::filesystem::path& log_path, std::size_t limit);

// Stops the held child, starts sing-box with the configuration (output to "sing-box.log"),
// checks that it survives its start-up window, stores it and starts its watcher thread.
// The caller holds the state's operation mutex.
Status launch_singbox(const std::shared_ptr<EngineContext>& ctx,
                      const std::filesystem::path& config_path);

}  // namespace kv::engine
