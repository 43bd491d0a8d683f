// Watching a started sing-box child, handling an exit nobody asked for (the kill switch or an
// exit report), and the Russian failure texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_context.h"
#include "platform/process.h"

namespace kv::engine {

inline constexpr std::string_view kKillSwitchFileName = "kill-switch.json";

// The text shown for a failed or ended connection; an absent code is written "None".
std::string exit_failure_message(std::optional<platform::ExitCode> code, std::string_view log_tail,
                                 const std::function<bool()>& is_elevated);

// Body of the watcher thread of the child stored by launch number `launch`.
void watch_singbox_exit(std::shared_ptr<EngineContext> ctx, std::filesystem::path log_path,
                        std::uint64_t launch);

// Handles the end of the child of launch `launch` with its exit code (none when polling failed)
// and the end of its log.
void handle_singbox_exit(const std::shared_ptr<EngineContext>& ctx, std::uint64_t launch,
                         std::optional<platform::ExitCode> code, const std::string& log_tail);

// Writes, checks and starts the configuration that blocks all traffic. The caller holds the
// state's operation mutex.
Status start_kill_switch(const std::shared_ptr<EngineContext>& ctx);

}  // namespace kv::engine
