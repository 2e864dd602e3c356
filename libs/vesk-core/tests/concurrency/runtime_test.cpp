/*
 * Drives coroutines on real worker threads and checks how wakes, permits, locks and clocks behave
 * when waits complete, are given up or race. The test thread blocks in run() until a coroutine
 * ends, and results gathered inside it are mostly compared outside. Timeouts depend on a manual
 * clock, which a second coroutine advances once sleepers() shows that a sleeper is registered.
 * Polling loops inside coroutines yield through run_blocking, so that they don't spin on a worker.
 */
#include "vesk/core/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <random>

#include "run.hpp"

namespace vesk::core::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using testing::run;

std::string thread_name() {
  char name[32] = {};
  // Linux limits a thread name to 16 bytes with its terminator, so 32 are enough. The buffer
  // starts zeroed and stays a terminated string even if the call fails.
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Runtime, WorkersAndBlockingPool) {
  auto names = run([]() -> Task<std::pair<std::string, std::string>> {
    std::string worker = thread_name();
    std::string blocking = co_await run_blocking([] { return thread_name(); });
    // A callable that returns nothing must also bring the coroutine back to a worker.
    co_await run_blocking([] {});
    // Back on a worker after the blocking call.
    EXPECT_EQ(thread_name(), "vesk-core");
    co_return std::pair{worker, blocking};
  }());
  EXPECT_EQ(names.first, "vesk-core");
  EXPECT_NE(names.second, "vesk-core");
}

TEST(WakeSignal, KeepsOnePendingWake) {
  auto result = run([]() -> Task<std::vector<std::size_t>> {
    auto clock = std::make_shared<ManualClock>();
    WakeSignal signal;
    std::vector<std::size_t> seen;
    // Two notifies leave a single wake: the first wait takes it and reports index 0, so the second
    // wait has nothing to take and must run into its deadline, index 1.
    signal.notify();
    signal.notify();  // folds into the one kept
    seen.push_back((co_await (signal.wait() || clock->sleep_for(1s))).index());
    // Nothing is pending now: the wait is given up when the clock reaches the deadline.
    auto waiter = [](WakeSignal* s, std::shared_ptr<ManualClock> c) -> Task<std::size_t> {
      co_return (co_await (s->wait() || c->sleep_for(1s))).index();
    };
    // The clock moves only after the sleep is registered. Advancing earlier would put the
    // sleeper's deadline beyond the new time, and nothing would advance the clock again.
    auto mover = [](std::shared_ptr<ManualClock> c) -> Task<void> {
      while (c->sleepers() == 0) co_await run_blocking([] { std::this_thread::yield(); });
      c->advance(1s);
    };
    // Both tasks run together, and since the mover yields void, the combined result is just the
    // waiter's index.
    seen.push_back(co_await (waiter(&signal, clock) && mover(clock)));
    // A waiter that is already waiting is woken by the next notify.
    auto notifier = [](WakeSignal* s, std::shared_ptr<ManualClock> c) -> Task<void> {
      while (c->sleepers() == 0) co_await run_blocking([] { std::this_thread::yield(); });
      s->notify();
    };
    seen.push_back(co_await (waiter(&signal, clock) && notifier(&signal, clock)));
    co_return seen;
  }());
  EXPECT_EQ(result, (std::vector<std::size_t>{0, 1, 0}));
}

// A receive that was given up must not make the channel refuse what is sent before the next
// receive starts: the sync loop gives up the waits of every wake-up but one at each turn, and
// a transfer's caller that gives up waits again for the transfer to let go.
TEST(WakeSignal, AWakeSentAfterAGivenUpWaitIsKept) {
  auto kept = run([]() -> Task<std::pair<bool, bool>> {
    auto clock = std::make_shared<ManualClock>();
    WakeSignal signal;
    // With room for one message, a ring is kept even when no receive is waiting.
    detail::Bell bell(co_await asio::this_coro::executor, 1);
    auto given_up = [](WakeSignal* s, detail::Bell* b, std::shared_ptr<ManualClock> c)
        -> Task<void> {
      auto received = [](detail::Bell* b) -> Task<bool> {
        // Taking the error code as a value makes a cancelled receive end normally with false
        // instead of throwing.
        auto [ec, unused] = co_await b->async_receive(kAsTuple);
        co_return !ec;
      };
      // Neither side of the inner pair is ever satisfied here, so the clock wins with index 1 and
      // both pending waits are cancelled.
      auto r = co_await ((s->wait() && received(b)) || c->sleep_for(1s));
      EXPECT_EQ(r.index(), 1u);
    };
    auto mover = [](std::shared_ptr<ManualClock> c) -> Task<void> {
      while (c->sleepers() == 0) co_await run_blocking([] { std::this_thread::yield(); });
      c->advance(1s);
    };
    co_await (given_up(&signal, &bell, clock) && mover(clock));
    signal.notify();
    detail::ring(bell);
    // Neither call waits, so both succeed only if the wakes sent just above were stored and not
    // handed to the abandoned waits.
    co_return std::pair{signal.try_take(), bell.try_receive([](std::error_code, int) {})};
  }());
  EXPECT_TRUE(kept.first);
  EXPECT_TRUE(kept.second);
}

