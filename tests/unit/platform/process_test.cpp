#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/linux/elevation.h"
#include "platform_test_support.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

Command shell(std::string script) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  return command;
}

// Polls until the child ends; nothing when it still runs after `limit`.
std::optional<ExitCode> wait_for_exit(Child& child,
                                      std::chrono::steady_clock::duration limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto polled = child.poll();
    if (!polled) {
      ADD_FAILURE() << polled.error();
      return std::nullopt;
    }
    if (*polled) return *polled;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// One poll; an error is a test failure and reads as "still running".
std::optional<ExitCode> poll_once(Child& child) {
  const auto polled = child.poll();
  if (!polled) {
    ADD_FAILURE() << polled.error();
    return std::nullopt;
  }
  return *polled;
}

bool descriptor_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// --- FileHandle and output files -------------------------------------------------------------

TEST(FileHandleTest, OwnsItsDescriptorThroughMoves) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    FileHandle first(fd);
    FileHandle second(std::move(first));
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(second.native(), fd);

    FileHandle third;
    third = std::move(second);
    EXPECT_EQ(third.native(), fd);
    EXPECT_TRUE(descriptor_open(fd));
  }
  EXPECT_FALSE(descriptor_open(fd));

  // Assigning over a handle closes the descriptor it held.
  const int replaced = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(replaced, 0);
  FileHandle handle(replaced);
  handle = FileHandle();
  EXPECT_FALSE(descriptor_open(replaced));
}

