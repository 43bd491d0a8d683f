// Which access lists let someone other than the administrators change a sing-box candidate.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/windows/win32.h"
#include "platform/windows/windows_process.h"

// sddl.h needs <windows.h> first.
#include <sddl.h>

namespace kv::platform {
namespace {

struct Entry {
  const wchar_t* sid;  // in string form
  ACCESS_MASK rights;
  BYTE flags;
};

// An access list of "allow" entries; the storage outlives the returned pointer's use.
ACL* make_acl(const std::vector<Entry>& entries, std::vector<std::uint64_t>& storage) {
  storage.assign(1024, 0);
  auto* acl = reinterpret_cast<ACL*>(storage.data());
  EXPECT_TRUE(::InitializeAcl(acl, static_cast<DWORD>(storage.size() * 8), ACL_REVISION));
  for (const Entry& entry : entries) {
    PSID sid = nullptr;
    EXPECT_TRUE(::ConvertStringSidToSidW(entry.sid, &sid)) << entry.sid;
    EXPECT_TRUE(::AddAccessAllowedAceEx(acl, ACL_REVISION, entry.flags, entry.rights, sid));
    ::LocalFree(sid);
  }
  return acl;
}

constexpr const wchar_t* kAdministrators = L"S-1-5-32-544";
constexpr const wchar_t* kSystem = L"S-1-5-18";
constexpr const wchar_t* kTrustedInstaller =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr const wchar_t* kUsers = L"S-1-5-32-545";
constexpr const wchar_t* kAuthenticatedUsers = L"S-1-5-11";
constexpr const wchar_t* kEveryone = L"S-1-1-0";
constexpr const wchar_t* kSomeUser = L"S-1-5-21-1-2-3-1001";
constexpr ACCESS_MASK kReadExecute = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;

TEST(ProgramTrust, OnlyAdministratorsSystemAndTrustedInstallerMayWrite) {
  const std::vector<Entry> program_files = {{kTrustedInstaller, FILE_ALL_ACCESS, 0},
                                            {kSystem, FILE_ALL_ACCESS, 0},
                                            {kAdministrators, FILE_ALL_ACCESS, 0},
                                            {kUsers, kReadExecute, 0}};
  struct Case {
    const char* name;
    Entry extra;
    bool open;
  };
  const Case cases[] = {
      {"users may read and run", {kUsers, kReadExecute, 0}, false},
      {"users may add files", {kUsers, FILE_WRITE_DATA, 0}, true},
      {"authenticated users may modify", {kAuthenticatedUsers, GENERIC_WRITE, 0}, true},
      {"everyone may change the access list", {kEveryone, WRITE_DAC, 0}, true},
      {"a user's own folder", {kSomeUser, FILE_ALL_ACCESS, 0}, true},
      {"handed down only",
       {kAuthenticatedUsers, GENERIC_ALL, INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE},
       false},
  };
  std::vector<std::uint64_t> storage;
  EXPECT_FALSE(acl_lets_others_write(make_acl(program_files, storage)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Entry> entries = program_files;
    entries.push_back(c.extra);
    EXPECT_EQ(acl_lets_others_write(make_acl(entries, storage)), c.open);
  }
  EXPECT_TRUE(acl_lets_others_write(nullptr)) << "no access list grants everyone everything";
  EXPECT_FALSE(acl_lets_others_write(make_acl({}, storage)));
}

}  // namespace
}  // namespace kv::platform