TEST(Semaphore, ServesWaitersInArrivalOrderAndLetsThemGiveUp) {
  auto order = run([]() -> Task<std::vector<int>> {
    auto sem = Semaphore::create(1);
    auto clock = std::make_shared<ManualClock>();
    auto ex = co_await asio::this_coro::executor;
    // Holding the sole permit forces the three tasks below to queue.
    auto first = sem->try_acquire();
    EXPECT_TRUE(first.has_value());
    EXPECT_FALSE(sem->try_acquire().has_value());

    auto order = std::make_shared<std::vector<int>>();
    // The permit lives until the coroutine ends, so the push happens while it is held. That keeps
    // writers of the unlocked vector apart and puts 1 in it before 3 is served.
    auto waiter = [](std::shared_ptr<Semaphore> s, std::shared_ptr<std::vector<int>> out,
                     int n) -> Task<void> {
      auto p = co_await s->acquire();
      if (p) out->push_back(n);
    };
    // Waiter 2 gives up when the clock reaches its deadline.
    auto impatient = [](std::shared_ptr<Semaphore> s, std::shared_ptr<ManualClock> c,
                        std::shared_ptr<std::vector<int>> out) -> Task<void> {
      auto r = co_await (s->acquire() || c->sleep_for(5s));
      if (r.index() == 0) out->push_back(2);
    };
    std::vector<std::future<void>> done;
    // Starts a task without awaiting it. After each start the test polls waiting(), because tasks
    // started back to back could queue in another order on several workers.
    auto spawn = [&](Task<void> t) {
      done.push_back(asio::co_spawn(ex, std::move(t), asio::use_future));
    };
    spawn(waiter(sem, order, 1));
    while (sem->waiting() < 1) co_await run_blocking([] { std::this_thread::yield(); });
    spawn(impatient(sem, clock, order));
    while (sem->waiting() < 2) co_await run_blocking([] { std::this_thread::yield(); });
    spawn(waiter(sem, order, 3));
    while (sem->waiting() < 3) co_await run_blocking([] { std::this_thread::yield(); });

    // The queue must shrink from 3 to 2 before the permit is released; otherwise waiter 2 might
    // still be served.
    clock->advance(5s);
    while (sem->waiting() > 2) co_await run_blocking([] { std::this_thread::yield(); });
    first.reset();  // handing over: 1, then 3
    // Waiting on a future blocks its thread, so it is done off the workers that the tasks may
    // need.
    for (auto& f : done) co_await run_blocking([&f] { f.wait(); });
    EXPECT_EQ(sem->available(), 1u);
    co_return *order;
  }());
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(Semaphore, PermitsOutliveTheirHandleAndNoneLeakUnderRacingGiveUps) {
  auto sem = Semaphore::create(2);
  auto held = sem->try_acquire();
  std::weak_ptr<Semaphore> weak = sem;
  sem.reset();
  EXPECT_FALSE(weak.expired());  // the permit keeps it alive
  held.reset();
  EXPECT_TRUE(weak.expired());

  auto slots = Semaphore::create(3);
  std::atomic<int> inside{0}, most{0}, finished{0};
  std::vector<std::future<void>> tasks;
  // The fixed seed repeats the same waits of 0 to 299 microseconds on each run, while the
  // scheduling still varies.
  std::mt19937 rng(42);
  for (int i = 0; i < 200; ++i) {
    auto patience = std::chrono::microseconds(rng() % 300);
    // Everything the task needs is passed as a parameter, which the coroutine keeps. A capture
    // would dangle, as the lambda object is gone at the end of this statement.
    tasks.push_back(Runtime::global().spawn([](std::shared_ptr<Semaphore> s, auto patience,
                                               std::atomic<int>* inside, std::atomic<int>* most,
                                               std::atomic<int>* finished) -> Task<void> {
      // Index 0 alone is not enough: the result inside must also hold a permit. It stays in r
      // until the task ends, after inside has been lowered, so inside cannot exceed the permits
      // handed out.
      auto r = co_await (s->acquire() || system_clock()->sleep_for(patience));
      if (r.index() == 0 && std::get<0>(r)) {
        int now = ++*inside;
        int seen = most->load();
        // Raises the maximum without a lock. A failed exchange reloads seen: with now at 2, if
        // another task has just stored 3, seen becomes 3 and the loop ends.
        while (now > seen && !most->compare_exchange_weak(seen, now)) {
        }
        co_await system_clock()->sleep_for(std::chrono::microseconds(50));
        --*inside;
      }
      ++*finished;
    }(slots, patience, &inside, &most, &finished)));
  }
  // The tasks point to counters on this stack frame, so all must finish before the test returns.
  for (auto& t : tasks) t.get();
  EXPECT_EQ(finished, 200);
  EXPECT_LE(most, 3);
  // A permit lost when a give-up meets a handover would leave fewer than 3 here, and a forgotten
  // waiter would keep waiting() above 0.
  EXPECT_EQ(slots->available(), 3u);
  EXPECT_EQ(slots->waiting(), 0u);
}

TEST(AsyncLock, OnePermit) {
  AsyncLock lock;
  auto g = lock.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(lock.try_lock().has_value());
  // Without this release, the lock() below would wait forever, since this thread holds the guard
  // and blocks in run().
  g.reset();
  auto again =
      run([](AsyncLock* l) -> Task<bool> { co_return (co_await l->lock()).has_value(); }(&lock));
  EXPECT_TRUE(again);
}

TEST(ManualClock, WakesSleepersInDeadlineOrder) {
  auto clock = std::make_shared<ManualClock>();
  std::vector<std::future<bool>> sleepers;
  // Started out of deadline order, so sleepers[0] waits three seconds, sleepers[1] one and
  // sleepers[2] two.
  for (int n : {3, 1, 2}) {
    sleepers.push_back(Runtime::global().spawn(clock->sleep_for(std::chrono::seconds(n))));
  }
  while (clock->sleepers() < 3) std::this_thread::yield();
  clock->advance(1500ms);
  EXPECT_TRUE(sleepers[1].get());  // the one-second sleeper, and only it
  EXPECT_EQ(clock->sleepers(), 2u);
  // The clock now stands at 11.5 s, past the remaining deadlines of 2 s and 3 s.
  clock->advance(10s);
  EXPECT_TRUE(sleepers[0].get());
  EXPECT_TRUE(sleepers[2].get());
  EXPECT_EQ(clock->sleepers(), 0u);
  EXPECT_TRUE(run(clock->sleep_until(clock->now())));  // a deadline already passed
}

TEST(ManualClock, AdvancingMovesSteadyAndWallTimeTogether) {
  ManualClock clock(-1'500);  // a wall clock set before the epoch
  const auto start = clock.now();
  EXPECT_EQ(clock.now_ms(), -1'500);
  // Crosses zero: -1500 + 2001 = 501.
  clock.advance(2'001ms);
  EXPECT_EQ(clock.now_ms(), 501);
  // One nanosecond short of a millisecond: the wall time stays at 501, while the steady time
  // checked below keeps the fraction.
  clock.advance(999'999ns);  // whole milliseconds only
  EXPECT_EQ(clock.now_ms(), 501);
  EXPECT_EQ(clock.now() - start, 2'001ms + 999'999ns);
  EXPECT_EQ(ManualClock().now_ms(), ManualClock::kStartMs);

  // The real clock's wall time is the system clock's, and its steady time does not go back.
  auto real = system_clock();
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto steady = real->now();
  const auto ms = real->now_ms();
  EXPECT_GE(ms, before);
  // A minute of leeway tolerates a slow machine but still catches a wrong unit or epoch.
  EXPECT_LT(ms - before, 60'000);
  EXPECT_GE(real->now(), steady);
}

}  // namespace
}  // namespace vesk::core::runtime
