// How the sync loop decides and announces whether the service can be reached, reacts to a
// failed step, announces plan changes, prunes the journal and computes when the next journal
// retry is due. Journal states: only pruning changes the journal (it deletes done rows and
// acknowledged branches past their age); going back online makes every active entry due.
// Locks: the state database's, one read or transaction at a time; the plan gate's mutex for
// the moment of a flag update.

#include <algorithm>

#include "vesk/core/log.hpp"
#include "vesk/core/sync.hpp"
#include "vesk/core/transfers.hpp"

namespace vesk::core::sync {
namespace {

using namespace std::chrono_literals;

// At most one prune an hour.
constexpr Duration kPruneEvery = 3600s;

void warn(std::string_view message, const CoreError& error) {
  log::emit(log::Level::Warn, kLogTarget, message, {{"error", error.message()}});
}

}  // namespace

void Loop::on_error(std::string_view context, const CoreError& error) {
  // Network and integrity failures, and refusals with HTTP 408, 429 or 500 and above.
  if (transfers::is_transient(error)) {
    set_online(false, error.message());
    return;
  }
  if (const auto* refused = error.get<CoreError::NotSignedIn>()) {
    signin_required = true;
    emit(SyncEvent::SignInRequired{refused->text});
    return;
  }
  if (const auto* held = error.get<CoreError::Plan>()) {
    if (held->block == PlanBlock::Inactive) engine.plan_reads(true);
    report_plan();
    return;
  }
  log::emit(log::Level::Warn, kLogTarget, fmt::format("{} failed", context),
            {{"error", error.message()}});
}

void Loop::set_online(bool now_online, std::optional<std::string> reason) {
  const Connectivity next = now_online ? Connectivity::Online : Connectivity::Offline;
  if (online == next) return;
  const Connectivity before = online;
  online = next;
  if (!now_online) {
    emit(SyncEvent::Offline{std::move(reason).value_or(std::string())});
    return;
  }
  if (before == Connectivity::Offline) {
    // What waited for the service runs at once.
    if (auto woken = engine.wake_journal(); !woken) {
      warn("could not wake the journal", woken.error());
    }
    emit(SyncEvent::Online{});
  }
}

void Loop::report_plan() {
  auto status = engine.plan_status();
  if (!status) {
    warn("reading the plan state", status.error());
    return;
  }
  if (status->state == reported_plan) return;
  reported_plan = status->state;
  emit(SyncEvent::PlanChanged{std::move(*status)});
}

void Loop::maybe_prune() {
  const TimePoint now = clock->now();
  if (last_prune && now - *last_prune < kPruneEvery) return;
  // Set first, so a failed prune also waits an hour.
  last_prune = now;
  if (auto pruned = engine.prune_journal(config.prune_age); !pruned) {
    warn("pruning the journal", pruned.error());
  }
}

std::optional<TimePoint> Loop::next_retry() const {
  auto active = engine.pending();
  if (!active || active->empty()) return std::nullopt;
  std::int64_t earliest = active->front().next_attempt_at;
  for (const auto& e : *active) earliest = std::min(earliest, e.next_attempt_at);
  const std::int64_t now_ms = clock->now_ms();
  const std::int64_t delay = earliest > now_ms ? earliest - now_ms : 0;
  return clock->now() + std::chrono::milliseconds(delay);
}

void Loop::check_offline() {
  if (reported_plan != plan::PlanState::Active) return;
  auto active = engine.pending();
  if (!active) return;
  auto failing = std::find_if(active->begin(), active->end(), [](const JournalEntry& e) {
    return e.attempts > 0 && e.last_error.has_value();
  });
  if (failing == active->end()) return;
  const bool all_tried = std::all_of(active->begin(), active->end(),
                                     [](const JournalEntry& e) { return e.attempts > 0; });
  if (all_tried) set_online(false, *failing->last_error);
}

}  // namespace vesk::core::sync
