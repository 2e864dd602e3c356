// The sync loop's task: its start, its turns and its wait. A turn does what is due (watchers,
// plan refresh, journal pass, pull, prune), then the loop waits for the first of six
// wake-ups. The loop moves no journal state itself: the engine's pass claims and settles
// entries; the loop only announces what settled.
//
// Locks: none of its own. The engine's pass takes the journal-pass lock for the whole pass;
// every read goes through the state database's lock, one read at a time.

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <tuple>
#include <utility>

#include "engine/inner.hpp"
#include "vesk/core/log.hpp"
#include "vesk/core/sync.hpp"

namespace vesk::core::engine {

sync::SyncHandle Engine::start_sync(const sync::SyncConfig& config) const {
  // One receiver before the loop starts, kept for the first subscriber: otherwise what the
  // first turn announces before anyone subscribed would be lost.
  sync::Events events(256);
  auto first = events.subscribe();
  auto wake = std::make_shared<runtime::WakeSignal>();
  runtime::Watch<bool> stop(false);
  runtime::Watch<bool> abandon(false);
  sync::Loop loop(*this, events, wake, stop.subscribe(), config, abandon.subscribe());
  auto task = sync::TaskHandle::spawn(sync::Loop::run(std::move(loop)));
  return sync::SyncHandle(std::move(events), std::move(first), std::move(wake), std::move(stop),
                          std::move(abandon), std::move(task));
}

}  // namespace vesk::core::engine

