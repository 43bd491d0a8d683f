#include "platform/process.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/system_error.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32.h"
#include "platform/windows/windows_process.h"
#include "platform/windows_command_line.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

Result<FileHandle> open_null_device(DWORD access) {
  const HANDLE device = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (device == INVALID_HANDLE_VALUE) return fail(last_system_error_text());
  return FileHandle(device);
}

// A copy of the handle that a child may inherit.
Result<FileHandle> inheritable_copy(HANDLE source) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return fail(last_system_error_text());
  }
  return FileHandle(copy);
}

// A PROC_THREAD_ATTRIBUTE_LIST naming exactly the handles the child inherits.
class HandleListAttribute {
 public:
  HandleListAttribute() = default;
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;
  ~HandleListAttribute() {
    if (initialized_) ::DeleteProcThreadAttributeList(list());
  }

  // `handles` must stay alive until the child has started.
  Status init(std::array<HANDLE, 3>& handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return fail(last_system_error_text());
    storage_ = std::make_unique<std::uint64_t[]>((size + sizeof(std::uint64_t) - 1) /
                                                 sizeof(std::uint64_t));
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      return fail(last_system_error_text());
    }
    initialized_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return fail(last_system_error_text());
    }
    return {};
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
  }

 private:
  std::unique_ptr<std::uint64_t[]> storage_;
  bool initialized_ = false;
};

class ProcessChild final : public Child {
 public:
  explicit ProcessChild(const PROCESS_INFORMATION& info)
      : process_(info.hProcess), thread_(info.hThread), id_(info.dwProcessId) {}
  ProcessChild(const ProcessChild&) = delete;
  ProcessChild& operator=(const ProcessChild&) = delete;

  // Closing the handles leaves the process running.
  ~ProcessChild() override {
    ::CloseHandle(thread_);
    ::CloseHandle(process_);
  }

  std::uint64_t id() const override { return id_; }

  HANDLE native() const { return process_; }

  Result<std::optional<ExitCode>> poll() override {
    if (exit_code_) return exit_code_;
    switch (::WaitForSingleObject(process_, 0)) {
      case WAIT_TIMEOUT:
        return std::optional<ExitCode>();
      case WAIT_OBJECT_0:
        return record_exit_code();
      default:
        return fail(last_system_error_text());
    }
  }

  void terminate_and_wait() override {
    if (exit_code_) return;
    // Fails when the process has ended already; the wait below finds that out.
    ::TerminateProcess(process_, 1);
    (void)wait();
  }

  // Waits for the process to end on its own and gives its exit code.
  Result<ExitCode> wait() {
    if (exit_code_) return *exit_code_;
    if (::WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) {
      return fail(last_system_error_text());
    }
    const auto ended = record_exit_code();
    if (!ended) return fail(ended.error());
    return **ended;
  }

 private:
  // The exit code is a DWORD; codes such as 0xC0000005 read as negative numbers.
  Result<std::optional<ExitCode>> record_exit_code() {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_, &code)) return fail(last_system_error_text());
    exit_code_ = static_cast<ExitCode>(code);
    return exit_code_;
  }

  HANDLE process_;
  HANDLE thread_;
  std::uint64_t id_;
  std::optional<ExitCode> exit_code_;
};

// The job every child joins. Its handle is never closed by hand: when this program ends in any
// way (a crash and TerminateProcess included) the system closes it, and the kill-on-close limit
// ends every process still in the job, so no sing-box outlives the program.
Result<HANDLE> children_job() {
  static const Result<HANDLE> job = []() -> Result<HANDLE> {
    const HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
    if (created == nullptr) return fail(last_system_error_text());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
      const std::string text = last_system_error_text();
      ::CloseHandle(created);
      return fail(text);
    }
    return created;
  }();
  return job;
}

// Puts the suspended child into the job, then lets it run; a child that cannot join is ended
// before it has run a single instruction.
Status join_job_and_resume(const PROCESS_INFORMATION& info) {
  auto job = children_job();
  Status joined;
  if (!job) {
    joined = fail(job.error());
  } else if (!::AssignProcessToJobObject(*job, info.hProcess)) {
    joined = fail(last_system_error_text());
  }
  if (!joined) {
    ::TerminateProcess(info.hProcess, 1);
    ::WaitForSingleObject(info.hProcess, INFINITE);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return joined;
  }
  ::ResumeThread(info.hThread);
  return {};
}

