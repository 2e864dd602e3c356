// The task set and the bounded window.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <stdexcept>

#include "run.hpp"
#include "vesk/core/runtime.hpp"

namespace vesk::core::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::run;

// Sleeps `n` seconds on the clock, then yields n.
Task<int> sleeper(std::shared_ptr<ManualClock> clock, int n) {
  co_await clock->sleep_for(std::chrono::seconds(n));
  co_return n;
}

// Tasks start on worker threads, so a test waits here before moving the clock: a sleep begun after
// an advance would count from the later time and still be pending. There is no timeout, so n must
// not exceed the sleeps that will really start.
void wait_for_sleepers(const ManualClock& clock, std::size_t n) {
  while (clock.sleepers() < n) std::this_thread::yield();
}

TEST(TaskSet, HandsBackResultsAsTasksFinishOrInSpawnOrder) {
  for (auto order : {TaskSet<int>::Order::Finished, TaskSet<int>::Order::Started}) {
    auto clock = std::make_shared<ManualClock>();
    TaskSet<int> set(order);
    EXPECT_EQ(run(set.next()), std::nullopt);  // nothing spawned
    // The lengths differ from the spawn order, so finish order (1, 2, 3) and spawn order (3, 1, 2)
    // can't be confused.
    for (int n : {3, 1, 2}) set.spawn(sleeper(clock, n));
    EXPECT_EQ(set.size(), 3u);
    wait_for_sleepers(*clock, 3);
    std::vector<int> got;
    if (order == TaskSet<int>::Order::Finished) {
      for (int i = 0; i < 3; ++i) {
        // Each step makes one more sleeper due, and its result is taken before the next step, so
        // thread scheduling can't change the order.
        clock->advance(1s);
        got.push_back(*run(set.next()));
      }
      EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    } else {
      clock->advance(2s);  // 1 and 2 are done, but 3 was spawned first
      // Spawned rather than run, because this thread must stay free to advance the clock that the
      // wait depends on.
      auto first = Runtime::global().spawn(set.next());
      EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
      clock->advance(1s);
      got.push_back(*first.get());
      got.push_back(*run(set.next()));
      got.push_back(*run(set.next()));
      EXPECT_EQ(got, (std::vector<int>{3, 1, 2}));
    }
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(run(set.next()), std::nullopt);
  }
}

TEST(TaskSet, AGivenUpWaitLosesNoResultAndExceptionsComeBack) {
  auto clock = std::make_shared<ManualClock>();
  auto signal = std::make_shared<WakeSignal>();
  TaskSet<int> set;
  // The signal is a parameter, not a capture: the coroutine frame keeps its parameters, while
  // captures would die with the temporary lambda at the end of this statement.
  set.spawn([](std::shared_ptr<WakeSignal> s) -> Task<int> {
    co_await s->wait();
    co_return 7;
  }(signal));
  auto patient = Runtime::global().spawn(
      [](TaskSet<int>* set, std::shared_ptr<ManualClock> c) -> Task<std::size_t> {
        // The index tells which side finished first: 0 for the set's result, 1 for the sleep.
        co_return (co_await (set->next() || c->sleep_for(1s))).index();
      }(&set, clock));
  wait_for_sleepers(*clock, 1);
  clock->advance(1s);
  EXPECT_EQ(patient.get(), 1u);  // the clock won; the task still runs
  EXPECT_EQ(set.size(), 1u);
  signal->notify();
  // The abandoned next() must not have consumed anything, so a later call still gets the 7.
  EXPECT_EQ(run(set.next()), 7);

  set.spawn([]() -> Task<int> {
    throw std::runtime_error("task failed");
    // Never reached, but it makes the lambda a coroutine; without it the exception would leave the
    // call itself instead of the task.
    co_return 0;
  }());
  EXPECT_THROW(run(set.next()), std::runtime_error);
  EXPECT_TRUE(set.empty());
}

