#include "platform/windows/registry_autostart.h"

#include <optional>

#include "platform/process.h"
#include "platform/system_error.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSwitchedOffStampSize = 8;

class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

LSTATUS open_user_key(const std::wstring& path, REGSAM access, RegistryKey& key) {
  return ::RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, access, key.out());
}

std::string registry_error(LSTATUS status) {
  return system_error_text(static_cast<int>(status));
}

struct RegistryValue {
  DWORD type = REG_NONE;
  std::string bytes;
};

// The value's type and bytes; nothing when it is missing or cannot be read.
std::optional<RegistryValue> read_value(HKEY key, const std::wstring& name) {
  RegistryValue value;
  DWORD size = 0;
  LSTATUS status = ::RegQueryValueExW(key, name.c_str(), nullptr, &value.type, nullptr, &size);
  // The value may grow between the two calls; ask again with the new size.
  for (int attempt = 0; status == ERROR_SUCCESS && attempt < 4; ++attempt) {
    value.bytes.resize(size);
    DWORD got = size;
    status = ::RegQueryValueExW(key, name.c_str(), nullptr, &value.type,
                                reinterpret_cast<BYTE*>(value.bytes.data()), &got);
    if (status == ERROR_SUCCESS) {
      value.bytes.resize(got);
      return value;
    }
    if (status == ERROR_MORE_DATA) {
      size = got;
      status = ERROR_SUCCESS;
    }
  }
  return std::nullopt;
}

bool is_text_type(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Whether the StartupApproved value leaves the entry switched on.
bool approval_allows(const std::optional<RegistryValue>& approval) {
  if (!approval || approval->bytes.size() < kSwitchedOffStampSize) return true;
  const std::string_view stamp =
      std::string_view(approval->bytes).substr(approval->bytes.size() - kSwitchedOffStampSize);
  return stamp.find_first_not_of('\0') == std::string_view::npos;
}

}  // namespace

AutostartKeys system_autostart_keys() {
  return {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
          L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run"};
}

std::wstring run_command(const fs::path& executable, const std::vector<std::string>& launch_args) {
  std::wstring command = L"\"" + executable.native() + L"\"";
  for (const std::string& argument : launch_args) command += L" " + to_wide(argument);
  return command;
}

RegistryAutostart::RegistryAutostart(AutostartKeys keys, Result<fs::path> executable,
                                     std::string entry_name, std::vector<std::string> launch_args)
    : keys_(std::move(keys)),
      executable_(std::move(executable)),
      value_name_(to_wide(entry_name)),
      launch_args_(std::move(launch_args)) {}

Result<bool> RegistryAutostart::is_enabled() {
  RegistryKey run;
  if (const LSTATUS status = open_user_key(keys_.run, KEY_QUERY_VALUE, run);
      status != ERROR_SUCCESS) {
    return fail(registry_error(status));
  }
  const auto command = read_value(run.get(), value_name_);
  if (!command || !is_text_type(command->type)) return false;

  RegistryKey approved;
  if (open_user_key(keys_.startup_approved, KEY_QUERY_VALUE, approved) != ERROR_SUCCESS) {
    return true;
  }
  return approval_allows(read_value(approved.get(), value_name_));
}

Status RegistryAutostart::enable() {
  if (!executable_) return fail(executable_.error());
  RegistryKey run;
  if (const LSTATUS status = open_user_key(keys_.run, KEY_SET_VALUE, run);
      status != ERROR_SUCCESS) {
    return fail(registry_error(status));
  }
  const std::wstring command = run_command(*executable_, launch_args_);
  // REG_SZ data is counted in bytes and includes the terminating NUL.
  const auto command_size = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
  if (const LSTATUS status =
          ::RegSetValueExW(run.get(), value_name_.c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(command.c_str()), command_size);
      status != ERROR_SUCCESS) {
    return fail(registry_error(status));
  }

  RegistryKey approved;
  if (open_user_key(keys_.startup_approved, KEY_SET_VALUE, approved) != ERROR_SUCCESS) return {};
  if (const LSTATUS status = ::RegSetValueExW(approved.get(), value_name_.c_str(), 0, REG_BINARY,
                                              kStartupApprovedOn.data(),
                                              static_cast<DWORD>(kStartupApprovedOn.size()));
      status != ERROR_SUCCESS) {
    return fail(registry_error(status));
  }
  return {};
}

Status RegistryAutostart::disable() {
  RegistryKey run;
  if (const LSTATUS status = open_user_key(keys_.run, KEY_SET_VALUE, run);
      status != ERROR_SUCCESS) {
    return fail(registry_error(status));
  }
  if (const LSTATUS status = ::RegDeleteValueW(run.get(), value_name_.c_str());
      status != ERROR_SUCCESS) {
    return fail(registry_error(status));
  }
  return {};
}

std::unique_ptr<Autostart> make_system_autostart(std::string entry_name,
                                                 std::vector<std::string> launch_args) {
  return std::make_unique<RegistryAutostart>(system_autostart_keys(), current_executable_path(),
                                             std::move(entry_name), std::move(launch_args));
}

}  // namespace kv::platform
