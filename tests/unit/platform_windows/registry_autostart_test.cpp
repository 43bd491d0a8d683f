// The sign-in entry in the registry, always under a key of the test's own
// (HKCU\Software\KarvessaVpnTest\...), never the user's real Run key.
#include "platform/windows/registry_autostart.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/windows/win32.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

const fs::path kExecutable = L"C:\\Program Files\\Karvessa VPN\\karvessa-vpn.exe";
const std::wstring kName = L"Karvessa VPN";

struct Value {
  DWORD type = REG_NONE;
  std::string bytes;
  bool operator==(const Value&) const = default;
};

std::string wide_bytes(const std::wstring& text) {  // with the terminating NUL, as REG_SZ holds
  return std::string(reinterpret_cast<const char*>(text.c_str()),
                     (text.size() + 1) * sizeof(wchar_t));
}

Value binary(std::vector<unsigned char> bytes) {
  return {REG_BINARY, std::string(bytes.begin(), bytes.end())};
}

// A fresh key with Run and StartupApproved\Run below it, deleted with everything in it at the end.
class TestKeys {
 public:
  TestKeys() {
    static int counter = 0;
    base_ = L"Software\\KarvessaVpnTest\\" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(++counter);
    keys_ = {base_ + L"\\Run", base_ + L"\\StartupApproved\\Run"};
  }
  TestKeys(const TestKeys&) = delete;
  TestKeys& operator=(const TestKeys&) = delete;
  ~TestKeys() { ::RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str()); }

  const AutostartKeys& keys() const { return keys_; }

  void create(const std::wstring& path) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ::RegCloseKey(key);
  }

  void set(const std::wstring& path, const Value& value) {
    create(path);
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, path.c_str(), kName.c_str(), value.type,
                                value.bytes.data(), static_cast<DWORD>(value.bytes.size())),
              ERROR_SUCCESS);
  }

  std::optional<Value> get(const std::wstring& path) const {
    Value value;
    DWORD size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, path.c_str(), kName.c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                       &value.type, nullptr, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    value.bytes.resize(size);
    if (::RegGetValueW(HKEY_CURRENT_USER, path.c_str(), kName.c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                       &value.type, value.bytes.data(), &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    value.bytes.resize(size);
    return value;
  }

  bool exists(const std::wstring& path) const {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return false;
    }
    ::RegCloseKey(key);
    return true;
  }

 private:
  std::wstring base_;
  AutostartKeys keys_;
};

class RegistryAutostartTest : public ::testing::Test {
 protected:
  TestKeys test_;
  const AutostartKeys& keys_ = test_.keys();

  RegistryAutostart entry(Result<fs::path> executable = kExecutable) {
    return RegistryAutostart(keys_, std::move(executable), "Karvessa VPN", {"--minimized"});
  }
};

