// The organisation's plan as the service enforces it: while a refusal is switched on, every
// write is refused with the plan's status, and the entitlement answer says why.

#include "state.hpp"
#include "vesk/types/entitlement.hpp"

namespace vesk::testing::detail {

namespace {

// The quota and usage a full storage reports.
constexpr std::int64_t kFullQuota = std::int64_t{1} << 30;

}  // namespace

std::optional<Outcome> plan_refusal(const State& s) {
  switch (s.plan_refusal) {
    case FakeService::PlanRefusal::None:
      return std::nullopt;
    case FakeService::PlanRefusal::Entitlement:
      return refuse(402, Status::Entitlement, ErrorCode::EntitlementInactive,
                    "the organisation's plan does not allow changes");
    case FakeService::PlanRefusal::QuotaExceeded:
      return refuse(403, Status::QuotaExceeded, ErrorCode::StorageQuota,
                    "the organisation's storage is full");
  }
  return std::nullopt;
}

std::string refused_entitlement(const State& s) {
  types::EntitlementResponse answer;
  answer.status = Status::Ok;
  answer.org_id = s.org_id;
  answer.can_read = true;
  answer.plan = "team";
  if (s.plan_refusal == FakeService::PlanRefusal::Entitlement) {
    answer.state = types::EntitlementState::ReadOnly;
    answer.read_only_since = now();
  } else {
    answer.state = types::EntitlementState::Full;
    answer.can_write = true;
    answer.storage_quota_bytes = kFullQuota;
    answer.storage_used_bytes = kFullQuota;
  }
  return types::json::write(answer);
}

}  // namespace vesk::testing::detail

namespace vesk::testing {

void FakeService::set_plan_refusal(PlanRefusal refusal) {
  std::lock_guard lock(impl_->state.mutex);
  impl_->state.plan_refusal = refusal;
}

}  // namespace vesk::testing
