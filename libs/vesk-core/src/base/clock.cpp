// The real clock and the hand-driven one of the tests.

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "vesk/core/runtime.hpp"

namespace vesk::core::runtime {
namespace {

// Sleeps here follow real time: each call owns its own timer, so nothing is shared between
// sleepers and no lock is needed.
class SystemClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t now_ms() const override {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return static_cast<std::int64_t>(ns / 1'000'000);  // rounds toward zero
  }
  Task<bool> sleep_until(TimePoint deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // The error comes back as a value instead of an exception; a wait cut short, for instance by
    // cancellation, gives false.
    auto [ec] = co_await timer.async_wait(kAsTuple);
    co_return !ec;
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  // Lives until the process ends, like the runtime whose tasks read it.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

ManualClock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::int64_t ManualClock::now_ms() const {
  std::lock_guard lock(mu_);
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall_).count();
}

Task<bool> ManualClock::sleep_until(TimePoint deadline) {
  std::shared_ptr<Sleeper> s;
  {
    // The lock covers both the check and the insertion, so advance() cannot move the time between
    // them and miss this sleeper. Awaiting the executor does not suspend the coroutine, so the
    // lock is not held across a suspension.
    std::lock_guard lock(mu_);
    if (deadline <= now_) co_return true;
    s = std::make_shared<Sleeper>(co_await asio::this_coro::executor);
    sleepers_.emplace(deadline, s);
  }
  auto [ec, unused] = co_await s->bell.async_receive(kAsTuple);
  if (!ec) co_return true;
  std::lock_guard lock(mu_);
  // advance() may have woken us at the same moment; then the entry is gone already.
  for (auto it = sleepers_.lower_bound(deadline); it != sleepers_.end() && it->first == deadline;
       ++it) {
    // Sleepers may share a deadline, so the pointer picks out this call's own entry.
    if (it->second == s) {
      sleepers_.erase(it);
      co_return false;
    }
  }
  co_return true;
}

void ManualClock::advance(Duration d) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    wall_ += d;
    // A deadline equal to the new time is due, matching the check in sleep_until(). From 100,
    // advancing by 50 wakes deadlines 120 and 150 but leaves 160.
    auto end = sleepers_.upper_bound(now_);
    for (auto it = sleepers_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    sleepers_.erase(sleepers_.begin(), end);
  }
  // Rung after mu_ is released, because a woken sleeper may have to take it.
  for (auto& s : due) detail::ring(s->bell);
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

}  // namespace vesk::core::runtime
