#pragma once

// The sync loop: one background task per started client that replays the journal, pulls every
// attached workspace's change feed, follows the workspaces' event streams, tracks whether the
// service can be reached, reports the plan, prunes the journal and broadcasts what happened.
//
//   auto handle = engine.start_sync(sync::SyncConfig{});   // on a runtime thread
//   auto events = handle.subscribe();
//   while (auto got = co_await events.recv()) { ... }      // SyncEvent, Lagged or Closed
//   handle.sync_now();                                     // retry now, also after a sign-in
//   co_await std::move(handle).stop();                     // after the turn in progress
//
// A turn does what is due, in this order: the event-stream watchers, a plan refresh, a journal
// pass (each settled operation announced as Finished, a branch also as Conflict), a pull of
// every workspace, a prune at most once an hour; then the loop waits for the first of: the
// stop flag, the engine's journal wake-up, a watcher's pull request, sync-now, a workspace
// newly attached (whose watcher the next turn starts), or the deadline (the next periodic
// pull or the next journal retry). Turns never overlap and are never cut
// short; the stop flag is looked at only in the wait. While the service refuses the session
// the loop idles until sync-now.
//
// A call of the journal pass that gets no answer makes the loop offline at once, while the call
// is tried again; that turn then also pulls, which tells whether the service answers again.
// Every failure of a step is absorbed: transient ones make the loop offline, a refused session
// makes it wait for a new sign-in, plan refusals re-report the plan, the rest are logged as
// warnings (target "vesk_core::sync", field "error"). Only the loop task touches a Loop, so its
// fields need no lock; the signals, the stop flag and the broadcast are safe from any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vesk/core/engine.hpp"
#include "vesk/core/error.hpp"
#include "vesk/core/plan.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/core/state.hpp"

namespace vesk::core::sync {

using state::Id;
using Duration = runtime::Clock::Duration;
using TimePoint = runtime::Clock::TimePoint;

// The log target of the loop's events.
inline constexpr std::string_view kLogTarget = "vesk_core::sync";

// What the loop announces. The kinds are in a fixed order; every receiver gets its own copy.
class SyncEvent {
 public:
  // Server changes were applied to one workspace: how many change records, and the cursor.
  struct Changed {
    Id workspace_id;
    std::uint64_t changes = 0;
    std::int64_t next_since = 0;
    friend bool operator==(const Changed&, const Changed&) = default;
  };
  // A workspace whose cursor the service refused was listed again.
  struct Resynced {
    Id workspace_id;
    friend bool operator==(const Resynced&, const Resynced&) = default;
  };
  // One journal operation settled (done, branched or failed).
  struct Finished {
    engine::JournalOutcome step;
    friend bool operator==(const Finished&, const Finished&) = default;
  };
  // The conflict notice of an operation that has just ended as a branch.
  struct Conflict {
    engine::ConflictNotice notice;
    friend bool operator==(const Conflict&, const Conflict&) = default;
  };
  // The service answers again after an offline period.
  struct Online {
    friend bool operator==(const Online&, const Online&) = default;
  };
  // The service cannot be reached: the error's message, a journal entry's last error, or "".
  struct Offline {
    std::string reason;
    friend bool operator==(const Offline&, const Offline&) = default;
  };
  // The service refused the session: the text the not-signed-in error carries.
  struct SignInRequired {
    std::string reason;
    friend bool operator==(const SignInRequired&, const SignInRequired&) = default;
  };
  // The effective plan state differs from the one last announced.
  struct PlanChanged {
    engine::PlanStatus plan;
    friend bool operator==(const PlanChanged&, const PlanChanged&) = default;
  };

  enum class Kind : std::uint8_t {
    Changed,
    Resynced,
    Finished,
    Conflict,
    Online,
    Offline,
    SignInRequired,
    PlanChanged,
  };
  using Variant = std::variant<Changed, Resynced, Finished, Conflict, Online, Offline,
                               SignInRequired, PlanChanged>;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> SyncEvent(T&& v)
      : v_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const { return v_; }

  friend bool operator==(const SyncEvent&, const SyncEvent&) = default;

 private:
  Variant v_;
};

// "Changed", "Offline", ...: the kind's name, for logs and test messages.
std::string_view kind_name(SyncEvent::Kind kind);

// The loop's four durations.
struct SyncConfig {
  // From the end of one pull of every workspace to the next periodic one.
  Duration pull_interval = std::chrono::seconds(300);
  // First and largest reconnect delay of an event-stream watcher.
  Duration stream_backoff = std::chrono::seconds(1);
  Duration stream_backoff_max = std::chrono::seconds(60);
  // Age after which done journal rows and acknowledged branches are deleted.
  Duration prune_age = std::chrono::seconds(604'800);
};

// A spawned task that can be awaited and aborted from any thread. Copies name the same task.
class TaskHandle {
 public:
  TaskHandle() = default;
  // Starts `task` on a strand of its own of the global runtime.
  static TaskHandle spawn(runtime::Task<void> task);

