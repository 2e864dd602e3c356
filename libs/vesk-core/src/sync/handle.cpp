// The caller's side of the sync loop: its handle (sync-now, subscribe, stop), the handle of a
// spawned task that the loop and its watchers share, the events' names and the watchers'
// jittered delays. Nothing here touches the journal or takes an engine lock.

#include <asio/post.hpp>
#include <atomic>
#include <mutex>
#include <optional>

#include "vesk/core/sync.hpp"

namespace vesk::core::sync {

std::string_view kind_name(SyncEvent::Kind kind) {
  switch (kind) {
    case SyncEvent::Kind::Changed:
      return "Changed";
    case SyncEvent::Kind::Resynced:
      return "Resynced";
    case SyncEvent::Kind::Finished:
      return "Finished";
    case SyncEvent::Kind::Conflict:
      return "Conflict";
    case SyncEvent::Kind::Online:
      return "Online";
    case SyncEvent::Kind::Offline:
      return "Offline";
    case SyncEvent::Kind::SignInRequired:
      return "SignInRequired";
    case SyncEvent::Kind::PlanChanged:
      return "PlanChanged";
  }
  return "?";
}

Duration jitter(Duration d, const runtime::Draw& draw) {
  runtime::Backoff spread{.jitter = runtime::Backoff::Jitter::Spread, .draw = draw};
  return spread.jittered(d);
}

// ---------------------------------------------------------------------------------------
// TaskHandle

struct TaskHandle::State {
  explicit State(runtime::Executor ex) : ex(std::move(ex)), done(false), seen(done.subscribe()) {}
  runtime::Executor ex;  // the task's strand: its cancellation is emitted there
  asio::cancellation_signal signal;
  std::atomic<bool> finished = false;
  runtime::Watch<bool> done;  // true once the task ended
  runtime::Watch<bool>::Receiver seen;
};

TaskHandle TaskHandle::spawn(runtime::Task<void> task) {
  TaskHandle h;
  h.st_ = std::make_shared<State>(runtime::Runtime::global().executor());
  asio::co_spawn(h.st_->ex, std::move(task),
                 asio::bind_cancellation_slot(h.st_->signal.slot(),
                                              // The task's outcome is not looked at: one that
                                              // ended by an exception has ended all the same.
                                              [st = h.st_](std::exception_ptr) {
                                                st->finished = true;
                                                st->done.send(true);
                                              }));
  return h;
}

bool TaskHandle::finished() const { return st_ && st_->finished.load(); }

void TaskHandle::abort() const {
  if (!st_) return;
  // Cancelling is done on the task's own strand, and only while the task still runs: its end
  // happens on that strand too.
  asio::post(st_->ex, [st = st_] {
    if (!st->finished.load()) st->signal.emit(asio::cancellation_type::terminal);
  });
}

runtime::Task<void> TaskHandle::join() const {
  if (!st_) co_return;
  auto seen = st_->seen;
  while (!seen.get()) {
    if (!co_await seen.changed()) co_return;
  }
}

// ---------------------------------------------------------------------------------------
// SyncHandle

// The receiver taken before the loop started, until the first subscriber takes it over.
struct SyncHandle::First {
  std::mutex mu;
  std::optional<Events::Receiver> rx;
};

SyncHandle::SyncHandle(Events events, Events::Receiver first, Signal wake,
                       runtime::Watch<bool> stop, runtime::Watch<bool> abandon, TaskHandle task)
    : events_(std::move(events)),
      first_(std::make_shared<First>()),
      wake_(std::move(wake)),
      stop_(std::make_unique<runtime::Watch<bool>>(std::move(stop))),
      abandon_(std::make_unique<runtime::Watch<bool>>(std::move(abandon))),
      task_(std::move(task)) {
  first_->rx.emplace(std::move(first));
}

void SyncHandle::sync_now() const { wake_->notify(); }

Events::Receiver SyncHandle::subscribe() const {
  std::lock_guard lock(first_->mu);
  if (first_->rx) {
    Events::Receiver rx = std::move(*first_->rx);
    first_->rx.reset();
    return rx;
  }
  return events_.subscribe();
}

namespace {

runtime::Task<void> end_loop([[maybe_unused]] Events events, [[maybe_unused]] Signal wake,
                             std::unique_ptr<runtime::Watch<bool>> stop,
                             std::unique_ptr<runtime::Watch<bool>> abandon, bool give_up,
                             TaskHandle task) {
  // A loop that has ended already has dropped its receivers: the values then go nowhere.
  if (give_up && abandon) abandon->send(true);
  if (stop) stop->send(true);
  co_await task.join();
  // The channel's sending end, the signal and the flags go with this frame.
}

}  // namespace

runtime::Task<void> SyncHandle::stop() && {
  return end_loop(std::move(events_), std::move(wake_), std::move(stop_), std::move(abandon_),
                  false, std::move(task_));
}

runtime::Task<void> SyncHandle::abandon() && {
  return end_loop(std::move(events_), std::move(wake_), std::move(stop_), std::move(abandon_), true,
                  std::move(task_));
}

}  // namespace vesk::core::sync