TEST(TaskSet, DroppingTheSetCancelsTheTasksStillRunning) {
  auto woken = std::make_shared<std::promise<bool>>();
  auto result = woken->get_future();
  auto signal = std::make_shared<WakeSignal>();
  {
    TaskSet<int> set;
    // Nothing notifies the signal, so only dropping the set can end this wait.
    set.spawn(
        [](std::shared_ptr<WakeSignal> s, std::shared_ptr<std::promise<bool>> p) -> Task<int> {
          p->set_value(co_await s->wait());  // false: the wait was ended by the cancellation
          co_return 1;
        }(signal, woken));
    set.spawn([]() -> Task<int> { co_return 2; }());
  }
  EXPECT_FALSE(result.get());
}

TEST(TaskSet, ManyTasksOnTheWorkers) {
  static constexpr int kTasks = 300;
  auto total = run([]() -> Task<long> {
    TaskSet<int> set;
    for (int i = 1; i <= kTasks; ++i) {
      set.spawn([](int n) -> Task<int> {
        // Every third task goes through run_blocking, so 100 of the 300 take that detour and the
        // rest return directly.
        if (n % 3 == 0) co_await run_blocking([] { std::this_thread::yield(); });
        co_return n;
      }(i));
    }
    long sum = 0;
    int count = 0;
    // The loop ends on an empty optional, which next() gives once no task is left.
    while (auto n = co_await set.next()) {
      sum += *n;
      ++count;
    }
    EXPECT_EQ(count, kTasks);
    co_return sum;
  }());
  EXPECT_EQ(total, kTasks * (kTasks + 1) / 2);
}

TEST(Window, KeepsAtMostItsLimitInFlight) {
  auto clock = std::make_shared<ManualClock>();
  Window<int> window(2);
  EXPECT_TRUE(window.start(sleeper(clock, 1)));
  EXPECT_TRUE(window.start(sleeper(clock, 1)));
  EXPECT_TRUE(window.full());
  EXPECT_FALSE(window.start(sleeper(clock, 1)));  // not started
  wait_for_sleepers(*clock, 2);
  clock->advance(1s);
  // Finished but not taken: still in flight.
  EXPECT_TRUE(window.full());
  EXPECT_EQ(run(window.next()), 1);
  EXPECT_FALSE(window.full());
  EXPECT_EQ(Window<int>(0).limit(), 1u);

  // The usage loop: never more than the limit running at once, whatever the scheduling.
  static constexpr int kLimit = 3;
  auto peak = run([]() -> Task<int> {
    auto running = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    auto op = [](std::shared_ptr<std::atomic<int>> running,
                 std::shared_ptr<std::atomic<int>> most) -> Task<int> {
      int now = ++*running;
      int seen = most->load();
      // A failed exchange reloads `seen`, so the loop stops once another task has recorded a peak
      // at least as high: with now 2 and seen reloaded as 3, nothing is stored.
      while (now > seen && !most->compare_exchange_weak(seen, now)) {
      }
      co_await run_blocking([] { std::this_thread::yield(); });
      // Must come before the return: once the window sees this task finished it may start another,
      // and a late decrement would count both.
      --*running;
      co_return 1;
    };
    Window<int> w(kLimit);
    int done = 0;
    for (int i = 0; i < 60; ++i) {
      while (w.full()) done += *co_await w.next();
      EXPECT_TRUE(w.start(op(running, most)));
    }
    while (auto n = co_await w.next()) done += *n;
    EXPECT_EQ(done, 60);
    co_return most->load();
  }());
  EXPECT_LE(peak, kLimit);
  // Overlap depends on scheduling, so only a peak of one is certain.
  EXPECT_GE(peak, 1);
}

TEST(Window, InStartOrderAFinishedResultWaitsForEarlierOnes) {
  auto clock = std::make_shared<ManualClock>();
  Window<int> window(4, Window<int>::Order::Started);
  for (int n : {2, 1}) ASSERT_TRUE(window.start(sleeper(clock, n)));
  wait_for_sleepers(*clock, 2);
  clock->advance(1s);
  // The one-second task is due, yet both still count because neither result has been taken.
  EXPECT_EQ(window.size(), 2u);
  clock->advance(1s);
  EXPECT_EQ(run(window.next()), 2);
  EXPECT_EQ(run(window.next()), 1);
  EXPECT_TRUE(window.empty());
}

}  // namespace
}  // namespace vesk::core::runtime
