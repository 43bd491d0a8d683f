#include "platform/app_dirs.h"

#include <cstdlib>

#include "platform/linux/xdg_dirs.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

// A variable names a folder only when it is set to an absolute path; the XDG base directory rules
// say relative values are invalid and must be ignored.
std::optional<fs::path> absolute_folder(const EnvLookup& env, const char* name) {
  std::optional<std::string> value = env(name);
  if (!value || value->empty()) return std::nullopt;
  fs::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

Result<fs::path> base_folder(const EnvLookup& env, const char* variable,
                             const fs::path& below_home) {
  if (auto folder = absolute_folder(env, variable)) return *folder;
  if (auto home = absolute_folder(env, "HOME")) return *home / below_home;
  return fail(std::string(kUnknownPathText));
}

Result<fs::path> with_app_identifier(Result<fs::path> base) {
  if (!base) return base;
  return *base / kAppIdentifier;
}

}  // namespace

EnvLookup system_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Result<fs::path> xdg_config_home(const EnvLookup& env) {
  return base_folder(env, "XDG_CONFIG_HOME", ".config");
}

Result<fs::path> xdg_data_home(const EnvLookup& env) {
  return base_folder(env, "XDG_DATA_HOME", fs::path(".local") / "share");
}

Result<fs::path> xdg_cache_home(const EnvLookup& env) {
  return base_folder(env, "XDG_CACHE_HOME", ".cache");
}

std::unique_ptr<AppDirs> make_xdg_app_dirs(const EnvLookup& env) {
  return std::make_unique<FixedAppDirs>(with_app_identifier(xdg_config_home(env)),
                                        with_app_identifier(xdg_data_home(env)),
                                        with_app_identifier(xdg_cache_home(env)));
}

std::unique_ptr<AppDirs> make_system_app_dirs() {
  return make_xdg_app_dirs(system_env());
}

Result<fs::path> user_data_base_dir() {
  return xdg_data_home(system_env());
}

Result<fs::path> user_cache_base_dir() {
  return xdg_cache_home(system_env());
}

}  // namespace kv::platform
