#include "vesk/core/fault.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vesk::core::fault {
namespace {

using Kind = FaultPoint::Kind;

TEST(FaultSlot, FiresOnceForTheArmedPointOnly) {
  FaultSlot slot(FaultPoint{Kind::AfterUploadBeforeCommit});
  EXPECT_TRUE(slot.armed());
  EXPECT_FALSE(slot.fire(FaultPoint{Kind::AfterBeginBeforeRecord}));
  EXPECT_FALSE(slot.fire(FaultPoint{Kind::AfterCommitBeforeRecord}));
  EXPECT_FALSE(slot.fire_after_parts(100));
  EXPECT_TRUE(slot.fire(FaultPoint{Kind::AfterUploadBeforeCommit}));
  EXPECT_FALSE(slot.armed());
  EXPECT_FALSE(slot.fire(FaultPoint{Kind::AfterUploadBeforeCommit}));

  FaultSlot empty;
  EXPECT_FALSE(empty.armed());
  EXPECT_FALSE(empty.fire(FaultPoint{Kind::AfterBeginBeforeRecord}));
  EXPECT_FALSE(empty.fire_after_parts(0));
}

TEST(FaultSlot, AfterPartsCounts) {
  struct Case {
    std::uint32_t armed;
    std::vector<std::uint32_t> counts;  // reported one after the other
    std::optional<std::size_t> fires_at;
  } cases[] = {
      {0, {1, 2}, 0},  // 0 and 1 both fire after the first part
      {1, {1, 2}, 0},
      {3, {1, 2}, std::nullopt},  // a phase of two parts: stays armed
      {3, {1, 2, 1, 2, 3}, 4},    // ...and fires in a later phase that reaches three
      {2, {5}, 0},                // a count that jumps past n
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.armed);
    FaultSlot slot(FaultPoint::after_parts(c.armed));
    std::optional<std::size_t> fired;
    for (std::size_t i = 0; i < c.counts.size(); ++i) {
      if (auto p = slot.fire_after_parts(c.counts[i])) {
        EXPECT_FALSE(fired) << "fired twice";
        // The point carries the armed n, whatever count reached it.
        EXPECT_EQ(*p, FaultPoint::after_parts(c.armed));
        fired = i;
      }
    }
    EXPECT_EQ(fired, c.fires_at);
    EXPECT_EQ(slot.armed(), !c.fires_at);
  }
  // fire() with the parts point needs the same n.
  FaultSlot slot(FaultPoint::after_parts(2));
  EXPECT_FALSE(slot.fire(FaultPoint::after_parts(3)));
  EXPECT_TRUE(slot.fire(FaultPoint::after_parts(2)));
}

TEST(FaultSlot, DebugText) {
  EXPECT_EQ(FaultPoint{Kind::AfterBeginBeforeRecord}.debug_text(), "AfterBeginBeforeRecord");
  EXPECT_EQ(FaultPoint{Kind::AfterUploadBeforeCommit}.debug_text(), "AfterUploadBeforeCommit");
  EXPECT_EQ(FaultPoint::after_parts(2).debug_text(), "AfterParts(2)");
  EXPECT_EQ(FaultPoint{Kind::AfterCommitBeforeRecord}.debug_text(), "AfterCommitBeforeRecord");
}

// Many threads reach the armed point at once: exactly one of them fails.
TEST(FaultSlot, ExactlyOneOfManyFires) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    FaultSlot commit(FaultPoint{Kind::AfterCommitBeforeRecord});
    FaultSlot parts(FaultPoint::after_parts(3));
    std::atomic<int> ready{0}, commit_fired{0}, parts_fired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        if (commit.fire(FaultPoint{Kind::AfterCommitBeforeRecord})) ++commit_fired;
        if (parts.fire_after_parts(static_cast<std::uint32_t>(t))) ++parts_fired;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(commit_fired, 1);
    EXPECT_EQ(parts_fired, 1);
    EXPECT_FALSE(commit.armed() || parts.armed());
  }
}

}  // namespace
}  // namespace vesk::core::fault