TEST_F(RegistryAutostartTest, EnableWritesTheQuotedCommandAndSwitchesItOn) {
  test_.create(keys_.run);
  // The user had switched it off in the startup manager; enabling switches it on again.
  test_.set(keys_.startup_approved, binary({3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  auto autostart = entry();
  EXPECT_EQ(autostart.is_enabled(), false);

  ASSERT_TRUE(autostart.enable());
  const std::wstring command = L"\"C:\\Program Files\\Karvessa VPN\\karvessa-vpn.exe\" --minimized";
  EXPECT_EQ(test_.get(keys_.run), (Value{REG_SZ, wide_bytes(command)}));
  EXPECT_EQ(test_.get(keys_.startup_approved), binary({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(autostart.is_enabled(), true);

  EXPECT_EQ(run_command(kExecutable, {}), L"\"C:\\Program Files\\Karvessa VPN\\karvessa-vpn.exe\"");
  EXPECT_EQ(run_command(kExecutable, {"--minimized", "--x"}),
            L"\"C:\\Program Files\\Karvessa VPN\\karvessa-vpn.exe\" --minimized --x");
}

TEST_F(RegistryAutostartTest, WithoutAStartupApprovedKeyOnlyRunIsWritten) {
  test_.create(keys_.run);
  auto autostart = entry();
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(test_.get(keys_.run));
  EXPECT_FALSE(test_.exists(keys_.startup_approved));
  EXPECT_EQ(autostart.is_enabled(), true);
}

struct EnabledCase {
  const char* name;
  std::optional<Value> run;
  std::optional<Value> approved;  // nothing: the key exists without the value
  bool enabled;
  friend void PrintTo(const EnabledCase& c, std::ostream* os) { *os << c.name; }
};

class RegistryAutostartEnabled : public RegistryAutostartTest,
                                 public ::testing::WithParamInterface<EnabledCase> {};

TEST_P(RegistryAutostartEnabled, ReadsRunAndTheStartupManagersSwitch) {
  const EnabledCase& c = GetParam();
  test_.create(keys_.run);
  test_.create(keys_.startup_approved);
  if (c.run) test_.set(keys_.run, *c.run);
  if (c.approved) test_.set(keys_.startup_approved, *c.approved);
  EXPECT_EQ(entry().is_enabled(), c.enabled);
}

const Value kCommand{REG_SZ, wide_bytes(L"\"C:\\k.exe\" --minimized")};

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryAutostartEnabled,
    ::testing::Values(
        EnabledCase{"NoRunValue", std::nullopt, binary({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                    false},
        EnabledCase{"RunWithoutApproval", kCommand, std::nullopt, true},
        EnabledCase{"ExpandableText", Value{REG_EXPAND_SZ, kCommand.bytes}, std::nullopt, true},
        EnabledCase{"MultiText", Value{REG_MULTI_SZ, kCommand.bytes + std::string(2, '\0')},
                    std::nullopt, true},
        EnabledCase{"NumberIsNoCommand", Value{REG_DWORD, std::string(4, '\1')}, std::nullopt,
                    false},
        EnabledCase{"BytesAreNoCommand", binary({'"', 0, 'C', 0, 0, 0}), std::nullopt, false},
        EnabledCase{"SwitchedOn", kCommand, binary({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), true},
        EnabledCase{"SwitchedOffWithATime", kCommand,
                    binary({3, 0, 0, 0, 0x10, 0x9C, 0x2B, 0x61, 0xA5, 0x2E, 0xDB, 0x01}), false},
        EnabledCase{"SwitchedOffWithoutATime", kCommand,
                    binary({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), true},
        EnabledCase{"ShorterThanATime", kCommand, binary({3, 0, 0, 0, 9, 9, 9}), true},
        EnabledCase{"ExactlyATime", kCommand, binary({0, 0, 0, 0, 0, 0, 0, 1}), false},
        EnabledCase{"OnlyTheLastEightBytesCount", kCommand, binary({7, 0, 0, 0, 0, 0, 0, 0, 0}),
                    true}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(RegistryAutostartTest, DisableDeletesOnlyTheRunValueAndFailsWhenItIsMissing) {
  test_.create(keys_.run);
  test_.create(keys_.startup_approved);
  auto autostart = entry();
  ASSERT_TRUE(autostart.enable());
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(test_.get(keys_.run));
  EXPECT_TRUE(test_.get(keys_.startup_approved));  // left to the startup manager
  EXPECT_EQ(autostart.is_enabled(), false);

  const auto again = autostart.disable();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().ends_with(" (os error 2)")) << again.error();
}

TEST_F(RegistryAutostartTest, AMissingRunKeyIsAnError) {
  auto autostart = entry();
  for (const std::string& error :
       {autostart.is_enabled().error(), autostart.enable().error(), autostart.disable().error()}) {
    EXPECT_TRUE(error.ends_with(" (os error 2)")) << error;
  }
  EXPECT_FALSE(test_.exists(keys_.run));
}

TEST_F(RegistryAutostartTest, EnableWithoutAKnownExecutableWritesNothing) {
  test_.create(keys_.run);
  auto autostart = entry(fail("unknown path"));
  EXPECT_EQ(autostart.enable().error(), "unknown path");
  EXPECT_FALSE(test_.get(keys_.run));
}

}  // namespace
}  // namespace kv::platform
