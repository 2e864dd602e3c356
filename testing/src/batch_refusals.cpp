// Refusals of single operations inside an otherwise applied batch: the plan's refusals and
// a failure of the service, given by position to the next batch.

#include "state.hpp"

namespace vesk::testing::detail {

std::vector<std::pair<std::size_t, Status>> take_batch_refusals(State& s) {
  if (s.batch_refusals.empty()) return {};
  auto next = std::move(s.batch_refusals.front());
  s.batch_refusals.erase(s.batch_refusals.begin());
  return next;
}

Outcome batch_refusal(Status status) {
  switch (status) {
    case Status::Entitlement:
      return refuse(402, status, ErrorCode::EntitlementInactive,
                    "the organisation's plan does not allow changes");
    case Status::QuotaExceeded:
      return refuse(403, status, ErrorCode::StorageQuota, "the organisation's storage is full");
    case Status::Internal:
      return refuse(500, status, ErrorCode::InternalError, "the operation failed");
    default:
      return refuse(409, status, ErrorCode::BadRequest, "the operation was refused");
  }
}

}  // namespace vesk::testing::detail

namespace vesk::testing {

void FakeService::refuse_in_next_batch(std::vector<std::pair<std::size_t, types::Status>> items) {
  std::lock_guard lock(impl_->state.mutex);
  impl_->state.batch_refusals.push_back(std::move(items));
}

}  // namespace vesk::testing