namespace vesk::core::sync {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// A turn whose journal pass settled nothing waits at least this long before the next one, so
// an entry kept due while it waits behind another cannot make the turns follow each other
// without pause.
constexpr Duration kIdleTurnFloor = 1s;

enum class Arm : std::uint8_t { Stop, Journal, Stream, SyncNow, Deadline, Attached };
constexpr std::size_t kArms = 6;

void warn(std::string_view message, const CoreError& error) {
  log::emit(log::Level::Warn, kLogTarget, message, {{"error", error.message()}});
}

// One arm of the wait: true when it saw its wake-up, false when it was given up.
runtime::Task<bool> arm_wait(Loop* self, Arm arm, std::optional<TimePoint> deadline) {
  switch (arm) {
    case Arm::Stop:
      // Ends on a change of the flag and when its sending end is gone.
      co_await self->stop.changed();
      co_return true;
    case Arm::Journal:
      co_return co_await self->engine.inner()->journal_wake.wait();
    case Arm::Stream:
      co_return co_await self->stream_wake->wait();
    case Arm::SyncNow:
      co_return co_await self->wake->wait();
    case Arm::Attached:
      co_return co_await self->engine.inner()->attach_wake.wait();
    case Arm::Deadline:
      if (deadline) co_return co_await self->clock->sleep_until(*deadline);
      // No deadline: a signal nobody raises, so only giving up ends it.
      runtime::WakeSignal never(co_await asio::this_coro::executor);
      co_return co_await never.wait();
  }
  co_return false;
}

// Waits for the first of the arms, started in a cyclic order from a random one, so that
// of arms ready together each is as likely to win. Gives every arm that saw its wake-up: a
// signal taken by an arm that lost is handled by the same turn as the winner's, so several
// wake-ups during a turn make one more turn, not one each.
runtime::Task<std::array<bool, kArms>> wait_any(Loop* self, std::optional<TimePoint> deadline) {
  auto ex = co_await asio::this_coro::executor;
  const auto first = static_cast<std::size_t>(runtime::random_draw(kArms - 1));
  auto arm_at = [first](std::size_t k) { return static_cast<Arm>((first + k) % kArms); };
  auto op = [&](std::size_t k) {
    return asio::co_spawn(ex, arm_wait(self, arm_at(k), deadline), asio::experimental::deferred);
  };
  auto [order, e0, r0, e1, r1, e2, r2, e3, r3, e4, r4, e5, r5] =
      co_await asio::experimental::make_parallel_group(op(0), op(1), op(2), op(3), op(4), op(5))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::array<bool, kArms> got{r0, r1, r2, r3, r4, r5};
  const std::array<std::exception_ptr, kArms> failed{e0, e1, e2, e3, e4, e5};
  std::array<bool, kArms> fired{};
  fired[static_cast<std::size_t>(arm_at(order[0]))] = true;
  for (std::size_t k = 0; k < kArms; ++k) {
    // The stop arm counts only as the winner: given up, it still says it saw a change.
    if (arm_at(k) != Arm::Stop && !failed[k] && got[k]) {
      fired[static_cast<std::size_t>(arm_at(k))] = true;
    }
  }
  co_return fired;
}

// Completes once the turn in progress is to be given up; never when nobody can ask for that
// (no flag, or its sending end gone: a dropped handle lets the turn finish).
runtime::Task<void> abandoned(std::optional<runtime::Watch<bool>::Receiver> flag) {
  if (flag) {
    for (;;) {
      if (flag->get()) co_return;
      if (!co_await flag->changed()) break;
    }
    // The wait was given up (the turn's step ended first), or the flag's sending end is gone.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
  runtime::WakeSignal never(co_await asio::this_coro::executor);
  co_await never.wait();
}

}  // namespace

Loop::Loop(Engine engine_, Events events_, Signal wake_, runtime::Watch<bool>::Receiver stop_,
           SyncConfig config_, std::optional<runtime::Watch<bool>::Receiver> abandon_)
    : engine(std::move(engine_)),
      clock(engine.inner()->clock),
      events(std::move(events_)),
      wake(std::move(wake_)),
      stream_wake(std::make_shared<runtime::WakeSignal>()),
      stop(std::move(stop_)),
      abandon(std::move(abandon_)),
      config(config_) {}

void Loop::emit(SyncEvent event) { (void)events.send(std::move(event)); }

runtime::Task<void> Loop::report_retries(runtime::Watch<std::string>::Receiver retries) {
  while (co_await retries.changed()) {
    retry_reported = true;
    set_online(false, fmt::format("{}; retrying", retries.get()));
  }
  // Given up with the pass it ran beside; else the engine's transfers are gone, and there is
  // nothing more to tell.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  runtime::WakeSignal never(co_await asio::this_coro::executor);
  co_await never.wait();
}

runtime::Task<bool> Loop::push() {
  auto run = engine.process_journal();
  engine::JournalPass pass = co_await std::move(run);
  const bool settled = !pass.outcomes.empty();
  // The operations settled before a failure are final in the journal: they are announced
  // whether or not the pass went on to fail.
  if (settled) set_online(true);
  for (auto& outcome : pass.outcomes) {
    const bool branched = outcome.state == JournalState::Branched;
    const Id journal_id = outcome.journal_id;
    emit(SyncEvent::Finished{std::move(outcome)});
    if (!branched) continue;
    // No record of announced notices is kept: the notice is announced by the turn whose
    // pass branched its operation, and never again.
    auto notices = engine.conflicts();
    if (!notices) {
      warn("reading conflict notices", notices.error());
      continue;
    }
    for (auto& n : *notices) {
      if (n.journal_id == journal_id) {
        emit(SyncEvent::Conflict{std::move(n)});
        break;
      }
    }
  }
  if (pass.error) {
    on_error("process journal", *pass.error);
    co_return settled;
  }
  report_plan();
  check_offline();
  co_return settled;
}

runtime::Task<void> Loop::run(Loop self) {
  bool journal_due = true;
  bool pull_due = true;
  TimePoint next_pull = self.clock->now() + self.config.pull_interval;
  for (;;) {
    std::optional<TimePoint> deadline;
    if (!self.signin_required) {
      self.ensure_streams();
      if (self.engine.plan_refresh_due()) {
        auto refresh = self.engine.refresh_plan();
        auto refreshed = co_await std::move(refresh);
        if (refreshed) {
          journal_due = true;
        } else {
          log::emit(log::Level::Debug, kLogTarget, "reading the plan",
                    {{"error", refreshed.error().message()}});
        }
      }
      bool idle_pass = false;
      if (journal_due) {
        // Calls retried before the pass began are no news of it.
        auto retries = self.engine.inner()->transfers.retries();
        auto pushed = co_await (self.push() || abandoned(self.abandon) ||
                                self.report_retries(std::move(retries)));
        if (pushed.index() != 0) break;
        idle_pass = !std::get<0>(pushed);
        if (std::exchange(self.retry_reported, false)) pull_due = true;
      }
      if (pull_due && !self.signin_required) {
        auto pulled = co_await (self.pull_all() || abandoned(self.abandon));
        if (pulled.index() == 1) break;
        next_pull = self.clock->now() + self.config.pull_interval;
      }
      self.maybe_prune();
      if (!self.signin_required) {
        deadline = next_pull;
        if (auto retry = self.next_retry(); retry && *retry < *deadline) deadline = retry;
        if (idle_pass) deadline = std::max(*deadline, self.clock->now() + kIdleTurnFloor);
      }
    }
    journal_due = false;
    pull_due = false;

    const auto fired = co_await wait_any(&self, deadline);
    auto woke = [&fired](Arm arm) { return fired[static_cast<std::size_t>(arm)]; };
    if (woke(Arm::Stop)) break;
    if (woke(Arm::Journal)) journal_due = true;
    if (woke(Arm::Stream)) pull_due = true;
    if (woke(Arm::SyncNow)) {
      self.signin_required = false;
      if (auto retried = self.engine.retry_held_changes(); !retried) {
        warn("retrying held changes", retried.error());
      }
      journal_due = true;
      pull_due = true;
    }
    if (woke(Arm::Deadline)) {
      journal_due = true;
      pull_due = pull_due || self.clock->now() >= next_pull;
    }
    // Attached: nothing falls due; the turn's first step starts the new workspace's watcher.
    if (self.stop.get()) break;
  }
  // Ending: the watchers are aborted, not waited for.
  auto streams = std::move(self.streams);
  self.streams.clear();
  for (auto& [id, task] : streams) task.abort();
}

}  // namespace vesk::core::sync