// Starts the program with standard input from NUL and standard output and error on the given
// handles (null: NUL). The child inherits those three and nothing else, and joins the job of
// this program's children.
Result<std::unique_ptr<ProcessChild>> spawn(const Command& command, HANDLE stdout_handle,
                                            HANDLE stderr_handle) {
  if (command.program.empty()) return fail(system_error_text(ERROR_FILE_NOT_FOUND));
  // A program with a folder in its name is found from this program's working folder, not from
  // the child's; a bare name is searched for by CreateProcessW.
  fs::path program = command.program;
  if (program.has_parent_path() && !program.is_absolute()) {
    std::error_code ec;
    program = fs::absolute(program, ec);
    if (ec) return fail(error_code_text(ec));
  }
  std::wstring command_line = windows_command_line(program, command.args);

  auto null_input = open_null_device(GENERIC_READ);
  if (!null_input) return fail(null_input.error());
  FileHandle null_output;
  if (stdout_handle == nullptr || stderr_handle == nullptr) {
    auto opened = open_null_device(GENERIC_WRITE);
    if (!opened) return fail(opened.error());
    null_output = std::move(*opened);
  }

  // The child inherits only the handles in its PROC_THREAD_ATTRIBUTE_HANDLE_LIST (Wine honours
  // the list too), so the inheritable copies made here never reach a child started at the same
  // moment by another thread.
  auto input = inheritable_copy(null_input->native());
  if (!input) return fail(input.error());
  auto output = inheritable_copy(stdout_handle != nullptr ? stdout_handle : null_output.native());
  if (!output) return fail(output.error());
  auto error = inheritable_copy(stderr_handle != nullptr ? stderr_handle : null_output.native());
  if (!error) return fail(error.error());

  std::array<HANDLE, 3> inherited{input->native(), output->native(), error->native()};
  HandleListAttribute attributes;
  if (auto ready = attributes.init(inherited); !ready) return fail(ready.error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input->native();
  startup.StartupInfo.hStdOutput = output->native();
  startup.StartupInfo.hStdError = error->native();
  startup.lpAttributeList = attributes.list();

  // EXTENDED_STARTUPINFO_PRESENT only says that the handle list is there.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  // A hidden console, so no console window is shown. Under Wine that console's host process
  // inherits the child's inheritable handles and may outlive it (run_to_completion does not wait
  // for it); the job object ends it with the program.
  if (command.no_window) flags |= CREATE_NO_WINDOW;
  const wchar_t* working_dir = command.working_dir.empty() ? nullptr : command.working_dir.c_str();

  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        working_dir, &startup.StartupInfo, &info)) {
    return fail(last_system_error_text());
  }
  if (auto joined = join_job_and_resume(info); !joined) return fail(joined.error());
  return std::make_unique<ProcessChild>(info);
}

HANDLE handle_or_null(const FileHandle& file) {
  return file.valid() ? file.native() : nullptr;
}

Result<std::pair<FileHandle, FileHandle>> make_pipe() {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) return fail(last_system_error_text());
  return std::pair<FileHandle, FileHandle>(FileHandle(read_end), FileHandle(write_end));
}

// Reads the child's output until every write end of the pipe is closed, or until the child has
// ended and the pipe holds nothing more. The second case matters: a process the child starts may
// hold a copy of the write end long after the child is gone (under Wine the console host started
// for a windowless console program inherits every inheritable handle of it, its standard streams
// included), and a read that waits for the end of the pipe would wait for that process as well.
// Once the child has ended, everything it wrote is in the pipe, so nothing of its output is lost.
Status read_until_exit(HANDLE pipe, HANDLE process, std::string& bytes) {
  std::array<char, 65536> chunk{};
  for (;;) {
    const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    DWORD available = 0;
    const bool writers_gone = !::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr);
    if (writers_gone) {
      if (::GetLastError() != ERROR_BROKEN_PIPE) return fail(last_system_error_text());
      // Every write end is closed: the reads below take what is left without waiting.
      available = static_cast<DWORD>(chunk.size());
    }
    if (available == 0) {
      if (ended) return {};
      // Wakes at once when the child ends; new output waits at most this long.
      if (::WaitForSingleObject(process, 20) == WAIT_FAILED) return fail(last_system_error_text());
      continue;
    }
    DWORD got = 0;
    const DWORD wanted = std::min<DWORD>(available, static_cast<DWORD>(chunk.size()));
    if (!::ReadFile(pipe, chunk.data(), wanted, &got, nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) return {};
      return fail(last_system_error_text());
    }
    if (writers_gone && got == 0) return {};
    bytes.append(chunk.data(), got);
  }
}

}  // namespace