TEST(FileHandleTest, DuplicateIsASeparateCloseOnExecDescriptor) {
  TempDir temp;
  auto original = open_output_file(temp.path() / "out.log");
  ASSERT_TRUE(original) << original.error();
  auto copy = original->duplicate();
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_NE(copy->native(), original->native());
  EXPECT_EQ(::fcntl(copy->native(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  *original = FileHandle();
  ASSERT_EQ(::write(copy->native(), "x", 1), 1);  // still open after the original closed

  const auto invalid = FileHandle().duplicate();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Bad file descriptor (os error 9)");
}

TEST(FileHandleTest, OpenOutputFileTruncatesAndReportsErrors) {
  TempDir temp;
  const fs::path path = temp.path() / "sing-box.log";
  std::ofstream(path) << "an older and much longer log";

  auto file = open_output_file(path);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(::fcntl(file->native(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(::write(file->native(), "new", 3), 3);
  *file = FileHandle();
  EXPECT_EQ(read_file_bytes(path).value_or("?"), "new");

  // The log is the owner's alone, also when it existed with a looser mode.
  ::chmod(path.c_str(), 0666);
  ASSERT_TRUE(open_output_file(path));
  EXPECT_EQ(test_support::file_mode(path), 0600u);

  const auto missing_folder = open_output_file(temp.path() / "missing" / "x.log");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(), "No such file or directory (os error 2)");
}

// --- Starting, polling and ending children ---------------------------------------------------

struct ExitCase {
  const char* script;
  ExitCode expected;
};

class ProcessExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ProcessExitTest, PollReportsTheExitCodeAndKeepsIt) {
  auto child = start_process(shell(GetParam().script));
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(wait_for_exit(**child), GetParam().expected);
  // The process is reaped by now; the code is remembered rather than asked for again.
  EXPECT_EQ(poll_once(**child), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(ProcessExitCodes, ProcessExitTest,
                         ::testing::Values(ExitCase{"exit 0", 0}, ExitCase{"exit 3", 3},
                                           ExitCase{"exit 255", 255},
                                           ExitCase{"kill -9 $$", 137},     // 128 + SIGKILL
                                           ExitCase{"kill -15 $$", 143}));  // 128 + SIGTERM

TEST(ProcessTest, PollIsEmptyWhileRunningAndTerminateEndsTheChild) {
  Command command;
  command.program = "/bin/sleep";
  command.args = {"30"};
  auto child = start_process(std::move(command));
  ASSERT_TRUE(child) << child.error();
  // The id is the process id of the program that runs. The kernel renames the process a moment
  // after the start has been confirmed (the close-on-exec descriptors close first), so the name
  // is waited for.
  const fs::path comm = "/proc/" + std::to_string((*child)->id()) + "/comm";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (read_file_bytes(comm).value_or("") != "sleep\n" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(read_file_bytes(comm).value_or(""), "sleep\n");
  EXPECT_EQ(poll_once(**child), std::nullopt);

  // 143 (SIGTERM), not the 0 of a sleep that ran to its end.
  (*child)->terminate_and_wait();
  EXPECT_EQ(poll_once(**child), 143);
  (*child)->terminate_and_wait();  // a second call has nothing left to do
  EXPECT_EQ(poll_once(**child), 143);
}

// A child that does not end on SIGTERM is killed once the grace period is over.
TEST(ProcessTest, TerminateKillsAChildThatIgnoresTheRequest) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is missing";
  TempDir temp;
  const fs::path ready = temp.path() / "ready";
  Command command;
  command.program = "/usr/bin/python3";
  command.args = {"-c",
                  "import signal, sys, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); "
                  "open(sys.argv[1], 'w').close(); time.sleep(120)",
                  ready.string()};
  auto child = start_process(std::move(command));
  ASSERT_TRUE(child) << child.error();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(fs::exists(ready));
  (*child)->terminate_and_wait();
  EXPECT_EQ(poll_once(**child), 137);
}

// A child that ended on its own keeps its exit code through terminate_and_wait, whether or not
// it was reaped by a poll before.
TEST(ProcessTest, TerminateAfterTheChildEndedKeepsItsExitCode) {
  for (const bool polled_first : {true, false}) {
    SCOPED_TRACE(polled_first ? "reaped by poll" : "ended, not reaped");
    auto child = start_process(shell("exit 5"));
    ASSERT_TRUE(child) << child.error();
    if (polled_first) {
      ASSERT_EQ(wait_for_exit(**child), 5);
    } else {
      siginfo_t info{};
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>((*child)->id()), &info, WEXITED | WNOWAIT), 0);
    }
    (*child)->terminate_and_wait();
    EXPECT_EQ(poll_once(**child), 5);
  }
}

TEST(ProcessTest, PollGivesTheSystemErrorWhenTheChildWasReapedElsewhere) {
  auto child = start_process(shell("exit 0"));
  ASSERT_TRUE(child) << child.error();
  const auto pid = static_cast<pid_t>((*child)->id());
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);

  const auto polled = (*child)->poll();
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error(), "No child processes (os error 10)");
  (*child)->terminate_and_wait();  // must neither signal nor wait for a number no longer ours
}

// Dropping a Child leaves the process running; once it ends it is reaped, so no zombie stays.
TEST(ProcessTest, DroppedChildKeepsRunningAndIsReapedAfterItEnds) {
  TempDir temp;
  const fs::path marker = temp.path() / "finished";
  auto child = start_process(shell("sleep 0.3; echo done > '" + marker.string() + "'"));
  ASSERT_TRUE(child) << child.error();
  const fs::path proc_entry = "/proc/" + std::to_string((*child)->id());
  child->reset();

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (fs::exists(proc_entry) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(fs::exists(proc_entry)) << "the ended child was not reaped";
  EXPECT_EQ(read_file_bytes(marker).value_or(""), "done\n");
}

struct StartErrorCase {
  const char* name;
  fs::path program;  // relative to the test's folder unless absolute
  fs::path working_dir;
  std::string expected;
};

TEST(ProcessTest, StartErrorsAreTheSystemText) {
  TempDir temp;
  std::ofstream(temp.path() / "not-executable") << "#!/bin/sh\nexit 0\n";
  ::chmod((temp.path() / "not-executable").c_str(), 0644);
  const std::vector<StartErrorCase> cases = {
      {"missing program", "missing-program", "", "No such file or directory (os error 2)"},
      {"empty program", "", "", "No such file or directory (os error 2)"},
      {"a folder", "/tmp", "", "Permission denied (os error 13)"},
      {"not executable", "not-executable", "", "Permission denied (os error 13)"},
      {"missing working folder", "/bin/sh", "missing-folder",
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command command;
    command.program =
        c.program.empty() || c.program.is_absolute() ? c.program : temp.path() / c.program;
    command.args = {"-c", "exit 0"};
    if (!c.working_dir.empty()) command.working_dir = temp.path() / c.working_dir;

    const auto child = start_process(std::move(command));
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), c.expected);
  }
}

TEST(ProcessTest, CaptureIsRefusedByStartProcess) {
  Command command = shell("exit 0");
  command.output = ChildOutput::capture;
  EXPECT_FALSE(start_process(std::move(command)));
}

// --- What the child starts with ------------------------------------------------------------

TEST(ProcessTest, WorkingFolderIsHonoured) {
  TempDir temp;
  Command command = shell("pwd -P");
  command.working_dir = temp.path();
  const auto finished = run_to_completion(std::move(command));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->stdout_bytes, fs::canonical(temp.path()).string() + "\n");
}

TEST(ProcessTest, StandardInputIsTheNullDevice) {
  const auto finished = run_to_completion(shell("cat; readlink /proc/self/fd/0"));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->stdout_bytes, "/dev/null\n");
  EXPECT_EQ(finished->exit_code, 0);
}

TEST(ProcessTest, EnvironmentIsInherited) {
  test_support::ScopedEnv variable("KV_PROCESS_TEST_VALUE", "inherited value");
  const auto finished = run_to_completion(shell("printf %s \"$KV_PROCESS_TEST_VALUE\""));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->stdout_bytes, "inherited value");
}

