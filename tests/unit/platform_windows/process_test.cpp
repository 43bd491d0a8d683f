// Child processes through CreateProcessW. The test program is its own child: started with
// "--kv-child" it runs the steps given after it (before any test starts) and exits.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/singbox_system.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32.h"
#include "platform/windows/windows_process.h"
#include "support/temp_dir.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- The child side --------------------------------------------------------------------------

void write_to(DWORD stream, std::string_view bytes) {
  const HANDLE handle = ::GetStdHandle(stream);
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      ::ExitProcess(90);
    }
    bytes.remove_prefix(written);
  }
}

Command child_command(std::vector<std::string> steps);

// Steps: "spawn-sleeper:FILE" (see below), "out:TEXT", "err:TEXT", "bulk:N" (N bytes to each
// stream, alternating in 4 KiB pieces), "stdin" (reads standard input to its end and writes
// "stdin:<count>"), "cwd" (writes the working folder), "args" (writes every later argument followed
// by a NUL byte), "sleep" (forever), "exit:N".
[[noreturn]] void run_child(const std::vector<std::string>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string& step = steps[i];
    const std::string value = step.substr(step.find(':') + 1);
    if (step.starts_with("out:")) {
      write_to(STD_OUTPUT_HANDLE, value);
    } else if (step.starts_with("err:")) {
      write_to(STD_ERROR_HANDLE, value);
    } else if (step.starts_with("bulk:")) {
      const std::size_t total = std::stoul(value);
      for (std::size_t done = 0; done < total; done += 4096) {
        const std::size_t piece = std::min<std::size_t>(4096, total - done);
        write_to(STD_OUTPUT_HANDLE, std::string(piece, 'o'));
        write_to(STD_ERROR_HANDLE, std::string(piece, 'e'));
      }
    } else if (step == "stdin") {
      char buffer[256];
      DWORD got = 0;
      std::size_t count = 0;
      while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
             got > 0) {
        count += got;
      }
      write_to(STD_OUTPUT_HANDLE, "stdin:" + std::to_string(count));
    } else if (step == "cwd") {
      wchar_t folder[MAX_PATH * 2];
      const DWORD length = ::GetCurrentDirectoryW(MAX_PATH * 2, folder);
      write_to(STD_OUTPUT_HANDLE, to_utf8(std::wstring_view(folder, length)));
    } else if (step == "args") {
      for (std::size_t j = i + 1; j < steps.size(); ++j) {
        write_to(STD_OUTPUT_HANDLE, steps[j] + std::string(1, '\0'));
      }
      break;
    } else if (step.starts_with("spawn-sleeper:")) {
      // Starts a sleeping child of its own and writes its process id to the file.
      auto sleeper = start_process(child_command({"sleep"}));
      if (!sleeper) ::ExitProcess(91);
      std::ofstream(fs::path(to_wide(value))) << (*sleeper)->id();
    } else if (step == "sleep") {
      ::Sleep(INFINITE);
    } else if (step.starts_with("exit:")) {
      ::ExitProcess(static_cast<UINT>(std::stoul(value)));
    }
  }
  ::ExitProcess(0);
}

Command child_command(std::vector<std::string> steps) {
  Command command;
  command.program = *current_executable_path();
  command.args = {"--kv-child"};
  command.args.insert(command.args.end(), steps.begin(), steps.end());
  return command;
}