  // True once the task has ended (also by an exception or an abort).
  bool finished() const;
  // Asks the task to end: its current or next wait is given up (terminal cancellation).
  void abort() const;
  // Completes when the task has ended.
  runtime::Task<void> join() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// The one-permit wake signals the loop shares with its handle and its watchers.
using Signal = std::shared_ptr<runtime::WakeSignal>;
using Events = runtime::Broadcast<SyncEvent>;

// The caller's side of a running loop. Stopping waits for the turn in progress; dropping the
// handle without stopping ends the loop at its next wait and leaves the task detached.
class SyncHandle {
 public:
  // `first` was subscribed before the loop started: the first subscribe() hands it out, so
  // what the loop's first turn announces reaches the first subscriber too.
  SyncHandle(Events events, Events::Receiver first, Signal wake, runtime::Watch<bool> stop,
             runtime::Watch<bool> abandon, TaskHandle task);
  SyncHandle(SyncHandle&&) noexcept = default;
  SyncHandle& operator=(SyncHandle&&) = delete;

  // Asks for a turn now: at its next wait the loop forgets a required sign-in, retries the
  // changes the plan held back, runs a journal pass and pulls. Returns at once; requests made
  // before the loop waits again count as one.
  void sync_now() const;
  // A receiver of every event sent from now on; the first call's receiver also has every
  // event sent since the loop started.
  Events::Receiver subscribe() const;
  // Sets the stop flag, then waits until the loop task has ended (however it ended).
  runtime::Task<void> stop() &&;
  // Stops as stop() does, but gives up the turn in progress instead of waiting for it: a
  // journal pass under way is abandoned (its transfers and calls are cancelled and waited
  // for; their entries stay as claimed, and the next loop's pass runs them on, a chunked
  // upload keeping the parts it has sent) and a pull under way ends early.
  runtime::Task<void> abandon() &&;

 private:
  struct First;
  Events events_;
  std::shared_ptr<First> first_;
  Signal wake_;
  std::unique_ptr<runtime::Watch<bool>> stop_;
  std::unique_ptr<runtime::Watch<bool>> abandon_;
  TaskHandle task_;
};

// Connectivity as the loop last decided it.
enum class Connectivity : std::uint8_t { Unknown, Online, Offline };

// The factor 0.8 to 1.2 (excluded) applied to `d`: the watchers' reconnect delays.
Duration jitter(Duration d, const runtime::Draw& draw = runtime::random_draw);

// The state the loop task owns. Built by Engine::start_sync and consumed by Loop::run; only
// that task touches it.
class Loop {
 public:
  Loop(Engine engine, Events events, Signal wake, runtime::Watch<bool>::Receiver stop,
       SyncConfig config, std::optional<runtime::Watch<bool>::Receiver> abandon = std::nullopt);

  // The task body: turns until the stop flag changes or its sending end is gone.
  static runtime::Task<void> run(Loop self);

  // ----- one turn (loop.cpp) ---------------------------------------------------------------

  // The journal step: one pass, its settled operations announced (with the conflict notice of
  // each branch), then the pass's error handled, else the plan reported and the offline check.
  // True when the pass settled at least one operation.
  runtime::Task<bool> push();
  // Sends one event; dropped when nobody listens. Never blocks.
  void emit(SyncEvent event);
  // Beside a pass: offline as soon as one of its calls got no answer and is tried again.
  // Ends only when given up.
  runtime::Task<void> report_retries(runtime::Watch<std::string>::Receiver retries);

  // ----- connectivity, errors, plan and pruning (online.cpp) -------------------------------

  // Reacts to a failed step: offline for a transient failure, a required sign-in for a
  // refused session, the plan re-reported for a plan refusal, else a warning
  // "{context} failed".
  void on_error(std::string_view context, const CoreError& error);
  // Records the connectivity: Offline is announced on every change to offline, Online (after
  // making every active journal entry due) only on a change from offline.
  void set_online(bool online, std::optional<std::string> reason = std::nullopt);
  // Announces the plan when its state differs from the one last announced.
  void report_plan();
  // Prunes the journal, at most once an hour (the first turn always).
  void maybe_prune();
  // When the earliest active journal entry is due; none without one.
  std::optional<TimePoint> next_retry() const;
  // After a pass, while the plan is active: offline when every active entry was tried and
  // one carries an error.
  void check_offline();

  // ----- change-feed pull (pull.cpp) -------------------------------------------------------

  // Brings every attached workspace up to date with its change feed.
  runtime::Task<void> pull_all();

  // ----- event-stream watchers (streams.cpp) -----------------------------------------------

  // Keeps one event-stream watcher per attached workspace. Does not wait.
  void ensure_streams();

  // ----- state ------------------------------------------------------------------------------

  Engine engine;
  std::shared_ptr<runtime::Clock> clock;  // the engine's
  Events events;
  Signal wake;         // sync-now
  Signal stream_wake;  // a watcher asks for a pull
  runtime::Watch<bool>::Receiver stop;
  // Set true when the turn in progress is to be given up (SyncHandle::abandon).
  std::optional<runtime::Watch<bool>::Receiver> abandon;
  std::map<Id, TaskHandle> streams;  // one watcher per attached workspace
  SyncConfig config;
  std::optional<TimePoint> last_prune;
  plan::PlanState reported_plan = plan::PlanState::Active;
  Connectivity online = Connectivity::Unknown;
  bool signin_required = false;
  // The turn's pass reported a call that got no answer.
  bool retry_reported = false;
};

}  // namespace vesk::core::sync
