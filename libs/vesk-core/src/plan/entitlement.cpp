// The organisation's entitlement: the lenient reading of the entitlement answer and the
// effective state that governs writing. Pure: no journal state, no lock.

#include "vesk/types/entitlement.hpp"

#include <utility>

#include "vesk/core/plan.hpp"

namespace vesk::core::plan {

// A word this build does not know is kept as text instead of failing, so `known()` is empty for it
// while `word()` still returns it.
EntitlementState EntitlementState::from_word(std::string word) {
  if (auto known = types::json::from_word<Known>(word)) return EntitlementState(*known);
  return EntitlementState(std::move(word));
}

std::optional<EntitlementState::Known> EntitlementState::known() const {
  if (const auto* k = std::get_if<Known>(&v_)) return *k;
  return std::nullopt;
}

// For an unknown word the view points into this object and must not outlive it.
std::string_view EntitlementState::word() const {
  if (const auto* k = std::get_if<Known>(&v_)) return types::json::to_word(*k);
  return std::get<std::string>(v_);
}

// Fails with Unexpected when the answer cannot be read; an unfamiliar state word alone does not
// fail here.
Result<Entitlement> Entitlement::from_json(const types::json::Value& answer) {
  auto info = types::read_entitlement(answer);
  if (!info) return std::unexpected(CoreError::Unexpected{std::move(info.error())});
  return Entitlement{
      .quota_bytes = info->quota_bytes,
      .used_bytes = info->used_bytes,
      .plan = std::move(info->plan),
      .read_only_since = std::move(info->read_only_since),
      .deletion_at = std::move(info->deletion_at),
      .state = EntitlementState::from_word(std::move(info->state)),
      .can_read = info->can_read,
      .can_write = info->can_write,
  };
}

// The two flags outrank the state word: a "locked" state with `can_write` false and `can_read`
// true counts as read-only. With both false, the state stands as reported.
EntitlementState Entitlement::effective_state() const {
  if (can_write == true) return EntitlementState::Known::Full;
  if (can_write == false && can_read == true) return EntitlementState::Known::ReadOnly;
  return state;
}

}  // namespace vesk::core::plan