// The child sees 0, 1 and 2 and the one folder `ls` opens to list them: none of this program's
// descriptors, including one opened without close-on-exec by some library.
TEST(ProcessTest, DescriptorsDoNotLeakIntoTheChild) {
  const int plain = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(plain, 0);
  const int leaky = ::fcntl(plain, F_DUPFD, 100);
  ::close(plain);
  ASSERT_GE(leaky, 100);

  TempDir temp;
  const fs::path log = temp.path() / "fds.log";
  const auto list_of = [](const std::string& text) {
    std::set<std::string> fds;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) fds.insert(line);
    return fds;
  };
  const auto check = [&](const std::set<std::string>& fds) {
    EXPECT_TRUE(fds.contains("0") && fds.contains("1") && fds.contains("2"));
    EXPECT_FALSE(fds.contains(std::to_string(leaky)));
    EXPECT_LE(fds.size(), 4u) << ::testing::PrintToString(fds);
  };

  const auto captured = run_to_completion(shell("ls /proc/self/fd"));
  ASSERT_TRUE(captured) << captured.error();
  check(list_of(captured->stdout_bytes));

  Command to_files = shell("ls /proc/self/fd");
  to_files.output = ChildOutput::files;
  auto out = open_output_file(log);
  ASSERT_TRUE(out) << out.error();
  auto err = out->duplicate();
  ASSERT_TRUE(err) << err.error();
  to_files.stdout_file = std::move(*out);
  to_files.stderr_file = std::move(*err);
  auto child = start_process(std::move(to_files));
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(wait_for_exit(**child), 0);
  check(list_of(read_file_bytes(log).value_or("")));

  ::close(leaky);
}

// --- Output -----------------------------------------------------------------------------------

TEST(ProcessTest, RunToCompletionCapturesBothStreamsSeparately) {
  const auto finished = run_to_completion(shell("echo out; echo err >&2; echo more; exit 4"));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->stdout_bytes, "out\nmore\n");
  EXPECT_EQ(finished->stderr_bytes, "err\n");
  EXPECT_EQ(finished->exit_code, 4);
}

// Standard error is filled first: reading standard output to its end before the other would
// leave the child blocked on a full pipe.
TEST(ProcessTest, RunToCompletionReadsLargeOutputOnBothStreams) {
  const auto finished = run_to_completion(
      shell("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o"));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->exit_code, 0);
  EXPECT_EQ(finished->stdout_bytes, std::string(2000000, 'o'));
  EXPECT_EQ(finished->stderr_bytes, std::string(3000000, 'e'));
}

TEST(ProcessTest, RunToCompletionKeepsBytesUnchanged) {
  const auto finished =
      run_to_completion(shell("printf 'a\\000\\377\\376\\r\\n\\200'; printf '\\303\\050' >&2"));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->stdout_bytes, std::string("a\0\xff\xfe\r\n\x80", 7));
  EXPECT_EQ(finished->stderr_bytes, "\xc3\x28");
}

