// The engine's operations on the plan gate: the plan state and status, placing and lifting
// holds (the row in `plan_holds` first, then the gate), holding a change the service refused
// for the plan, lifting what a landed change disproves, filtering a journal pass so that held
// changes wait and one probe per pass goes through once a hold's time is up, and making
// every hold due again on request.
//
// Journal: held entries stay in their state; a deferred entry gets a later `next_attempt_at`
// (never an earlier one) and the pause text as `last_error`; lifting a hold or retrying held
// changes makes every active entry due at once. Locks: the gate's mutex for field reads and
// writes only, released before every database call; the state database's lock for each
// transaction and read. The two are never held together.

#include <utility>

#include "engine/inner.hpp"
#include "plan/hold_time.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/core/log.hpp"

namespace vesk::core::engine {
namespace {

using plan::HoldKind;

constexpr std::string_view kPlanTarget = "vesk_core::plan";

// Create-file and write operations add stored bytes; folders, moves and deletes do not.
bool adds_bytes(JournalOp op) { return op == JournalOp::CreateFile || op == JournalOp::Write; }

// Whether the entitlement alone keeps the organisation from writing.
bool refuses_writes(const plan::Entitlement& e) {
  auto known = e.effective_state().known();
  using K = plan::EntitlementState::Known;
  return known == K::ReadOnly || known == K::Locked || known == K::ScheduledDeletion ||
         known == K::None;
}

}  // namespace

plan::SharedGate::Locked Engine::gate() const { return inner_->gate.lock(); }

plan::PlanState Engine::plan_state() const { return gate()->state(); }

Result<PlanStatus> Engine::plan_status() const {
  PlanStatus status;
  {
    auto g = gate();
    status.state = g->state();
    status.entitlement = g->entitlement;
    status.message = g->message();
    if (status.state != plan::PlanState::Active && (g->inactive || g->quota)) {
      status.retry_at = g->retry_at();
    }
  }
  if (status.state != plan::PlanState::Active) {
    auto active = inner_->db.read([](state::Connection& c) { return journal::active(c); });
    if (!active) return std::unexpected(std::move(active.error()));
    status.held = active->size();
  }
  return status;
}

Result<void> Engine::hold(HoldKind kind, std::string message, std::int64_t until) const {
  auto saved =
      inner_->db.tx([&](state::Connection& c) { return plan::save(c, kind, message, until); });
  if (!saved) return saved;
  gate()->hold(kind) = plan::Hold{std::move(message), until};
  return {};
}

Result<bool> Engine::lift(HoldKind kind) const {
  if (!gate()->hold(kind)) return false;
  auto cleared = inner_->db.tx([&](state::Connection& c) { return plan::clear(c, kind); });
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  auto g = gate();
  g->hold(kind).reset();
  // A read-only or locked entitlement read before would keep the state from going active.
  if (kind == HoldKind::Inactive && g->entitlement &&
      !g->entitlement->effective_state().is(plan::EntitlementState::Known::Full)) {
    g->entitlement.reset();
  }
  return true;
}

Result<std::int64_t> Engine::plan_refused(PlanBlock block, std::string message) const {
  std::int64_t until = hold_until(inner_->clock->now_ms(), inner_->plan_hold);
  log::emit(log::Level::Info, kPlanTarget, "plan refused a change; holding changes",
            {{"block", std::string(error::debug_text(block))}});
  auto kind = block == PlanBlock::Inactive ? HoldKind::Inactive : HoldKind::Quota;
  if (auto r = hold(kind, std::move(message), until); !r)
    return std::unexpected(std::move(r.error()));
  return until;
}

Result<void> Engine::plan_landed(JournalOp op) const {
  auto inactive = lift(HoldKind::Inactive);
  if (!inactive) return std::unexpected(std::move(inactive.error()));
  bool lifted = *inactive;
  // A landed create, write or delete shows that bytes may be added again.
  if (op != JournalOp::CreateFolder && op != JournalOp::Move) {
    auto quota = lift(HoldKind::Quota);
    if (!quota) return std::unexpected(std::move(quota.error()));
    lifted = lifted || *quota;
  }
  if (!lifted) return {};
  log::emit(log::Level::Info, kPlanTarget, "the plan takes changes again; resuming held changes");
  return inner_->db.tx([](state::Connection& c) { return journal::wake_all(c); });
}

Result<std::vector<JournalEntry>> Engine::through_plan_gate(std::vector<JournalEntry> entries,
                                                            std::int64_t now) const {
  std::vector<JournalEntry> kept;
  std::vector<std::pair<Id, std::int64_t>> deferred;
  bool probed = false;
  for (auto& entry : entries) {
    plan::GateVerdict verdict = gate()->gate(adds_bytes(entry.op), now);
    switch (verdict.kind) {
      case plan::GateVerdict::Kind::Pass:
        kept.push_back(std::move(entry));
        break;
      case plan::GateVerdict::Kind::Defer:
        deferred.emplace_back(entry.id, verdict.until);
        break;
      case plan::GateVerdict::Kind::Probe:
        // One probe a pass; the others stay due and are looked at on the next pass.
        if (!probed) kept.push_back(std::move(entry));
        probed = true;
        break;
    }
  }
  if (deferred.empty()) return kept;

  std::string text;
  {
    auto g = gate();
    text = plan::pause_text(g->state());
    if (auto message = g->message()) text += ": " + *message;
  }
  auto held = inner_->db.tx([&](state::Connection& c) -> Result<void> {
    for (const auto& [id, until] : deferred) {
      if (auto r = journal::hold(c, id, text, until); !r) return r;
    }
    return {};
  });
  if (!held) return std::unexpected(std::move(held.error()));
  return kept;
}

Result<void> Engine::retry_held_changes() const {
  bool any = false;
  {
    auto g = gate();
    for (auto* h : {&g->inactive, &g->quota}) {
      if (*h) {
        (*h)->until = 0;
        any = true;
      }
    }
    // The next loop turn reads the entitlement again.
    g->refreshed_at.reset();
  }
  if (!any) return {};
  auto woken = inner_->db.tx([](state::Connection& c) { return journal::wake_all(c); });
  if (!woken) return woken;
  inner_->journal_wake.notify();
  return {};
}

void Engine::plan_reads(bool refused) const { gate()->reads_refused = refused; }

std::optional<PlanBlock> Engine::write_block(bool adds) const {
  auto g = gate();
  if (g->entitlement && refuses_writes(*g->entitlement)) return PlanBlock::Inactive;
  if (g->gate(adds, inner_->clock->now_ms()).kind != plan::GateVerdict::Kind::Defer) {
    return std::nullopt;
  }
  return g->inactive ? PlanBlock::Inactive : PlanBlock::StorageFull;
}

}  // namespace vesk::core::engine
