/*
 * Connects the harness's protocol to the process's standard handles on Windows.
 * take_standard_output keeps the original standard output handle for protocol text written through
 * HandleOutput. It then points the process's standard output at standard error, so that no other
 * writer can mix text into the protocol stream. read_standard_input starts a BlockingReader. Its
 * detached thread waits until wait_ready returns true, reads standard input in chunks through a
 * LineSplitter, hands each line to on_line and calls on_end at the end of input, unless the reader
 * was destroyed first.
 */
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "protocol_io.h"

namespace kv::harness {
namespace {

class HandleOutput final : public ProtocolOutput {
 public:
  explicit HandleOutput(HANDLE handle) : handle_(handle) {}

  // Writes all of the text in chunks of at most 1 MiB (1 << 20 bytes) and loops on partial writes.
  // Holding the mutex for the whole call keeps texts from concurrent callers from interleaving.
  void write(std::string_view text) override {
    std::lock_guard lock(mutex_);
    while (!text.empty()) {
      DWORD written = 0;
      const auto size = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
      // The reader has gone: there is nobody left to tell.
      if (!::WriteFile(handle_, text.data(), size, &written, nullptr) || written == 0) return;
      text.remove_prefix(written);
    }
  }

 private:
  HANDLE handle_;
  std::mutex mutex_;
};

// A blocking read of standard input cannot be woken portably on Windows (a pipe read ignores
// CancelSynchronousIo under Wine): the reader is left behind when the program ends, and the
// process's end takes it with it.
class BlockingReader final : public InputReader {
 public:
  BlockingReader(std::function<bool()> wait_ready, LineHandler on_line,
                 std::function<void()> on_end)
      : state_(std::make_shared<State>()) {
    state_->wait_ready = std::move(wait_ready);
    state_->on_line = std::move(on_line);
    state_->on_end = std::move(on_end);
    // The thread holds its own reference to the state, so the callbacks stay alive after the
    // reader is destroyed. Only the stopping flag tells the thread to stop calling them.
    std::thread([state = state_] { run(*state); }).detach();
  }
  ~BlockingReader() override { state_->stopping = true; }

 private:
  struct State {
    std::function<bool()> wait_ready;
    LineHandler on_line;
    std::function<void()> on_end;
    std::atomic<bool> stopping{false};
  };

  static void run(State& state) {
    while (!state.wait_ready()) {
      if (state.stopping) return;
    }
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    LineSplitter lines;
    char buffer[65536];
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(input, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
      if (state.stopping) return;
      lines.feed(std::string_view(buffer, got), state.on_line);
    }
    if (state.stopping) return;
    lines.finish(state.on_line);
    state.on_end();
  }

  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<ProtocolOutput> take_standard_output() {
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "karvessa harness: no standard output\n");
    return nullptr;
  }
  ::SetStdHandle(STD_OUTPUT_HANDLE, ::GetStdHandle(STD_ERROR_HANDLE));
  return std::make_unique<HandleOutput>(output);
}

std::unique_ptr<InputReader> read_standard_input(std::function<bool()> wait_ready,
                                                 LineHandler on_line,
                                                 std::function<void()> on_end) {
  return std::make_unique<BlockingReader>(std::move(wait_ready), std::move(on_line),
                                          std::move(on_end));
}

}  // namespace kv::harness