TEST(ProcessTest, RunToCompletionReportsSignalsAndStartErrors) {
  const auto killed = run_to_completion(shell("echo before; kill -9 $$"));
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(killed->exit_code, 137);
  EXPECT_EQ(killed->stdout_bytes, "before\n");

  Command missing;
  missing.program = "/no/such/program";
  const auto failed = run_to_completion(std::move(missing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

// One file for both streams (a handle and its duplicate) holds the lines in the order written.
TEST(ProcessTest, OutputFilesReceiveBothStreamsInOrder) {
  TempDir temp;
  const fs::path log = temp.path() / "child.log";
  auto out = open_output_file(log);
  ASSERT_TRUE(out) << out.error();
  auto err = out->duplicate();
  ASSERT_TRUE(err) << err.error();

  Command command = shell("echo a; echo b >&2; echo c");
  command.output = ChildOutput::files;
  command.stdout_file = std::move(*out);
  command.stderr_file = std::move(*err);
  auto child = start_process(std::move(command));
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(wait_for_exit(**child), 0);
  EXPECT_EQ(read_file_bytes(log).value_or(""), "a\nb\nc\n");
}

TEST(ProcessTest, ChildrenRunInParallelThreads) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 5;
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &problems] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string word = std::to_string(t) + "-" + std::to_string(round);
        const auto finished =
            run_to_completion(shell("printf %s " + word + "; exit " + std::to_string(t)));
        if (!finished) {
          problems[static_cast<std::size_t>(t)] = finished.error();
        } else if (finished->stdout_bytes != word || finished->exit_code != t) {
          problems[static_cast<std::size_t>(t)] = "got " + finished->stdout_bytes;
        }
        auto child = start_process(shell("exit 0"));
        if (!child) {
          problems[static_cast<std::size_t>(t)] = child.error();
        } else {
          (*child)->terminate_and_wait();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& problem : problems) EXPECT_EQ(problem, "");
}

// A child's parent-death signal belongs to the thread that forked it: a child started from a
// thread that ends at once must keep running.
TEST(ProcessTest, AChildOutlivesTheThreadThatStartedIt) {
  TempDir temp;
  const fs::path marker = temp.path() / "alive";
  Result<std::unique_ptr<Child>> child = fail("not started");
  std::thread([&] {
    child = start_process(shell("sleep 0.5; echo alive > '" + marker.string() + "'"));
  }).join();
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(wait_for_exit(**child), 0);
  EXPECT_EQ(read_file_bytes(marker).value_or(""), "alive\n");
}

// A program opened beforehand is what starts, whatever its name holds by then: a binary, and an
// interpreter script too (its interpreter reads it through the descriptor).
TEST(ProcessTest, AnOpenedProgramStartsWhateverItsNameHoldsByThen) {
  TempDir temp;
  const fs::path name = temp.path() / "program";
  std::ofstream(name) << "#!/bin/sh\necho script \"$@\"\n";
  ::chmod(name.c_str(), 0755);
  auto script = open_program_file(name);
  ASSERT_TRUE(script) << script.error();
  fs::copy_file("/bin/echo", temp.path() / "echo");
  auto binary = open_program_file(temp.path() / "echo");
  ASSERT_TRUE(binary) << binary.error();
  fs::rename(temp.path() / "echo", name);  // the name now holds the binary

  const auto run = [&](FileHandle opened) {
    Command command;
    command.program = name;
    command.program_file = std::move(opened);
    command.args = {"opened"};
    auto finished = run_to_completion(std::move(command));
    return finished ? finished->stdout_bytes : finished.error();
  };
  EXPECT_EQ(run(std::move(*script)), "script opened\n");
  fs::remove(name);
  EXPECT_EQ(run(std::move(*binary)), "opened\n");
  EXPECT_FALSE(open_program_file(temp.path())) << "a folder is no program";
}

// The child dies with this program: its parent-death signal is SIGTERM (asked by the child), so
// that sing-box can take its routing rules down.
TEST(ProcessTest, TheChildIsKilledWhenThisProgramDies) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is missing";
  Command command;
  command.program = "/usr/bin/python3";
  command.args = {"-c",
                  "import ctypes; v = ctypes.c_int(); "
                  "ctypes.CDLL(None).prctl(2, ctypes.byref(v)); print(v.value)"};
  const auto asked = run_to_completion(std::move(command));
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(asked->stdout_bytes, std::to_string(SIGTERM) + "\n") << asked->stderr_bytes;
}

// --- Elevation and the executable --------------------------------------------------------------

struct CapEffCase {
  const char* name;
  std::string status;
  bool expected;
};

TEST(ElevationTest, CapEffHasNetAdmin) {
  const std::string before = "Name:\tkarvessa-vpn\nUmask:\t0022\nCapInh:\t0000000000001000\n";
  const std::string after = "CapBnd:\t000001ffffffffff\nCapAmb:\t0000000000000000\n";
  const std::vector<CapEffCase> cases = {
      {"only net admin", before + "CapEff:\t0000000000001000\n" + after, true},
      {"nothing", before + "CapEff:\t0000000000000000\n" + after, false},
      {"everything", before + "CapEff:\t000001ffffffffff\n" + after, true},
      {"all but net admin", before + "CapEff:\t000001ffffffefff\n" + after, false},
      {"last line, no newline", before + "CapEff:\t0000000000003000", true},
      {"missing line", before + after, false},
      {"empty text", "", false},
      {"empty value", before + "CapEff:\t\n" + after, false},
      {"not hexadecimal", before + "CapEff:\t00000000000z1000\n" + after, false},
      {"prefixed", before + "CapEff:\t0x1000\n" + after, false},
      {"too large", before + "CapEff:\t1000000000000000001000\n" + after, false},
      {"key inside a line", "XCapEff:\t0000000000001000\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cap_eff_has_net_admin(c.status), c.expected) << c.name;
  }
}

TEST(ElevationTest, UnprivilegedUserIsNotElevated) {
  if (::geteuid() == 0) {
    EXPECT_TRUE(is_process_elevated());
  }
  test_support::expect_unprivileged(
      [] { return is_process_elevated() ? "elevated without rights" : ""; });
}

TEST(ProcessTest, CurrentExecutablePathIsThisTestProgram) {
  const auto path = current_executable_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "unit_platform_tests");
  EXPECT_TRUE(fs::is_regular_file(*path));
}

}  // namespace
}  // namespace kv::platform
