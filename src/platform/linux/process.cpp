#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/files.h"
#include "platform/linux/elevation.h"
#include "platform/system_error.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNullDevice = "/dev/null";

pid_t waitpid_retrying(pid_t pid, int* status, int options) {
  pid_t got = -1;
  do {
    got = ::waitpid(pid, status, options);
  } while (got < 0 && errno == EINTR);
  return got;
}

// A child ended by a signal reports 128 + the signal number, as shells do (SIGKILL: 137).
ExitCode exit_code_from(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Reaps a child nobody waits for any more once it ends, without ending it. A child that has ended
// already is reaped here; otherwise a detached thread waits for it. When no thread can be started
// the process is left to end as a zombie, which goes away when this program exits.
void reap_in_background(pid_t pid) {
  int status = 0;
  if (waitpid_retrying(pid, &status, WNOHANG) != 0) return;  // reaped now, or not ours any more
  try {
    std::thread([pid] {
      int ended = 0;
      waitpid_retrying(pid, &ended, 0);
    }).detach();
  } catch (const std::system_error&) {
  }
}

class ProcessChild final : public Child {
 public:
  explicit ProcessChild(pid_t pid) : pid_(pid) {}
  ProcessChild(const ProcessChild&) = delete;
  ProcessChild& operator=(const ProcessChild&) = delete;

  // A process that still runs keeps running; it is reaped in the background once it ends so that
  // it does not linger as a zombie.
  ~ProcessChild() override {
    if (!exit_code_ && !lost_) reap_in_background(pid_);
  }

  std::uint64_t id() const override { return static_cast<std::uint64_t>(pid_); }

  Result<std::optional<ExitCode>> poll() override {
    if (exit_code_) return exit_code_;
    if (lost_) return fail(system_error_text(ECHILD));
    int status = 0;
    const pid_t got = waitpid_retrying(pid_, &status, WNOHANG);
    if (got == 0) return std::optional<ExitCode>();
    if (got < 0) {
      const int code = errno;
      // Someone else reaped it: the number may belong to another process from now on, so it is
      // neither waited for nor signalled again.
      if (code == ECHILD) lost_ = true;
      return fail(system_error_text(code));
    }
    exit_code_ = exit_code_from(status);
    return exit_code_;
  }

  void terminate_and_wait() override {
    if (exit_code_ || lost_) return;
    // Until it is reaped the process number stays ours, even after the process has ended.
    ::kill(pid_, SIGKILL);
    wait();
  }

  // Waits for the process to end on its own.
  void wait() {
    if (exit_code_ || lost_) return;
    int status = 0;
    if (waitpid_retrying(pid_, &status, 0) == pid_) {
      exit_code_ = exit_code_from(status);
    } else {
      lost_ = true;
    }
  }

  std::optional<ExitCode> exit_code() const { return exit_code_; }

 private:
  pid_t pid_;
  std::optional<ExitCode> exit_code_;
  bool lost_ = false;  // waitpid said it is not our child (ECHILD)
};

class SpawnFileActions {
 public:
  SpawnFileActions() { ::posix_spawn_file_actions_init(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

// A descriptor that can be moved onto 0, 1 or 2 in the child without another source being
// overwritten first: numbers below 3 (when this program's standard streams were closed) get a
// higher copy, held in `keep` until the child has started.
Result<int> above_standard_streams(int fd, FileHandle& keep) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (copy < 0) return fail(last_system_error_text());
  keep = FileHandle(copy);
  return copy;
}

// Starts the program with standard input from the null device and standard output and error on
// the given descriptors (-1: the null device). Every other descriptor is closed in the child.
Result<pid_t> spawn(const Command& command, int stdout_fd, int stderr_fd) {
  // posix_spawn does not search PATH; a relative program is found from this program's working
  // folder, not from the child's.
  if (command.program.empty()) return fail(system_error_text(ENOENT));
  std::error_code ec;
  const fs::path program = fs::absolute(command.program, ec);
  if (ec) return fail(system_error_text(ec.value()));

  FileHandle stdout_copy;
  FileHandle stderr_copy;
  const auto out = above_standard_streams(stdout_fd, stdout_copy);
  if (!out) return fail(out.error());
  const auto err = above_standard_streams(stderr_fd, stderr_copy);
  if (!err) return fail(err.error());

  SpawnFileActions actions;
  int rc =
      ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, kNullDevice, O_RDONLY, 0);
  const auto output_action = [&](int source, int target) {
    if (rc != 0) return;
    rc = source >= 0
             ? ::posix_spawn_file_actions_adddup2(actions.get(), source, target)
             : ::posix_spawn_file_actions_addopen(actions.get(), target, kNullDevice, O_WRONLY, 0);
  };
  output_action(*out, STDOUT_FILENO);
  output_action(*err, STDERR_FILENO);
  if (rc == 0 && !command.working_dir.empty()) {
    rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), command.working_dir.c_str());
  }
  // Everything this program opens is close-on-exec, but libraries may open descriptors without
  // it; none of them belongs in the child.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  if (rc != 0) return fail(system_error_text(rc));

  // The child starts with no signal blocked and every signal at its default action, whatever
  // this program ignores (SIGPIPE, for one).
  SpawnAttributes attributes;
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  rc = ::posix_spawnattr_setsigmask(attributes.get(), &no_signals);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attributes.get(), &all_signals);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(
        attributes.get(), static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  if (rc != 0) return fail(system_error_text(rc));

  std::vector<std::string> arguments;
  arguments.reserve(command.args.size() + 1);
  arguments.push_back(command.program.string());
  arguments.insert(arguments.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // glibc reports a failed chdir or exec in the child as the result of posix_spawn.
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (rc != 0) return fail(system_error_text(rc));
  return pid;
}

// Reads both pipes to their end, whichever the child writes first, so that neither fills up while
// the other is read.
Status read_both(int stdout_fd, int stderr_fd, std::string& stdout_bytes,
                 std::string& stderr_bytes) {
  struct Stream {
    int fd;
    std::string* bytes;
  };
  std::array<Stream, 2> streams{{{stdout_fd, &stdout_bytes}, {stderr_fd, &stderr_bytes}}};
  std::array<char, 65536> chunk{};
  for (;;) {
    std::array<pollfd, 2> fds{};
    std::array<Stream*, 2> polled{};
    nfds_t count = 0;
    for (Stream& stream : streams) {
      if (stream.fd < 0) continue;
      fds[count] = pollfd{stream.fd, POLLIN, 0};
      polled[count] = &stream;
      ++count;
    }
    if (count == 0) return {};
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error_text());
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(polled[i]->fd, chunk.data(), chunk.size());
      if (got > 0) {
        polled[i]->bytes->append(chunk.data(), static_cast<std::size_t>(got));
      } else if (got == 0) {
        polled[i]->fd = -1;  // end of the stream; the caller closes the descriptor
      } else if (errno != EINTR && errno != EAGAIN) {
        return fail(last_system_error_text());
      }
    }
  }
}

