// Which program files this program, perhaps running as root, opens for running: the file and the
// whole way to it must be out of other users' reach, and what was checked is what starts.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform_test_support.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using test_support::kNobody;
using test_support::TempDir;

void make_folder(const fs::path& path, mode_t mode) {
  fs::create_directory(path);
  ::chmod(path.c_str(), mode);
}

void make_program(const fs::path& path, mode_t mode, const std::string& text = "#!/bin/sh\n") {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

void give_to_nobody(const fs::path& path) {
  ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
}

struct TrustCase {
  std::string path;  // under the test's folder
  bool opens;
};

TEST(ProgramTrust, OnlyAProgramNobodyElseCouldHavePutOrChangedIsOpened) {
  TempDir temp;
  const fs::path at = temp.path();
  make_folder(at / "good", 0755);
  make_program(at / "good" / "program", 0755);
  make_program(at / "good" / "private", 0700);
  make_program(at / "good" / "group-writable", 0775);
  make_program(at / "good" / "other-writable", 0757);
  fs::create_symlink("program", at / "good" / "link");
  fs::create_symlink("/bin/sh", at / "good" / "shell-link");
  fs::create_symlink("../open/program", at / "good" / "link-into-open");
  fs::create_symlink("loop", at / "good" / "loop");
  fs::create_symlink("good", at / "folder-link");
  make_folder(at / "open", 0775);
  make_program(at / "open" / "program", 0755);
  make_folder(at / "open" / "inner", 0755);
  make_program(at / "open" / "inner" / "program", 0755);
  // Run as "sing-box version" from this folder, the shell would run the planted script.
  make_folder(at / "world", 0777);
  make_program(at / "world" / "program", 0755);
  fs::create_symlink("/bin/sh", at / "world" / "sing-box");
  make_program(at / "world" / "version", 0755, "touch planted-ran\n");
  make_folder(at / "sticky", 01777);
  make_program(at / "sticky" / "program", 0755);
  fs::create_hard_link(at / "good" / "program", at / "sticky" / "second-name");

  std::vector<TrustCase> cases = {
      {"good/program", true},
      {"good/private", true},
      {"good/group-writable", false},
      {"good/other-writable", false},
      {"good/link", true},        // judged as its target
      {"good/shell-link", true},  // the system's shell, linked from a folder of ours
      {"good/link-into-open", false},
      {"good/loop", false},
      {"folder-link/program", true},
      {"open/program", false},
      {"open/inner/program", false},  // a folder further up is open
      {"world/program", false},
      {"world/sing-box", false},
      {"sticky/program", true},
      {"sticky/second-name", false},  // anyone could have made that name
      {"good", false},
      {"good/missing", false},
      {"good/program/more", false},
  };
  if (::geteuid() == 0) {
    // Only root can give files away.
    make_program(at / "good" / "nobodys", 0755);
    give_to_nobody(at / "good" / "nobodys");
    fs::create_symlink("/bin/sh", at / "sticky" / "nobodys-link");
    give_to_nobody(at / "sticky" / "nobodys-link");
    make_folder(at / "nobodys-sticky", 01777);
    give_to_nobody(at / "nobodys-sticky");
    make_program(at / "nobodys-sticky" / "program", 0755);
    cases.push_back({"good/nobodys", false});
    cases.push_back({"sticky/nobodys-link", false});
    cases.push_back({"nobodys-sticky/program", false});
  }
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.path);
    const auto opened = open_trusted_program_file(at / c.path);
    EXPECT_EQ(opened.has_value(), c.opens) << (opened ? "opened" : opened.error());
  }

  // What is opened is the target itself.
  const auto linked = open_trusted_program_file(at / "good" / "link");
  ASSERT_TRUE(linked) << linked.error();
  struct stat opened {};
  struct stat target {};
  ASSERT_EQ(::fstat(linked->native(), &opened), 0);
  ASSERT_EQ(::stat((at / "good" / "program").c_str(), &target), 0);
  EXPECT_EQ(opened.st_ino, target.st_ino);
}

// Another user exchanging two files in a folder, over and over, until it is killed; counts the
// exchanges in memory shared with this process.
class Exchanger {
 public:
  Exchanger(const fs::path& first, const fs::path& second)
      : first_(first.string()), second_(second.string()) {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    count_ = new (shared) std::atomic<long>(0);
    if (::pipe2(ready_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) exchange_forever();
    ::close(ready_[1]);
    ready_[1] = -1;
  }
  Exchanger(const Exchanger&) = delete;
  Exchanger& operator=(const Exchanger&) = delete;
  ~Exchanger() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    for (const int fd : ready_) {
      if (fd >= 0) ::close(fd);
    }
    if (count_ != nullptr) ::munmap(count_, sizeof(std::atomic<long>));
  }

  // True once the other user has exchanged the files; waits a minute at most.
  bool started() {
    if (pid_ <= 0) return false;
    pollfd ready{ready_[0], POLLIN, 0};
    if (::poll(&ready, 1, 60'000) != 1) return false;
    char exchanged = 0;
    return ::read(ready_[0], &exchanged, 1) == 1 && exchanged == 1;
  }
  long exchanges() const { return count_->load(); }

 private:
  // In the forked child: system calls only.
  [[noreturn]] void exchange_forever() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    char exchanged = 1;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      exchanged = 0;
    }
    for (long n = 0; exchanged == 1; ++n) {
      if (::renameat2(AT_FDCWD, first_.c_str(), AT_FDCWD, second_.c_str(), RENAME_EXCHANGE) != 0) {
        exchanged = 0;
        break;
      }
      count_->fetch_add(1);
      if (n == 0 && ::write(ready_[1], &exchanged, 1) != 1) break;
    }
    if (::write(ready_[1], &exchanged, 1) != 1) ::_exit(3);
    ::_exit(2);
  }

  std::string first_;
  std::string second_;
  std::atomic<long>* count_ = nullptr;
  int ready_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Another user exchanges (renameat2 RENAME_EXCHANGE) a program of root's with a script of their
// own, over and over, in a folder they may write to, while this program checks and starts it.
// The check refuses that folder every time, and a program opened before the exchanges is what
// starts every time, whatever its name holds then: the script never runs.
TEST(ProgramTrust, AProgramExchangedWhileItStartsIsNeverAnotherUsersScript) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: another user exchanges the files";
  TempDir temp;
  ::chmod(temp.path().c_str(), 0755);  // the other user may pass, only root may write
  const fs::path shared = temp.path() / "shared";
  make_folder(shared, 0777);
  const fs::path program = shared / "sing-box";
  const fs::path planted = shared / "planted";
  const fs::path marker = temp.path() / "planted-ran";
  fs::copy_file("/bin/true", program);
  ::chmod(program.c_str(), 0755);
  make_program(planted, 0755, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  give_to_nobody(planted);
  auto opened = open_program_file(program);
  ASSERT_TRUE(opened) << opened.error();

  Exchanger other_user(program, planted);
  ASSERT_TRUE(other_user.started());
  constexpr int kStarts = 200;
  for (int i = 0; i < kStarts; ++i) {
    EXPECT_FALSE(open_trusted_program_file(program));
    auto copy = opened->duplicate();
    ASSERT_TRUE(copy) << copy.error();
    Command command;
    command.program = program;
    command.program_file = std::move(*copy);
    auto finished = run_to_completion(std::move(command));
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->exit_code, 0);
  }
  RecordProperty("exchanges", std::to_string(other_user.exchanges()));
  EXPECT_FALSE(fs::exists(marker)) << "the other user's script ran";
}

}  // namespace
}  // namespace kv::platform
