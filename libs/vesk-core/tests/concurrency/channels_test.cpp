// The broadcast channel and the watched value.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "run.hpp"
#include "vesk/core/runtime.hpp"

namespace vesk::core::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::run;
using Received = Broadcast<int>::Received;

// Blocks until the receive ends, so call it only when an event is held or the senders are gone. A
// failed receive is reported and then stands in as Closed, which lets the caller go on to its own
// comparison.
Received take(Broadcast<int>::Receiver& r) {
  auto got = run(r.recv());
  EXPECT_TRUE(got.has_value());
  return got.value_or(Received(Closed{}));
}

TEST(Broadcast, EventsGoToTheReceiversSubscribedWhenTheyWereSent) {
  Broadcast<int> events(8);
  EXPECT_FALSE(events.send(1));  // nobody subscribed: lost
  auto a = events.subscribe();
  EXPECT_TRUE(events.send(2));
  auto b = events.subscribe();
  EXPECT_TRUE(events.send(3));
  EXPECT_EQ(events.receivers(), 2u);
  EXPECT_EQ(take(a), Received(2));
  EXPECT_EQ(take(a), Received(3));
  EXPECT_EQ(take(b), Received(3));
  {
    // Moving a receiver hands over its subscription: the count stays at 2, and falls to 1 when the
    // new owner leaves the scope.
    auto c = std::move(b);
    EXPECT_EQ(events.receivers(), 2u);
  }
  EXPECT_EQ(events.receivers(), 1u);
}

TEST(Broadcast, ALaggingReceiverIsToldHowManyItMissed) {
  Broadcast<int> events(3);
  auto slow = events.subscribe();
  auto fast = events.subscribe();
  // The slow receiver reads nothing here, yet send() goes on: a full buffer pushes out the oldest
  // event instead of holding up the sender.
  for (int i = 1; i <= 4; ++i) {
    events.send(i);
    EXPECT_EQ(take(fast), Received(i));
  }
  for (int i = 5; i <= 8; ++i) events.send(i);
  // slow: 1..8 sent, 6..8 held.
  EXPECT_EQ(take(slow), Received(Lagged{5}));
  EXPECT_EQ(take(slow), Received(6));
  // The fast one had read up to 4. Of 5 to 8 only 6, 7 and 8 are held, so it missed just one.
  EXPECT_EQ(take(fast), Received(Lagged{1}));
  EXPECT_EQ(take(fast), Received(6));
  // Both have read 6, so pushing it out to make room for 9 costs neither of them anything.
  events.send(9);
  for (int i : {7, 8, 9}) {
    EXPECT_EQ(take(slow), Received(i));
    EXPECT_EQ(take(fast), Received(i));
  }
}

TEST(Broadcast, ReceiversEndWhenTheLastSenderGoes) {
  auto clock = std::make_shared<ManualClock>();
  std::optional<Broadcast<int>> sender(std::in_place, 4);
  auto r = sender->subscribe();
  // A copy is a sender in its own right, so resetting the first one below must not end the
  // channel.
  std::optional<Broadcast<int>> copy(*sender);
  sender->send(1);
  sender.reset();
  copy->send(2);
  // A waiting receive gives up on the clock; nothing is lost by it.
  EXPECT_EQ(take(r), Received(1));
  EXPECT_EQ(take(r), Received(2));
  // The receiver and clock are passed as parameters, not captured: a coroutine keeps its
  // parameters, but the captures of a temporary lambda are gone once the statement ends. Index 1
  // means that the sleep finished first.
  auto patient = Runtime::global().spawn(
      [](Broadcast<int>::Receiver* r, std::shared_ptr<ManualClock> c) -> Task<std::size_t> {
        co_return (co_await (r->recv() || c->sleep_for(1s))).index();
      }(&r, clock));
  while (clock->sleepers() == 0) std::this_thread::yield();
  clock->advance(1s);
  EXPECT_EQ(patient.get(), 1u);
  copy->send(3);
  copy.reset();
  EXPECT_EQ(take(r), Received(3));  // what is held, then the end
  EXPECT_EQ(take(r), Received(Closed{}));
  EXPECT_EQ(take(r), Received(Closed{}));
}