FileHandle::FileHandle(FileHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (valid()) ::CloseHandle(handle_);
}

bool FileHandle::valid() const {
  return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
}

Result<FileHandle> FileHandle::duplicate() const {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle_, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return fail(last_system_error_text());
  }
  return FileHandle(copy);
}

Result<FileHandle> open_output_file(const fs::path& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(last_system_error_text());
  return FileHandle(file);
}

std::wstring windows_command_line(const fs::path& program, const std::vector<std::string>& args) {
  std::wstring line = L"\"" + program.native() + L"\"";
  for (const std::string& argument : args) {
    line += L' ';
    line += to_wide(quote_windows_argument(argument));
  }
  return line;
}

Result<std::unique_ptr<Child>> start_process(Command command) {
  HANDLE stdout_handle = nullptr;
  HANDLE stderr_handle = nullptr;
  switch (command.output) {
    case ChildOutput::null_device:
      break;
    case ChildOutput::files:
      stdout_handle = handle_or_null(command.stdout_file);
      stderr_handle = handle_or_null(command.stderr_file);
      break;
    case ChildOutput::capture:
      return fail("captured output can only be read through run_to_completion");
  }
  auto child = spawn(command, stdout_handle, stderr_handle);
  if (!child) return fail(child.error());
  // The child has its own copies; the command's handles close when it goes out of scope.
  return std::unique_ptr<Child>(std::move(*child));
}

Result<FinishedProcess> run_to_completion(Command command) {
  auto stdout_pipe = make_pipe();
  if (!stdout_pipe) return fail(stdout_pipe.error());
  auto stderr_pipe = make_pipe();
  if (!stderr_pipe) return fail(stderr_pipe.error());

  auto child = spawn(command, stdout_pipe->second.native(), stderr_pipe->second.native());
  // The write ends must be closed here, or the reads below never see the end of the streams.
  stdout_pipe->second = FileHandle();
  stderr_pipe->second = FileHandle();
  if (!child) return fail(child.error());

  // Standard error is read on its own thread so that neither pipe fills up while the other is
  // read.
  FinishedProcess finished;
  Status error_read;
  std::thread error_reader;
  try {
    error_reader = std::thread([&] {
      error_read =
          read_until_exit(stderr_pipe->first.native(), (*child)->native(), finished.stderr_bytes);
    });
  } catch (const std::system_error&) {
    (*child)->terminate_and_wait();
    return fail("failed to spawn thread");
  }
  const Status output_read =
      read_until_exit(stdout_pipe->first.native(), (*child)->native(), finished.stdout_bytes);
  // Ending the child ends the reader thread too.
  if (!output_read) (*child)->terminate_and_wait();
  error_reader.join();
  if (!output_read || !error_read) {
    (*child)->terminate_and_wait();
    return fail(!output_read ? output_read.error() : error_read.error());
  }
  const auto exit_code = (*child)->wait();
  if (!exit_code) return fail(exit_code.error());
  finished.exit_code = *exit_code;
  return finished;
}

Result<ExitCode> run_and_wait(Command command) {
  auto started = spawn(command, nullptr, nullptr);
  if (!started) return fail(started.error());
  return (*started)->wait();
}

Result<fs::path> current_executable_path() {
  // Paths may be longer than MAX_PATH; the buffer grows until the name fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), size);
    if (length == 0) return fail(last_system_error_text());
    if (length < size) {
      buffer.resize(length);
      return fs::path(buffer);
    }
    if (buffer.size() >= 65536) return fail(system_error_text(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace kv::platform
