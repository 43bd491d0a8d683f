// The XDG base folders of the current user, read through an injectable environment lookup so that
// tests can supply their own variables.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/app_dirs.h"
#include "util/result.h"

namespace kv::platform {

// Gives the value of an environment variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment (getenv).
EnvLookup system_env();

// $XDG_CONFIG_HOME when it is set to an absolute path, else $HOME/.config; kUnknownPathText when
// neither gives a folder.
Result<std::filesystem::path> xdg_config_home(const EnvLookup& env);

// $XDG_DATA_HOME when it is set to an absolute path, else $HOME/.local/share.
Result<std::filesystem::path> xdg_data_home(const EnvLookup& env);

// $XDG_CACHE_HOME when it is set to an absolute path, else $HOME/.cache.
Result<std::filesystem::path> xdg_cache_home(const EnvLookup& env);

// Roaming = the config home, local = the data home, cache = the cache home, each joined with
// kAppIdentifier. The variables are read once, here.
std::unique_ptr<AppDirs> make_xdg_app_dirs(const EnvLookup& env);

}  // namespace kv::platform
