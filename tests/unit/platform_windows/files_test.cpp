// Whole-file reads and replacing writes through the Windows file API.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_text.h"
#include "platform/windows/win32.h"
#include "support/temp_dir.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

void write_plain(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<fs::path> names_in(const fs::path& folder) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

::testing::AssertionResult is_os_error(const std::string& text, int code) {
  if (text.ends_with(" (os error " + std::to_string(code) + ")")) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "not os error " << code << ": " << text;
}

std::string to_utf8_for_trace(const std::wstring& text) {
  return path_to_utf8(fs::path(text));
}

class WindowsFiles : public ::testing::Test {
 protected:
  kv::testing::TempDir temp_;
  const fs::path& dir() const { return temp_.path(); }
};

TEST_F(WindowsFiles, ReadGivesEveryByteOrTheSystemError) {
  const std::string bytes("a\0b\xff\r\nend", 9);
  write_plain(dir() / "f", bytes);
  EXPECT_EQ(read_file_bytes(dir() / "f"), bytes);  // no newline translation
  write_plain(dir() / "empty", "");
  EXPECT_EQ(read_file_bytes(dir() / "empty"), "");

  EXPECT_TRUE(is_os_error(read_file_bytes(dir() / "missing").error(), 2));
  EXPECT_TRUE(is_os_error(read_file_bytes(dir() / "no" / "f").error(), 3));
  EXPECT_FALSE(read_file_bytes(dir()));  // a folder
}

TEST_F(WindowsFiles, ReadWorksWhileAWriterHoldsTheFile) {
  // sing-box keeps its log open for writing while the client reads its end.
  std::ofstream writer(dir() / "log", std::ios::binary);
  writer << "line" << std::flush;
  EXPECT_EQ(read_file_bytes(dir() / "log"), "line");
}

TEST_F(WindowsFiles, CreateDirsMakesParentsAndAcceptsAnExistingFolder) {
  const fs::path nested = dir() / "a" / "b" / "c";
  ASSERT_TRUE(create_dirs(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(create_dirs(nested));

  write_plain(dir() / "file", "x");
  const auto blocked = create_dirs(dir() / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().empty());
}

// A share of this test's own: Wine serves "\\server\share" from the prefix's folder
// "dosdevices/unc/server/share". Nothing under real Windows (no prefix).
class WineShare {
 public:
  WineShare() {
    const std::optional<std::string> prefix = environment_value("WINEPREFIX");
    if (!prefix || prefix->empty()) return;
    server_ = L"kvshare" + std::to_wstring(::GetCurrentProcessId());
    // Wine's drive Z: is the Unix root.
    std::wstring unix_folder = L"Z:" + path_from_utf8(*prefix).native() + L"\\dosdevices\\unc";
    std::replace(unix_folder.begin(), unix_folder.end(), L'/', L'\\');
    folder_ = fs::path(unix_folder) / server_;
    std::error_code ec;
    fs::create_directories(folder_ / L"share", ec);
    if (ec) folder_.clear();
  }
  ~WineShare() {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  WineShare(const WineShare&) = delete;
  WineShare& operator=(const WineShare&) = delete;

  bool ready() const { return !folder_.empty(); }
  const std::wstring& server() const { return server_; }
  // Where "\\server\share\<relative>" lies seen through drive Z:.
  fs::path local(const std::wstring& relative) const { return folder_ / L"share" / relative; }

 private:
  std::wstring server_;
  fs::path folder_;
};

TEST_F(WindowsFiles, CreateDirsWalksFromTheRealRootOfEveryForm) {
  WineShare share;
  if (!share.ready()) GTEST_SKIP() << "needs a Wine prefix to serve a share of its own";
  const std::wstring unc = L"\\\\" + share.server() + L"\\share";
  // A roaming folder redirected to a share, in its plain and verbatim forms, and this machine's
  // own folders in the verbatim and device forms.
  const std::wstring local = dir().native();
  struct Case {
    std::wstring folder;
    fs::path seen_as;  // where it must appear
  };
  const Case cases[] = {
      {unc + L"\\Roaming\\com.karvessavpn.desktop",
       share.local(L"Roaming\\com.karvessavpn.desktop")},
      {L"\\\\?\\UNC\\" + share.server() + L"\\share\\v\\w", share.local(L"v\\w")},
      {L"\\\\?\\" + local + L"\\x\\y", dir() / "x" / "y"},
      {L"\\\\.\\" + local + L"\\d\\e", dir() / "d" / "e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_utf8_for_trace(c.folder));
    ASSERT_TRUE(create_dirs(c.folder));
    EXPECT_TRUE(fs::is_directory(c.seen_as));
    EXPECT_TRUE(create_dirs(c.folder));  // already there
  }
  // Saving into the redirected folder works, and nothing was made on the current drive.
  const fs::path settings = fs::path(cases[0].folder) / "vpn-settings.json";
  ASSERT_TRUE(replace_file(settings, "{}"));
  EXPECT_EQ(read_file_bytes(share.local(L"Roaming\\com.karvessavpn.desktop\\vpn-settings.json")),
            "{}");
  EXPECT_EQ(::GetFileAttributesW((L"\\" + share.server()).c_str()), INVALID_FILE_ATTRIBUTES);

  // A file in a folder's place on the share is the system's error.
  write_plain(share.local(L"file"), "x");
  const auto blocked = create_dirs(unc + L"\\file\\sub");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(is_os_error(blocked.error(), ERROR_ALREADY_EXISTS));
}

TEST_F(WindowsFiles, ReplaceWritesTheWholeContentAndLeavesNoTemporaryFile) {
  const fs::path target = dir() / "settings.json";
  ASSERT_TRUE(replace_file(target, "first, longer content"));
  EXPECT_EQ(read_file_bytes(target), "first, longer content");
  ASSERT_TRUE(replace_file(target, std::string("sec\0nd\n", 7), /*owner_only=*/true));
  EXPECT_EQ(read_file_bytes(target), std::string("sec\0nd\n", 7));
  EXPECT_EQ(names_in(dir()), std::vector<fs::path>{"settings.json"});
}

TEST_F(WindowsFiles, ReplaceKeepsNamesOutsideTheAnsiCodePage) {
  // "Профиль" in the name: every call must use the wide API.
  const fs::path folder = dir() / fs::path(L"\x041F\x0440\x043E\x0444\x0438\x043B\x044C");
  ASSERT_TRUE(create_dirs(folder));
  const fs::path target = folder / fs::path(L"\x0444\x0430\x0439\x043B.json");
  ASSERT_TRUE(replace_file(target, "{}"));
  EXPECT_EQ(read_file_bytes(target), "{}");
  EXPECT_EQ(names_in(folder), std::vector<fs::path>{target.filename()});
}

TEST_F(WindowsFiles, FailedReplaceLeavesNothingBehind) {
  const auto missing_folder = replace_file(dir() / "none" / "f", "x");
  ASSERT_FALSE(missing_folder);
  EXPECT_TRUE(is_os_error(missing_folder.error(), 3));

  // The rename onto a folder fails after the temporary file was written; it is removed again.
  fs::create_directory(dir() / "taken");
  write_plain(dir() / "taken" / "inside", "kept");
  const auto onto_folder = replace_file(dir() / "taken", "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_FALSE(onto_folder.error().empty());
  EXPECT_EQ(names_in(dir()), std::vector<fs::path>{"taken"});
  EXPECT_EQ(read_file_bytes(dir() / "taken" / "inside"), "kept");
}

// An open handle of the file as another program may hold it: read, write and delete access,
// sharing read and write but not delete (so the file cannot be renamed over meanwhile).
class Holder {
 public:
  explicit Holder(const fs::path& path)
      : handle_(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { release(); }
  bool holds() const { return handle_ != INVALID_HANDLE_VALUE; }
  void release() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

TEST_F(WindowsFiles, ReplaceWaitsForAHolderWithoutDeleteSharing) {
  const fs::path target = dir() / "vpn-settings.json";
  write_plain(target, "old");
  Holder holder(target);
  ASSERT_TRUE(holder.holds());
  // Let go once the write has begun (its temporary file is there), as a scanner would.
  std::atomic<bool> done = false;
  std::thread releaser([&] {
    for (int i = 0; i < 20'000 && !done; ++i) {
      if (names_in(dir()).size() > 1) {
        ::Sleep(100);  // into the first retries of the rename
        break;
      }
      ::Sleep(1);
    }
    holder.release();
  });
  const Status replaced = replace_file(target, "new");
  done = true;
  releaser.join();
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(read_file_bytes(target), "new");
  EXPECT_EQ(names_in(dir()), std::vector<fs::path>{"vpn-settings.json"});
}

TEST_F(WindowsFiles, AHolderThatNeverLetsGoFailsTheReplaceAndKeepsTheOldFile) {
  const fs::path target = dir() / "vpn-profile.json";
  write_plain(target, "old");
  Holder holder(target);
  ASSERT_TRUE(holder.holds());
  const Status replaced = replace_file(target, "new content");
  ASSERT_FALSE(replaced);
  EXPECT_FALSE(replaced.error().empty());
  holder.release();
  EXPECT_EQ(read_file_bytes(target), "old");
  EXPECT_EQ(names_in(dir()), std::vector<fs::path>{"vpn-profile.json"});
}

TEST_F(WindowsFiles, ReadSharesDeleteWithAWriterThatHoldsDeleteAccess) {
  // A writer with delete access, as sing-box's log may be held: a reader that does not share
  // delete is refused.
  const fs::path log = dir() / "sing-box.log";
  write_plain(log, "tail");
  const HANDLE writer = ::CreateFileW(log.c_str(), GENERIC_WRITE | DELETE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(read_file_bytes(log), "tail");
  ::CloseHandle(writer);
}

}  // namespace
}  // namespace kv::platform
