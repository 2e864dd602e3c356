#include "vesk/core/transfers.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <set>
#include <thread>

#include "../support.hpp"
#include "run.hpp"

namespace vesk::core::transfers {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using runtime::Runtime;
using runtime::Task;

// A clock whose sleeps return at once and are remembered.
class InstantClock : public runtime::Clock {
 public:
  TimePoint now() const override { return {}; }
  std::int64_t now_ms() const override { return 0; }
  Task<bool> sleep_until(TimePoint deadline) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(deadline - TimePoint{});
    co_return true;
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Duration> sleeps_;
};

using testing::run;

// Runs an operation that fails with `error` for its first `failures` runs, then yields 7.
struct Flaky {
  CoreError error;
  int failures;
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  Task<Result<int>> operator()() const {
    return
        [](CoreError e, int failures, std::shared_ptr<std::atomic<int>> runs) -> Task<Result<int>> {
          if (++*runs <= failures) co_return std::unexpected(e);
          co_return 7;
        }(error, failures, runs);
  }
};

TEST(RetryPolicy, Delays) {
  RetryPolicy p;
  struct Case {
    std::uint32_t n;
    Duration cap;
  };
  for (auto [n, cap] : {Case{0, 250ms}, Case{1, 500ms}, Case{2, 1000ms}, Case{5, 8000ms},
                        Case{40, 8000ms}, Case{0xFFFFFFFF, 8000ms}}) {
    Duration largest{};
    for (int i = 0; i < 300; ++i) {
      Duration d = p.delay(n);
      EXPECT_GE(d, 0ms);
      EXPECT_LE(d, cap);
      EXPECT_EQ(d % 1ms, 0ms);
      largest = std::max(largest, d);
    }
    EXPECT_GT(largest, cap / 2) << n;  // a draw over the whole range, not a fixed value
  }

  RetryPolicy zero;
  zero.base_delay = 0ms;
  for (std::uint32_t n : {0u, 3u, 100u}) EXPECT_EQ(zero.delay(n), 0ms);

  RetryPolicy fine;
  fine.max_delay = 1500us;
  std::set<Duration> seen;
  for (int i = 0; i < 200; ++i) seen.insert(fine.delay(3));
  EXPECT_EQ(seen, (std::set<Duration>{0ms, 1ms}));

  RetryPolicy huge;  // the doubling saturates instead of overflowing
  huge.base_delay = Duration::max() / 2;
  huge.max_delay = Duration::max();
  EXPECT_GE(huge.delay(16), 0ms);

  struct Journal {
    std::int64_t n;
    Duration delay;
  };
  for (auto [n, delay] : {Journal{0, 1s}, Journal{-3, 1s}, Journal{1, 2s}, Journal{8, 256s},
                          Journal{9, 300s}, Journal{25, 300s}, Journal{INT64_MAX, 300s}}) {
    EXPECT_EQ(p.journal_delay(n), delay) << n;
  }
  RetryPolicy long_journal;
  long_journal.journal_max_delay = Duration::max();
  EXPECT_EQ(long_journal.journal_delay(30), Duration(1s * (1 << 20)));
}

TEST(Transfers, RetriesTransientFailuresOnly) {
  struct Case {
    CoreError error;
    int runs;  // with max_attempts 4 and a failure every time
  };
  auto api = [](std::uint16_t status) {
    return CoreError::Api{status, types::Status::Unavailable, std::nullopt, "", std::nullopt};
  };
  const std::vector<Case> cases = {
      {CoreError::Network{"reset"}, 4},
      {CoreError::Integrity{"sha256 mismatch"}, 4},
      {api(408), 4},
      {api(429), 4},
      {api(500), 4},
      {api(503), 4},
      {api(409), 1},
      {api(499), 1},
      {CoreError::Storage{503}, 4},
      {CoreError::Storage{403}, 1},
      {CoreError::NotSignedIn{"x"}, 1},
      {CoreError::Plan{PlanBlock::StorageFull, "", 507, std::nullopt}, 1},
      {CoreError::Unexpected{"x"}, 1},
      {CoreError::Invalid{"x"}, 1},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<InstantClock>();
    Transfers t(4, RetryPolicy{}, clock);
    Flaky op{c.error, 100};
    auto r = run(t.retry("upload part", op));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error.message());  // the operation's own last error
    EXPECT_EQ(*op.runs, c.runs) << c.error.message();
    EXPECT_EQ(clock->sleeps().size(), static_cast<std::size_t>(c.runs - 1));
  }
}