Result<std::pair<FileHandle, FileHandle>> make_pipe() {
  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return fail(last_system_error_text());
  return std::pair<FileHandle, FileHandle>(FileHandle(fds[0]), FileHandle(fds[1]));
}

constexpr std::string_view kCapEffKey = "CapEff:";
constexpr unsigned kCapNetAdmin = 12;

}  // namespace

FileHandle::FileHandle(FileHandle&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (valid()) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

// close() is not retried after EINTR: Linux has released the descriptor either way.
FileHandle::~FileHandle() {
  if (valid()) ::close(handle_);
}

bool FileHandle::valid() const {
  return handle_ >= 0;
}

Result<FileHandle> FileHandle::duplicate() const {
  const int copy = ::fcntl(handle_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(last_system_error_text());
  return FileHandle(copy);
}

Result<FileHandle> open_output_file(const fs::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_system_error_text());
  return FileHandle(fd);
}

Result<std::unique_ptr<Child>> start_process(Command command) {
  int stdout_fd = -1;
  int stderr_fd = -1;
  switch (command.output) {
    case ChildOutput::null_device:
      break;
    case ChildOutput::files:
      stdout_fd = command.stdout_file.native();
      stderr_fd = command.stderr_file.native();
      break;
    case ChildOutput::capture:
      return fail("captured output can only be read through run_to_completion");
  }
  const auto pid = spawn(command, stdout_fd, stderr_fd);
  if (!pid) return fail(pid.error());
  // The child has its own copies; the command's handles close when it goes out of scope.
  return std::make_unique<ProcessChild>(*pid);
}

Result<FinishedProcess> run_to_completion(Command command) {
  auto stdout_pipe = make_pipe();
  if (!stdout_pipe) return fail(stdout_pipe.error());
  auto stderr_pipe = make_pipe();
  if (!stderr_pipe) return fail(stderr_pipe.error());

  const auto pid = spawn(command, stdout_pipe->second.native(), stderr_pipe->second.native());
  // The write ends must be closed here, or the reads below never see the end of the streams.
  stdout_pipe->second = FileHandle();
  stderr_pipe->second = FileHandle();
  if (!pid) return fail(pid.error());

  ProcessChild child(*pid);
  FinishedProcess finished;
  // The streams end when the child and whatever it started in the background have closed them.
  const auto read = read_both(stdout_pipe->first.native(), stderr_pipe->first.native(),
                              finished.stdout_bytes, finished.stderr_bytes);
  if (!read) {
    child.terminate_and_wait();
    return fail(read.error());
  }
  child.wait();
  if (!child.exit_code()) return fail(system_error_text(ECHILD));
  finished.exit_code = *child.exit_code();
  return finished;
}

bool cap_eff_has_net_admin(std::string_view proc_status_text) {
  std::string_view rest = proc_status_text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with(kCapEffKey)) continue;

    line.remove_prefix(kCapEffKey.size());
    constexpr std::string_view kBlank = " \t\r";
    const auto first = line.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return false;
    line = line.substr(first, line.find_last_not_of(kBlank) - first + 1);

    std::uint64_t mask = 0;
    const auto [stop, error] = std::from_chars(line.data(), line.data() + line.size(), mask, 16);
    if (error != std::errc() || stop != line.data() + line.size()) return false;
    return ((mask >> kCapNetAdmin) & 1u) != 0;
  }
  return false;
}

bool is_process_elevated() {
  if (::geteuid() == 0) return true;
  const auto status = read_file_bytes("/proc/self/status");
  return status && cap_eff_has_net_admin(*status);
}

Result<fs::path> current_executable_path() {
  std::error_code ec;
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(system_error_text(ec.value()));
  // After the program file was replaced (an update while running) the link reads
  // "<path> (deleted)"; the path itself names the new file.
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string text = executable.string();
  if (text.ends_with(kDeleted) && !fs::exists(executable, ec)) {
    executable = text.substr(0, text.size() - kDeleted.size());
  }
  return executable;
}

std::vector<std::string> singbox_executable_names() {
  return {"sing-box-x86_64-unknown-linux-gnu", "sing-box"};
}

std::optional<std::string> tun_driver_library_name() {
  return std::nullopt;
}

}  // namespace kv::platform
