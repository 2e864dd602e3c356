// Reading the organisation's entitlement and turning it into plan holds: a plan that refuses
// writes places the inactive hold with a sentence saying why; a plan that allows them lifts
// the holds (the quota hold only while storage is not used up) and releases every held
// change. And when the sync loop should read it again: only while the plan state is not
// active, every few minutes, or hourly once the service said this client may not read it.
//
// Journal: lifting a hold makes every active entry due at once. Locks: the gate's mutex for
// field reads and writes only, never across the request or a database call; the state
// database's lock for the hold's row and the wake-up transaction.

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/inner.hpp"
#include "plan/hold_time.hpp"
#include "vesk/core/journal.hpp"

namespace vesk::core::engine {
namespace {

using plan::HoldKind;
using Known = plan::EntitlementState::Known;

// How often the loop reads the entitlement while the plan is not active, at most.
constexpr std::int64_t kRefreshEveryMs = 300'000;
// The same once the service said this client may not read the entitlement.
constexpr std::int64_t kUnreadableRefreshEveryMs = 3'600'000;

// The service has no entitlement for this client to read, rather than a failure.
bool entitlement_unreadable(const CoreError& error) {
  const auto* api = error.get<CoreError::Api>();
  if (!api) return false;
  return api->http_status == 404 || api->http_status == 405 ||
         (api->http_status == 403 && api->code == types::ErrorCode::AgentNotAllowed);
}

// The inactive hold's message for an entitlement that refuses writes; none for the others.
std::optional<std::string_view> refusal_message(const plan::EntitlementState& state) {
  switch (state.known().value_or(Known::Full)) {
    case Known::ReadOnly:
      return "the subscription has ended: files are read-only. Resubscribe to make changes";
    case Known::None:
      return "this organisation has no plan yet";
    case Known::Locked:
    case Known::ScheduledDeletion:
      return "the subscription has ended and files are locked";
    case Known::Full:
      break;
  }
  return std::nullopt;
}

}  // namespace

runtime::Task<Result<PlanStatus>> Engine::refresh_plan() const {
  return [](Engine self) -> runtime::Task<Result<PlanStatus>> {
    auto& inner = *self.inner_;
    // Set before the request: a failed read counts as a refresh too.
    self.gate()->refreshed_at = inner.clock->now_ms();
    auto answer = co_await inner.api.call<types::json::Value>("GET", "/v1/entitlement");
    if (!answer) {
      if (!entitlement_unreadable(answer.error()))
        co_return std::unexpected(std::move(answer.error()));
      self.gate()->entitlement_readable = false;
      co_return self.plan_status();
    }
    auto entitlement = plan::Entitlement::from_json(*answer);
    if (!entitlement) co_return std::unexpected(std::move(entitlement.error()));
    {
      auto g = self.gate();
      g->entitlement_readable = true;
      g->entitlement = *entitlement;
    }

    auto state = entitlement->effective_state();
    if (state.is(Known::Full)) {
      auto inactive = self.lift(HoldKind::Inactive);
      if (!inactive) co_return std::unexpected(std::move(inactive.error()));
      bool lifted = *inactive;
      bool storage_used_up = entitlement->quota_bytes && entitlement->used_bytes &&
                             *entitlement->used_bytes >= *entitlement->quota_bytes;
      if (!storage_used_up) {
        auto quota = self.lift(HoldKind::Quota);
        if (!quota) co_return std::unexpected(std::move(quota.error()));
        lifted = lifted || *quota;
      }
      self.plan_reads(false);
      if (lifted) {
        auto woken = inner.db.tx([](state::Connection& c) { return journal::wake_all(c); });
        if (!woken) co_return std::unexpected(std::move(woken.error()));
        inner.journal_wake.notify();
      }
    } else if (auto message = refusal_message(state)) {
      std::int64_t now = inner.clock->now_ms();
      std::optional<std::int64_t> current;
      if (const auto& held = self.gate()->inactive) current = held->until;
      // A hold still running keeps its time; a spent or missing one starts anew.
      std::int64_t until = current && *current > now ? *current : hold_until(now, inner.plan_hold);
      auto held = self.hold(HoldKind::Inactive, std::string(*message), until);
      if (!held) co_return std::unexpected(std::move(held.error()));
    }
    co_return self.plan_status();
  }(*this);
}

bool Engine::plan_refresh_due() const {
  std::int64_t now = inner_->clock->now_ms();
  auto g = gate();
  if (g->state() == plan::PlanState::Active) return false;
  std::int64_t elapsed =
      g->refreshed_at ? now - *g->refreshed_at : std::numeric_limits<std::int64_t>::max();
  if (g->entitlement_readable == false) return elapsed >= kUnreadableRefreshEveryMs;
  std::int64_t every =
      std::min(std::chrono::duration_cast<std::chrono::milliseconds>(inner_->plan_hold).count(),
               kRefreshEveryMs);
  return elapsed >= every;
}

}  // namespace vesk::core::engine
