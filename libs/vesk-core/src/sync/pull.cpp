// The pull step of the sync loop: every attached workspace, in attaching order, brought up to
// date with its change feed; a refused cursor repaired by listing the workspace again. The
// journal is not touched. Locks: the state database's, inside the engine's steps.

#include "vesk/core/sync.hpp"
#include "vesk/core/transfers.hpp"

namespace vesk::core::sync {
namespace {

// Whether a failed workspace ends the pull: the service unreachable, the session refused or
// the plan refusing the work.
bool stops_pull(const Loop& self, const CoreError& error) {
  return self.signin_required || transfers::is_transient(error) || error.is<CoreError::Plan>();
}

}  // namespace

runtime::Task<void> Loop::pull_all() {
  // Read once: a workspace attached meanwhile is first pulled by the next pull.
  auto listed = engine.workspaces();
  if (!listed) {
    on_error("list workspaces", listed.error());
    co_return;
  }
  for (const auto& ws : *listed) {
    auto apply = engine.apply_changes(ws.id);
    auto applied = co_await std::move(apply);
    std::optional<CoreError> failure;
    if (!applied && applied.error().is<CoreError::StaleCursor>()) {
      auto relist = engine.resync(ws.id);
      auto resynced = co_await std::move(relist);
      if (resynced) {
        emit(SyncEvent::Resynced{ws.id});
      } else {
        failure = std::move(resynced.error());
      }
    } else if (!applied) {
      failure = std::move(applied.error());
    }
    if (failure) {
      on_error("apply changes", *failure);
      if (stops_pull(*this, *failure)) co_return;
      continue;
    }
    set_online(true);
    engine.plan_reads(false);
    if (applied && applied->received > 0) {
      emit(SyncEvent::Changed{ws.id, applied->received, applied->cursor});
    }
  }
  report_plan();
}

}  // namespace vesk::core::sync
