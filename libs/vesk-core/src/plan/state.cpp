// The plan gate's state: the plan state and the verdict for one operation derived from the
// entitlement, the two holds and the read flags, and the holds' persistence in `plan_holds`.
// The gate's rules are pure and expect the caller to hold the gate's mutex; the persistence
// runs on the caller's connection (under its read or inside its transaction) and takes no lock
// of its own. Moves no journal state.

#include <algorithm>
#include <array>

#include "vesk/core/plan.hpp"

namespace vesk::core::plan {
namespace {

constexpr std::array<std::string_view, 4> kPlanStateWords = {"active", "read_only", "inactive",
                                                             "storage_full"};
constexpr std::array<std::string_view, 4> kPauseTexts = {
    "active",
    "paused: the plan has ended, files are read-only",
    "paused: no active plan",
    "paused: storage full",
};
constexpr std::array<std::string_view, 2> kHoldKindWords = {"inactive", "quota"};

}  // namespace

std::string_view word(PlanState s) { return kPlanStateWords[static_cast<std::size_t>(s)]; }

std::string_view pause_text(PlanState s) { return kPauseTexts[static_cast<std::size_t>(s)]; }

std::string_view word(HoldKind k) { return kHoldKindWords[static_cast<std::size_t>(k)]; }

std::optional<HoldKind> parse_hold_kind(std::string_view word) {
  for (std::size_t i = 0; i < kHoldKindWords.size(); ++i) {
    if (kHoldKindWords[i] == word) return static_cast<HoldKind>(i);
  }
  return std::nullopt;
}

PlanState PlanGate::state() const {
  using Known = EntitlementState::Known;
  if (entitlement) {
    auto effective = entitlement->effective_state().known();
    if (effective == Known::ReadOnly) return PlanState::ReadOnly;
    if (effective == Known::Locked || effective == Known::ScheduledDeletion ||
        effective == Known::None) {
      return PlanState::Inactive;
    }
    // full, or a word this build does not know: the holds decide.
  }
  if (inactive || reads_refused) return reads_refused ? PlanState::Inactive : PlanState::ReadOnly;
  if (quota) return PlanState::StorageFull;
  return PlanState::Active;
}

GateVerdict PlanGate::gate(bool adds_bytes, std::int64_t now) const {
  bool expired = false;
  for (const auto* hold : {&inactive, adds_bytes ? &quota : nullptr}) {
    if (!hold || !*hold) continue;
    if (now < (*hold)->until) return GateVerdict::defer((*hold)->until);
    expired = true;
  }
  return expired ? GateVerdict::probe() : GateVerdict::pass();
}

std::optional<std::string> PlanGate::message() const {
  const auto& first = inactive ? inactive : quota;
  if (!first || first->message.empty()) return std::nullopt;
  return first->message;
}

std::optional<std::int64_t> PlanGate::retry_at() const {
  if (inactive && quota) return std::max(inactive->until, quota->until);
  if (inactive) return inactive->until;
  if (quota) return quota->until;
  return std::nullopt;
}

Result<PlanGate> load(state::Connection& c) {
  struct Row {
    std::string kind, message;
  };
  auto rows =
      c.query_all("select kind, message from plan_holds", [](const state::Row& r) -> Result<Row> {
        auto kind = r.get<std::string>(0);
        if (!kind) return std::unexpected(std::move(kind.error()));
        auto message = r.get<std::string>(1);
        if (!message) return std::unexpected(std::move(message.error()));
        return Row{std::move(*kind), std::move(*message)};
      });
  if (!rows) return std::unexpected(std::move(rows.error()));
  PlanGate gate;
  for (auto& row : *rows) {
    // Back with `until` 0: the first pass after a restart probes at once.
    if (auto kind = parse_hold_kind(row.kind)) gate.hold(*kind) = Hold{std::move(row.message), 0};
  }
  return gate;
}

Result<void> save(state::Connection& c, HoldKind kind, std::string_view message,
                  std::int64_t until) {
  return c.run(
      "insert into plan_holds (kind, message, until, updated_at) values (?1, ?2, ?3, ?4)\n"
      "         on conflict (kind) do update set message = excluded.message, until = "
      "excluded.until,\n"
      "           updated_at = excluded.updated_at",
      word(kind), message, until, state::now_ms());
}

Result<void> clear(state::Connection& c, HoldKind kind) {
  return c.run("delete from plan_holds where kind = ?1", word(kind));
}

}  // namespace vesk::core::plan
