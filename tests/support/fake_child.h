// A child process for tests that never starts anything: it reports what it is told to.
#pragma once

#include <atomic>
#include <memory>

#include "platform/process.h"

namespace kv::testing {

class FakeChild final : public platform::Child {
 public:
  struct Probe {
    std::atomic<bool> ended{false};
    std::atomic<int> exit_code{0};
    std::atomic<bool> poll_fails{false};
    std::atomic<int> terminations{0};
  };

  explicit FakeChild(std::shared_ptr<Probe> probe, std::uint64_t id = 1)
      : probe_(std::move(probe)), id_(id) {}
  std::uint64_t id() const override { return id_; }
  Result<std::optional<platform::ExitCode>> poll() override {
    if (probe_->poll_fails) return fail("No child processes (os error 10)");
    if (!probe_->ended) return std::optional<platform::ExitCode>();
    return std::optional<platform::ExitCode>(probe_->exit_code.load());
  }
  void terminate_and_wait() override {
    ++probe_->terminations;
    if (!probe_->ended) {
      probe_->exit_code = 137;
      probe_->ended = true;
    }
  }

 private:
  std::shared_ptr<Probe> probe_;
  std::uint64_t id_;
};

}  // namespace kv::testing
