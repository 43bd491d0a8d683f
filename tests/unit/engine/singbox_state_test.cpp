#include "engine/singbox_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "support/fake_child.h"
#include "support/temp_dir.h"

namespace kv::engine {
namespace {

using testing::FakeChild;

template <class T>
void poison(Guarded<T>& guarded) {
  EXPECT_THROW(guarded.with([](T&) -> void { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST(SingboxState, StopTakesTheChildOutAndEndsIt) {
  SingboxState state;
  EXPECT_TRUE(stop_singbox_child(state));  // nothing held

  auto probe = std::make_shared<FakeChild::Probe>();
  state.child().with([&](SingboxChild& slot) { slot = {1, std::make_unique<FakeChild>(probe)}; });
  EXPECT_TRUE(is_singbox_running(state));
  EXPECT_TRUE(stop_singbox_child(state));
  EXPECT_FALSE(is_singbox_running(state));
  EXPECT_EQ(probe->terminations, 1);

  // A child that has ended already still counts as running until it is taken out.
  auto ended = std::make_shared<FakeChild::Probe>();
  ended->ended = true;
  state.child().with([&](SingboxChild& slot) { slot = {2, std::make_unique<FakeChild>(ended)}; });
  EXPECT_TRUE(is_singbox_running(state));
  EXPECT_TRUE(stop_singbox_child(state));
}

TEST(SingboxState, FlagsAndTakeStopRequested) {
  SingboxState state;
  EXPECT_FALSE(take_stop_requested(state));
  set_stop_requested(state, true);
  EXPECT_TRUE(take_stop_requested(state));
  EXPECT_FALSE(take_stop_requested(state));
  set_kill_switch_active(state, true);
  EXPECT_TRUE(is_kill_switch_active(state));
}

TEST(SingboxState, PoisonedLocks) {
  SingboxState state;
  set_stop_requested(state, true);
  set_kill_switch_active(state, true);
  state.child().with([](SingboxChild& slot) {
    slot = {1, std::make_unique<FakeChild>(std::make_shared<FakeChild::Probe>())};
  });
  poison(state.child());
  poison(state.stop_requested());
  poison(state.kill_switch_active());

  EXPECT_FALSE(is_singbox_running(state));
  EXPECT_EQ(stop_singbox_child(state).error(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(take_stop_requested(state));
  EXPECT_FALSE(is_kill_switch_active(state));
  set_kill_switch_active(state, false);  // no effect, no failure
  set_stop_requested(state, false);
}

TEST(SingboxState, DataDirAndTextFile) {
  kv::testing::TempDir tmp;
  platform::FixedAppDirs dirs{tmp.path() / "roaming", tmp.path() / "local"};
  auto dir = singbox_data_dir(dirs);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp.path() / "local" / "singbox");
  EXPECT_EQ(singbox_data_dir(dirs), dir);

  const auto file = *dir / "active.json";
  ASSERT_TRUE(write_text_file(file, "a much longer first text"));
  ASSERT_TRUE(write_text_file(file, "short"));
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "short");

  platform::FixedAppDirs blocked{tmp.path() / "roaming", tmp.path() / "blocked"};
  std::filesystem::create_directories(tmp.path() / "blocked");
  std::ofstream(tmp.path() / "blocked" / "singbox") << "a file";
  auto error = singbox_data_dir(blocked);
  ASSERT_FALSE(error);
  EXPECT_NE(error.error().find("(os error "), std::string::npos) << error.error();

  platform::FixedAppDirs nowhere{fail("unknown path"), fail("unknown path")};
  EXPECT_EQ(singbox_data_dir(nowhere).error(), "unknown path");
}

}  // namespace
}  // namespace kv::engine

namespace kv::engine {
namespace {

TEST(SingboxState, ExitStopsTheChildAndClosesForLaterStarts) {
  SingboxState state;
  auto probe = std::make_shared<kv::testing::FakeChild::Probe>();
  state.child().with([&](SingboxChild& slot) {
    slot = {1, std::make_unique<kv::testing::FakeChild>(probe)};
  });
  stop_for_exit(state);
  EXPECT_EQ(probe->terminations, 1);
  EXPECT_TRUE(state.closed_for_exit());
  EXPECT_TRUE(take_stop_requested(state));
}

}  // namespace
}  // namespace kv::engine
