#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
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
    // Asked first, killed only when it does not end: sing-box takes its routing rules and TUN
    // device down on SIGTERM, while SIGKILL leaves its rules in the system's routing policy.
    // Until it is reaped the process number stays ours, even after the process has ended.
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto state = poll(); !state || *state) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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

// Runs jobs on one thread that lives as long as the program. Every child is started there: the
// parent-death signal of a child fires when the thread that forked it ends, so a child forked by
// a short-lived thread (a watcher that starts the kill switch, say) would die with that thread.
class LauncherThread {
 public:
  // Never destroyed: the thread may still wait for work while the program's statics go away.
  static LauncherThread& instance() {
    static auto* launcher = new LauncherThread();
    return *launcher;
  }

  // Runs `job` on the launcher thread and waits for it; false when that thread cannot run.
  bool run(const std::function<void()>& job) {
    std::unique_lock lock(mutex_);
    if (!started_) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      started_ = true;
    }
    Pending pending{&job, false};
    queue_.push_back(&pending);
    wake_.notify_all();
    wake_.wait(lock, [&] { return pending.done; });
    return true;
  }

 private:
  struct Pending {
    const std::function<void()>* job;
    bool done;
  };

  LauncherThread() = default;

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Pending* pending = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*pending->job)();
      lock.lock();
      pending->done = true;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending*> queue_;
  bool started_ = false;
};

// Everything the child needs between vfork and exec, prepared beforehand: the child shares this
// program's memory until the exec, so it only makes async-signal-safe calls and writes nothing
// but its own stack.
struct ChildPlan {
  const char* program = nullptr;
  int program_fd = -1;  // when set, run instead of `program`
  char* const* argv = nullptr;
  const char* working_dir = nullptr;       // null: this program's
  std::array<int, 3> sources{-1, -1, -1};  // for 0, 1, 2; -1: the null device
  pid_t parent = 0;
  int report_fd = -1;  // the errno of a failed step goes here; closed by a successful exec
};

[[noreturn]] void child_fails(const ChildPlan& plan, int code) {
  ssize_t written = -1;
  do {
    written = ::write(plan.report_fd, &code, sizeof code);
  } while (written < 0 && errno == EINTR);
  ::_exit(127);
}

// In the child: closes every descriptor above the standard streams but the two given ones (which
// may be the same).
void close_all_but(int first, int second) {
  auto low = static_cast<unsigned>(first);
  auto high = static_cast<unsigned>(second);
  if (low > high) std::swap(low, high);
  unsigned from = STDERR_FILENO + 1;
  for (const unsigned keep : {low, high}) {
    if (keep < from) continue;
    if (keep > from) ::close_range(from, keep - 1, 0);
    from = keep + 1;
  }
  ::close_range(from, ~0U, 0);
}

// In the child: every signal at its default action and none blocked (whatever this
// program ignores, SIGPIPE for one), killed when this program ends, standard streams in place,
// no other descriptor open, then the program.
[[noreturn]] void become_child(const ChildPlan& plan) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);

  // A crash or SIGKILL of this program must not leave sing-box behind. SIGTERM lets it take its
  // routing rules down (it ends itself when that takes too long). When the program has died
  // before the signal was asked for, the child has been handed to another parent already.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) child_fails(plan, errno);
  if (::getppid() != plan.parent) ::_exit(127);

  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    const int source = plan.sources[static_cast<std::size_t>(target)];
    if (source >= 0) {
      if (::dup2(source, target) < 0) child_fails(plan, errno);
      continue;
    }
    const int null_device = ::open(kNullDevice, target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null_device < 0) child_fails(plan, errno);
    if (null_device != target) {
      if (::dup2(null_device, target) < 0) child_fails(plan, errno);
      ::close(null_device);
    }
  }
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) child_fails(plan, errno);
  // Everything this program opens is close-on-exec, but libraries may open descriptors without
  // it; none of them belongs in the child. The report pipe and the program stay open until the
  // exec.
  close_all_but(plan.report_fd, plan.program_fd >= 0 ? plan.program_fd : plan.report_fd);
  if (plan.program_fd < 0) {
    ::execve(plan.program, plan.argv, environ);
    child_fails(plan, errno);
  }
  // The file that was opened and checked runs, even when its name has been given to another
  // file since. A script's interpreter reads the script through /dev/fd/N, which the exec has
  // closed already when the descriptor is close-on-exec (ENOENT): a script keeps it open.
  ::execveat(plan.program_fd, "", plan.argv, environ, AT_EMPTY_PATH);
  if (errno == ENOENT && ::fcntl(plan.program_fd, F_SETFD, 0) == 0) {
    ::execveat(plan.program_fd, "", plan.argv, environ, AT_EMPTY_PATH);
  }
  child_fails(plan, errno);
}

// Starts the child with vfork and exec on the calling thread, as posix_spawn does (posix_spawn
// itself cannot set the parent-death signal); the error is the errno of the step that failed. A
// plain fork would copy the page tables of this whole program for every child, several times
// the cost of a start.
std::expected<pid_t, int> vfork_and_exec(ChildPlan plan) {
  std::array<int, 2> report{-1, -1};
  if (::pipe2(report.data(), O_CLOEXEC) != 0) return std::unexpected(errno);
  FileHandle report_read(report[0]);
  FileHandle report_write(report[1]);
  plan.report_fd = report[1];
  plan.parent = ::getpid();

  // No signal handler of this program may run in the child before the exec.
  sigset_t all_signals;
  sigset_t previous;
  sigfillset(&all_signals);
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
  const pid_t pid = ::vfork();
  if (pid == 0) become_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(fork_error);

  report_write = FileHandle();
  int code = 0;
  ssize_t got = -1;
  do {
    got = ::read(report_read.native(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return pid;  // the exec closed the pipe
  int status = 0;
  waitpid_retrying(pid, &status, 0);
  return std::unexpected(got == static_cast<ssize_t>(sizeof code) ? code : EIO);
}

// Starts the program with standard input from the null device and standard output and error on
// the given descriptors (-1: the null device). Every other descriptor is closed in the child.
Result<pid_t> spawn(const Command& command, int stdout_fd, int stderr_fd) {
  // A relative program is found from this program's working folder, not from the child's; PATH
  // is not searched.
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
  FileHandle program_copy;
  const auto program_fd = above_standard_streams(command.program_file.native(), program_copy);
  if (!program_fd) return fail(program_fd.error());

  std::vector<std::string> arguments;
  arguments.reserve(command.args.size() + 1);
  arguments.push_back(command.program.string());
  arguments.insert(arguments.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  ChildPlan plan;
  plan.program = program.c_str();
  plan.program_fd = *program_fd;
  plan.argv = argv.data();
  plan.working_dir = command.working_dir.empty() ? nullptr : command.working_dir.c_str();
  plan.sources = {-1, *out, *err};

  std::expected<pid_t, int> started = std::unexpected(EAGAIN);
  if (!LauncherThread::instance().run([&] { started = vfork_and_exec(plan); })) {
    return fail("failed to spawn thread");
  }
  if (!started) return fail(system_error_text(started.error()));
  return *started;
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
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_system_error_text());
  FileHandle file(fd);
  // A file that existed already keeps its mode through open(); the log is the owner's alone.
  if (::fchmod(fd, 0600) != 0) return fail(last_system_error_text());
  return file;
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

}  // namespace kv::platform
