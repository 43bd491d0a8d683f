#include "util/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace kv {
namespace {

void poison(Guarded<int>& g) {
  EXPECT_THROW(g.with([](int&) -> void { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(Guarded, ThrowingHolderPoisonsTheLockForGood) {
  Guarded<int> g(5);
  EXPECT_EQ(g.copy(), 5);
  poison(g);
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(g.copy(), std::nullopt);
  bool ran = false;
  EXPECT_FALSE(g.with([&](int& v) { ran = true, v = 1; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(g.with([](int& v) { return v; }), std::nullopt);
}

TEST(Guarded, UpdatesFromManyThreadsAreSerialised) {
  Guarded<int> g(0);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) g.with([](int& v) { ++v; });
    });
  }
  threads.clear();
  EXPECT_EQ(g.copy(), 4000);
}

}  // namespace
}  // namespace kv