TEST(Transfers, RetryWaitsFullJitterDelays) {
  testing::CapturedLog log;
  auto clock = std::make_shared<InstantClock>();
  RetryPolicy largest;  // the jitter's draw always the top of its range
  largest.draw = [](std::uint64_t max) { return max; };
  Transfers t(4, largest, clock);
  Flaky op{CoreError::Network{"connection reset"}, 100};
  auto r = run(t.retry("download", op));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(*op.runs, 4);
  auto sleeps = clock->sleeps();
  EXPECT_EQ(sleeps, (std::vector<Duration>{250ms, 500ms, 1000ms}));

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, log::Level::Debug);
    EXPECT_EQ(lines[i].target, "vesk_core::transfer");
    EXPECT_EQ(lines[i].message, "transient failure; retrying");
    EXPECT_EQ(lines[i].fields,
              fmt::format("what=download attempt={} error=network: connection reset wait={} ", i,
                          duration_text(sleeps[i])));
  }

  // One transient failure, then success: the caller sees only the success.
  Flaky once{CoreError::Storage{500}, 1};
  auto ok = run(t.retry("chunk upload", once));
  VESK_ASSERT_OK(ok);
  EXPECT_EQ(*ok, 7);
  EXPECT_EQ(*once.runs, 2);

  for (std::uint32_t attempts : {0u, 1u}) {
    RetryPolicy single;
    single.max_attempts = attempts;
    Flaky op1{CoreError::Network{"x"}, 100};
    EXPECT_FALSE(run(Transfers(1, single, clock).retry("x", op1)).has_value());
    EXPECT_EQ(*op1.runs, 1);
  }

  EXPECT_EQ(duration_text(0ms), "0ns");
  EXPECT_EQ(duration_text(412ms), "412ms");
  EXPECT_EQ(duration_text(1500ms), "1.5s");
  EXPECT_EQ(duration_text(8s), "8s");
  EXPECT_EQ(duration_text(1500us), "1.5ms");
}

TEST(Transfers, RetrySleepsOnTheClock) {
  auto clock = std::make_shared<runtime::ManualClock>();
  RetryPolicy policy;
  policy.base_delay = 1s;
  policy.max_delay = 1s;
  Transfers t(1, policy, clock);
  Flaky op{CoreError::Network{"x"}, 1};
  auto result = Runtime::global().spawn(t.retry("metadata commit", op));
  while (clock->sleepers() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*op.runs, 1);  // waiting, not retrying
  clock->advance(1s);      // the largest delay the policy can draw
  auto r = result.get();
  VESK_ASSERT_OK(r);
  EXPECT_EQ(*op.runs, 2);
}

// Takes a slot and keeps it in `held`, noting the order in which slots were granted.
Task<void> take(Transfers t, int i, std::vector<int>* order, std::vector<Transfers::Slot>* held) {
  auto slot = co_await t.slot();
  if (!slot) co_return;
  order->push_back(i);
  held->push_back(std::move(*slot));
}

TEST(Transfers, SlotsAreServedInOrderAndGivenBackOnDrop) {
  // One thread runs every task here, so the order of arrival is the order of spawning.
  asio::io_context io;
  std::vector<int> order;
  std::vector<Transfers::Slot> held;
  auto poll = [&io] {
    io.restart();  // it stops whenever it runs out of ready work
    io.poll();
  };

  Transfers none(0, RetryPolicy{});
  for (int i = 0; i < 2; ++i) asio::co_spawn(io, take(none, i, &order, &held), asio::detached);
  poll();
  EXPECT_EQ(order, std::vector<int>{0});  // 0 slots asked for: one slot
  held.clear();
  poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  held.clear();

  order.clear();
  Transfers t(4, RetryPolicy{});
  for (int i = 0; i < 7; ++i) {
    asio::co_spawn(io, take(t, i, &order, &held), asio::detached);
    poll();
  }
  ASSERT_EQ(order, (std::vector<int>{0, 1, 2, 3}));  // a fifth slot waits
  for (int expected = 4; expected < 7; ++expected) {
    held.erase(held.begin());  // dropping a slot wakes the waiter that came first
    poll();
    ASSERT_EQ(order.back(), expected);
    EXPECT_EQ(held.size(), 4u);
  }
}

}  // namespace
}  // namespace vesk::core::transfers