TEST(Broadcast, ReceiversOnOtherTasksSeeEveryEventOrItsCount) {
  static constexpr int kEvents = 2000;
  Broadcast<int> events(16);
  std::vector<std::future<std::pair<long, std::uint64_t>>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(Runtime::global().spawn(
        [](Broadcast<int>::Receiver r) -> Task<std::pair<long, std::uint64_t>> {
          long seen = 0;  // events received plus events missed
          std::uint64_t last = 0;
          for (;;) {
            auto got = co_await r.recv();
            if (!got || std::holds_alternative<Closed>(*got)) break;
            if (auto* lag = std::get_if<Lagged>(&*got)) {
              seen += static_cast<long>(lag->missed);
              // Counting the missed events in keeps the order check valid: after 10 and a lag of
              // 5, last is 15 and the next value must be 16.
              last += lag->missed;
              continue;
            }
            const int value = std::get<int>(*got);
            EXPECT_EQ(static_cast<std::uint64_t>(value), last + 1);  // in order, none twice
            last = static_cast<std::uint64_t>(value);
            ++seen;
          }
          // Each subscription is made before the sender starts, so received and missed together
          // must come to all 2000.
          co_return std::pair(seen, last);
        }(events.subscribe())));
  }
  auto sender = Runtime::global().spawn([](Broadcast<int> events) -> Task<void> {
    for (int i = 1; i <= kEvents; ++i) {
      events.send(i);
      // Gives the readers a chance to run in between. 64 events are four times what the buffer
      // holds, so a reader may still lag, and the counts must add up either way.
      if (i % 64 == 0) co_await run_blocking([] { std::this_thread::yield(); });
    }
  }(std::move(events)));
  // The channel was moved into the sender's coroutine and ends with it; that is what lets the
  // readers leave their loops.
  sender.get();
  for (auto& r : readers) {
    auto [seen, last] = r.get();
    EXPECT_EQ(seen, kEvents);
    EXPECT_EQ(last, static_cast<std::uint64_t>(kEvents));
  }
}

TEST(Watch, ReceiversSeeChangesAndTheEndOfTheSender) {
  auto clock = std::make_shared<ManualClock>();
  std::optional<Watch<bool>> stop(std::in_place, false);
  auto a = stop->subscribe();
  EXPECT_FALSE(a.get());
  // Nothing new yet: the wait gives up on the clock.
  auto patient = Runtime::global().spawn(
      [](Watch<bool>::Receiver r, std::shared_ptr<ManualClock> c) -> Task<std::size_t> {
        co_return (co_await (r.changed() || c->sleep_for(1s))).index();
      }(a, clock));
  while (clock->sleepers() == 0) std::this_thread::yield();
  clock->advance(1s);
  EXPECT_EQ(patient.get(), 1u);

  // Waiters on other tasks are all woken by one send; each sees the change once.
  std::vector<std::future<std::pair<bool, bool>>> waiters;
  // Subscribing happens on this thread before the send, so a waiter whose task starts late still
  // finds the change.
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(
        Runtime::global().spawn([](Watch<bool>::Receiver r) -> Task<std::pair<bool, bool>> {
          bool changed = co_await r.changed();
          co_return std::pair(changed, r.get());
        }(stop->subscribe())));
  }
  stop->send(true);
  for (auto& w : waiters) EXPECT_EQ(w.get(), std::pair(true, true));
  EXPECT_TRUE(run(a.changed()));
  EXPECT_TRUE(a.get());
  auto late = stop->subscribe();  // has seen the current value
  stop.reset();
  EXPECT_FALSE(run(a.changed()));
  EXPECT_FALSE(run(late.changed()));
  EXPECT_TRUE(late.get());  // the last value stays readable
}

TEST(Watch, AChangeSentWhileNobodyWaitsIsNotMissed) {
  Watch<int> value(0);
  auto r = value.subscribe();
  value.send(1);
  value.send(2);
  EXPECT_TRUE(run(r.changed()));  // two sends, one change seen
  EXPECT_EQ(r.get(), 2);
  // The copy has already seen 2, so only the 3 can wake it, whether it is sent before or after the
  // wait begins. -1 would mean that the sender had gone.
  auto waiting = Runtime::global().spawn([](Watch<int>::Receiver r) -> Task<int> {
    if (!co_await r.changed()) co_return -1;
    co_return r.get();
  }(r));
  value.send(3);
  EXPECT_EQ(waiting.get(), 3);
}

}  // namespace
}  // namespace vesk::core::runtime