[[maybe_unused]] const bool kChildStepsRan = [] {
  // As the programs read theirs: mingw's __argv is in the ANSI code page, so the arguments
  // outside it (the "args" step's Cyrillic one) come back whole only from the wide command line.
  const std::vector<std::string> args = process_arguments(__argc, __argv);
  if (args.size() >= 2 && args[1] == "--kv-child") {
    run_child(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  return false;
}();

// ---- The tests -------------------------------------------------------------------------------

Command child(std::vector<std::string> steps) {
  return child_command(std::move(steps));
}

std::optional<ExitCode> wait_for_exit(Child& process) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto polled = process.poll();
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
std::optional<ExitCode> poll_once(Child& process) {
  const auto polled = process.poll();
  if (!polled) {
    ADD_FAILURE() << polled.error();
    return std::nullopt;
  }
  return *polled;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(WindowsProcess, ExitCodesComeBackFromBothWaysOfRunning) {
  for (const ExitCode code : {0, 3, 255}) {
    const auto finished = run_to_completion(child({"exit:" + std::to_string(code)}));
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->exit_code, code);

    auto started = start_process(child({"exit:" + std::to_string(code)}));
    ASSERT_TRUE(started) << started.error();
    EXPECT_NE((*started)->id(), 0u);
    EXPECT_EQ(wait_for_exit(**started), code);
    EXPECT_EQ(poll_once(**started), code);  // kept after the end
  }
}

TEST(WindowsProcess, CapturedOutputKeepsTheStreamsApartAndNeverBlocks) {
  const auto small = run_to_completion(child({"out:a", "err:b", "out:c", "stdin"}));
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->stdout_bytes, "acstdin:0");  // standard input is NUL: empty at once
  EXPECT_EQ(small->stderr_bytes, "b");

  // Far more than a pipe holds, on both streams at once: both must be read as they fill.
  const std::size_t size = 1 << 20;
  const auto bulk = run_to_completion(child({"bulk:" + std::to_string(size), "exit:7"}));
  ASSERT_TRUE(bulk) << bulk.error();
  EXPECT_EQ(bulk->exit_code, 7);
  EXPECT_EQ(bulk->stdout_bytes, std::string(size, 'o'));
  EXPECT_EQ(bulk->stderr_bytes, std::string(size, 'e'));
}

TEST(WindowsProcess, RunsInTheCommandsWorkingFolder) {
  kv::testing::TempDir temp;
  const fs::path folder = temp.path() / fs::path(L"\x043F\x0430\x043F\x043A\x0430 x");
  fs::create_directory(folder);
  Command command = child({"cwd"});
  command.working_dir = folder;
  const auto finished = run_to_completion(std::move(command));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_TRUE(fs::equivalent(fs::path(to_wide(finished->stdout_bytes)), folder))
      << finished->stdout_bytes;
}

// A program opened for running is held: nobody may write, delete, rename or replace it, and the
// child still starts from it.
TEST(WindowsProcess, AnOpenedProgramIsHeldWhileItStarts) {
  kv::testing::TempDir temp;
  const fs::path program = temp.path() / "program.exe";
  const fs::path other = temp.path() / "other.exe";
  ASSERT_TRUE(fs::copy_file(*current_executable_path(), program));
  std::ofstream(other) << "other";
  auto held = open_program_file(program);
  ASSERT_TRUE(held) << held.error();
  EXPECT_FALSE(::DeleteFileW(program.c_str()));
  EXPECT_FALSE(::MoveFileExW(program.c_str(), (temp.path() / "moved.exe").c_str(), 0));
  EXPECT_FALSE(::MoveFileExW(other.c_str(), program.c_str(), MOVEFILE_REPLACE_EXISTING));
  const HANDLE writer =
      ::CreateFileW(program.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
  EXPECT_FALSE(open_program_file(temp.path())) << "a folder is no program";

  Command command = child({"out:held"});
  command.program = program;
  command.program_file = std::move(*held);
  const auto finished = run_to_completion(std::move(command));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->stdout_bytes, "held");
}

TEST(WindowsProcess, BothStreamsGoToTheSharedLogFile) {
  kv::testing::TempDir temp;
  const fs::path log = temp.path() / "sing-box.log";
  std::ofstream(log, std::ios::binary) << "an older run's log, longer than the new one";

  auto file = open_output_file(log);
  ASSERT_TRUE(file) << file.error();
  auto copy = file->duplicate();
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(read_file_bytes(log), "");  // emptied, and readable while open

  Command command = child({"out:one ", "err:two ", "out:three", "exit:4"});
  command.output = ChildOutput::files;
  command.stdout_file = std::move(*file);
  command.stderr_file = std::move(*copy);
  auto started = start_process(std::move(command));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(wait_for_exit(**started), 4);
  EXPECT_EQ(read_all(log), "one two three");
  // The handles went with the command: nothing of this program holds the file any more.
  EXPECT_TRUE(fs::remove(log));
}

TEST(WindowsProcess, PollDoesNotWaitAndTerminateEndsWithCodeOne) {
  auto started = start_process(child({"sleep"}));
  ASSERT_TRUE(started) << started.error();
  Child& sleeper = **started;

  // The child sleeps for ever: a poll that waited would never come back.
  EXPECT_EQ(poll_once(sleeper), std::nullopt);

  sleeper.terminate_and_wait();
  EXPECT_EQ(poll_once(sleeper), 1);
  sleeper.terminate_and_wait();  // ended already: nothing happens
  EXPECT_EQ(poll_once(sleeper), 1);
}

TEST(WindowsProcess, DroppingTheChildLeavesTheProcessRunning) {
  auto started = start_process(child({"sleep"}));
  ASSERT_TRUE(started) << started.error();
  const auto pid = static_cast<DWORD>((*started)->id());
  started->reset();

  const HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(::WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, INFINITE);
  ::CloseHandle(process);
}

// Every child is in a job that ends it with its parent: a parent that is killed (as a crash or
// the task manager would end it) takes its children along.
TEST(WindowsProcess, AChildEndsWhenItsParentIsKilled) {
  kv::testing::TempDir temp;
  const fs::path id_file = temp.path() / "sleeper-id";
  auto parent = start_process(child({"spawn-sleeper:" + to_utf8(id_file.native()), "sleep"}));
  ASSERT_TRUE(parent) << parent.error();

  std::string id;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (id.empty() && std::chrono::steady_clock::now() < deadline) {
    id = read_all(id_file);
    if (id.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(id.empty()) << "the parent never started its child";
  const HANDLE sleeper =
      ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(std::stoul(id)));
  ASSERT_NE(sleeper, nullptr);

  (*parent)->terminate_and_wait();
  const DWORD waited = ::WaitForSingleObject(sleeper, 20000);
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(sleeper, 1);
  ::CloseHandle(sleeper);
  EXPECT_EQ(waited, static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST(WindowsProcess, StartFailuresAreTheSystemsText) {
  Command missing;
  missing.program = L"C:\\no-such-folder\\no-such-program.exe";
  const auto started = start_process(std::move(missing));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().ends_with(" (os error 3)") ||
              started.error().ends_with(" (os error 2)"))
      << started.error();

  Command captured = child({});
  captured.output = ChildOutput::capture;
  EXPECT_EQ(start_process(std::move(captured)).error(),
            "captured output can only be read through run_to_completion");
}

// The quoting itself is checked on every system (tests/unit/platform/windows_command_line_test):
// here a real child reads back exactly what it was given.
TEST(WindowsProcess, ArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> arguments = {
      "run",
      "C:\\a\\b.json",
      "",
      "a b",
      "tab\there",
      "line\nbreak",
      "say \"hi\"",
      "a\\\"b",
      "C:\\My Folder\\",
      "a\\\\b c",
      "\xD0\xBF\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0",
  };
  std::vector<std::string> steps = {"args"};
  steps.insert(steps.end(), arguments.begin(), arguments.end());
  const auto finished = run_to_completion(child(steps));
  ASSERT_TRUE(finished) << finished.error();
  std::string expected;
  for (const std::string& argument : arguments) expected += argument + std::string(1, '\0');
  EXPECT_EQ(finished->stdout_bytes, expected);
}

TEST(WindowsProcess, TheProgramIsTheQuotedFirstWord) {
  EXPECT_EQ(windows_command_line(L"C:\\Program Files\\sing-box.exe", {"run", "-c", "a b.json"}),
            L"\"C:\\Program Files\\sing-box.exe\" run -c \"a b.json\"");
}

TEST(WindowsProcess, ExecutableAndSingboxNames) {
  const auto executable = current_executable_path();
  ASSERT_TRUE(executable) << executable.error();
  EXPECT_EQ(executable->filename(), "unit_platform_windows_tests.exe");
  EXPECT_TRUE(fs::is_regular_file(*executable));
  EXPECT_EQ(singbox_executable_names(),
            (std::vector<std::string>{"sing-box-x86_64-pc-windows-msvc.exe", "sing-box.exe"}));
  EXPECT_EQ(tun_driver_library_name(), "wintun.dll");
  EXPECT_EQ(process_name_rule(), ProcessNameRule::exe_suffix);
  EXPECT_EQ(tun_rights_texts().needs_rights,
            "Нужны права администратора. Закройте приложение и запустите его от имени "
            "администратора.");
  EXPECT_EQ(tun_rights_texts().after_failed_start,
            "Закройте приложение и запустите его от имени администратора.");
  EXPECT_EQ(tun_rights_texts().after_silent_exit,
            "Запустите приложение от имени администратора и попробуйте снова.");
}

// ---- Elevation -------------------------------------------------------------------------------

bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(Elevation, NetSessionDecidesAndTheTokenAnswersWhereItCannot) {
  const Command net = net_session_command();
  wchar_t system_folder[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system_folder, MAX_PATH);
  EXPECT_EQ(net.program, fs::path(std::wstring(system_folder, length)) / L"net.exe");
  EXPECT_EQ(net.args, std::vector<std::string>{"session"});
  EXPECT_EQ(net.output, ChildOutput::null_device);
  EXPECT_TRUE(net.no_window);

  // Exit code 2 is both a standard user's "access denied" and, for anyone, a stopped Server
  // service: the token tells them apart.
  struct Case {
    Result<ExitCode> outcome;
    bool in_administrators;
    bool elevated;
    int token_checks;
  };
  const Result<ExitCode> not_started =
      fail("The system cannot find the file specified. (os error 2)");
  for (const Case& c : {Case{0, false, true, 0}, Case{2, false, false, 1}, Case{2, true, true, 1},
                        Case{1, false, false, 1}, Case{-1, false, false, 1},
                        Case{not_started, false, false, 1}, Case{not_started, true, true, 1}}) {
    int runs = 0;
    int token_checks = 0;
    const bool elevated = elevated_by_net_session(
        [&](Command command) {
          ++runs;
          EXPECT_EQ(command.program, net.program);
          return c.outcome;
        },
        [&] {
          ++token_checks;
          return c.in_administrators;
        });
    EXPECT_EQ(elevated, c.elevated);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(token_checks, c.token_checks);
  }
}

TEST(Elevation, TheRealNetSessionRunsAndDecides) {
  const auto exit_code = run_and_wait(net_session_command());
  ASSERT_TRUE(exit_code) << exit_code.error();
  EXPECT_EQ(is_process_elevated(), *exit_code == 0 || token_in_administrators());
  // Wine treats every user as an administrator.
  if (running_under_wine()) {
    EXPECT_EQ(*exit_code, 0);
  }
}

}  // namespace
}  // namespace kv::platform
