// Child processes: start a program with arguments in a working folder (environment inherited,
// standard input from the null device), poll it without waiting, terminate it and wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace kv::platform {

#ifdef _WIN32
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

// An open file owned by this program; closed when it goes out of scope.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(NativeHandle handle) : handle_(handle) {}
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  bool valid() const;
  NativeHandle native() const { return handle_; }
  // A second handle of the same open file; the error is the system's text.
  Result<FileHandle> duplicate() const;

 private:
#ifdef _WIN32
  NativeHandle handle_ = nullptr;
#else
  NativeHandle handle_ = -1;
#endif
};

// Opens the file for writing, created when missing and emptied when present, readable and
// writable by the current user only (Linux: 0600, also when it existed with another mode). Other
// handles may read, write and delete it while it is open (a running child keeps writing its log
// there).
Result<FileHandle> open_output_file(const std::filesystem::path& path);

enum class ChildOutput {
  null_device,  // standard output and error go to the null device
  capture,      // both are pipes that run_to_completion reads (start_process refuses it)
  files,        // standard output to `stdout_file`, standard error to `stderr_file` (an invalid
                // handle: the null device); the child gets its own copies of the handles
};

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;  // empty: the caller's
  ChildOutput output = ChildOutput::null_device;
  FileHandle stdout_file;  // with ChildOutput::files
  FileHandle stderr_file;
  // Windows: start without a console window (CREATE_NO_WINDOW). No effect elsewhere.
  bool no_window = true;
  // The program opened beforehand (open_trusted_program_file, open_program_file), or none. When
  // set, it is what starts, whatever `program` names by then: Linux runs this descriptor, Windows
  // holds the file, with no sharing for writing, deleting or renaming, until the child has started
  // from `program`. `program` still gives the child its name.
  FileHandle program_file;
};

// The exit code a caller sees. On Linux a child ended by signal N reports 128 + N, as shells do
// (SIGKILL: 137).
using ExitCode = std::int32_t;

class Child {
 public:
  // Closes the handles; a running process keeps running. On Linux a process nobody polls any more
  // is reaped in the background once it ends, so it does not stay behind as a zombie.
  virtual ~Child() = default;
  // An identifier unique among this program's live children (the process id).
  virtual std::uint64_t id() const = 0;
  // Without waiting: the exit code once the process has ended, nothing while it runs, or the
  // system's error text when it cannot be asked.
  virtual Result<std::optional<ExitCode>> poll() = 0;
  // Terminates the process and waits for it to end: on Windows at once (exit code 1); on Linux
  // with SIGTERM, then SIGKILL when it has not ended after kStopGrace. Failures (it had ended
  // already) are ignored.
  virtual void terminate_and_wait() = 0;
};

// How long a terminated child on Linux may take to end after SIGTERM before it is killed.
inline constexpr std::chrono::seconds kStopGrace{5};

// Starts the command; the error is the system's text.
Result<std::unique_ptr<Child>> start_process(Command command);

struct FinishedProcess {
  ExitCode exit_code = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Starts the command with both outputs captured, reads them to their end and waits for the exit.
Result<FinishedProcess> run_to_completion(Command command);

// Whether this process may open the TUN adapter: administrator rights on Windows (the "net
// session" test); on Linux an effective user id of 0 or CAP_NET_ADMIN in the effective set.
bool is_process_elevated();

// The full path of the running executable, when the system can tell it.
Result<std::filesystem::path> current_executable_path();

// Opens a program file found on disk for running (Command::program_file), when this program, which
// may run with administrator rights, may run it; the error says why not. Linux: the file and every
// folder and link on the way to it from the root, followed as the system would, belong to the
// current user or root; no folder is writable by group or others unless it is sticky; the file is
// a regular file writable by neither group nor others, and one with a second name in a folder that
// others may write to is refused. The checks look at the opened objects, not at their names.
// Windows: the file is held with sharing that forbids writing, deleting and renaming it; when this
// process is elevated, neither the held file nor its folder grants write access (write, append,
// delete, change of access list or owner) to anyone but the administrators, the system and
// TrustedInstaller; an unelevated process runs nothing that its own user could not have run anyway.
Result<FileHandle> open_trusted_program_file(const std::filesystem::path& path);

// Opens a regular file for running as open_trusted_program_file does, without asking who could
// have changed it (a link counts as its target): for programs this program's caller vouches for.
Result<FileHandle> open_program_file(const std::filesystem::path& path);

}  // namespace kv::platform
