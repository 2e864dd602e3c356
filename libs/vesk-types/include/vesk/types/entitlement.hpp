#pragma once

// The organisation's entitlement: the documented answer of the entitlement call, and the
// lenient reading that the client applies to that answer (read as an untyped value, so that
// an envelope, other key spellings and state words this build does not know still serve).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vesk/types/error.hpp"
#include "vesk/types/json.hpp"
#include "vesk/types/time.hpp"
#include "vesk/types/uuid.hpp"

namespace vesk::types {

// The answer of GET /v1/entitlement as documented. Schema only: the client reads the answer
// with read_entitlement below.
struct EntitlementResponse {
  Status status{};
  Uuid org_id;
  EntitlementState state{};
  bool subscription_required = false;
  bool can_read = false;
  bool can_write = false;
  std::optional<std::string> plan;
  std::optional<std::int32_t> seats;
  std::optional<std::int64_t> storage_quota_bytes;
  std::int64_t storage_used_bytes = 0;
  std::optional<Timestamp> grace_until;
  std::optional<Timestamp> read_only_since;
  std::optional<Timestamp> locked_since;
  std::optional<Timestamp> deletion_scheduled_for;

  static constexpr auto json() {
    using R = EntitlementResponse;
    return json::record<R>(
               "EntitlementResponse", json::field("status", &R::status),
               json::field("org_id", &R::org_id),
               json::field("state", &R::state)
                   .with_doc("The state the API enforces; `none` when the organisation has no "
                             "entitlement row."),
               json::field("subscription_required", &R::subscription_required)
                   .with_doc("`false` only when the service runs without requiring a "
                             "subscription (a development setting); an organisation without an "
                             "entitlement row is then allowed everything."),
               json::field("can_read", &R::can_read)
                   .with_doc("Files can be listed, read and downloaded (`full`, `read_only`, or "
                             "when not enforced)."),
               json::field("can_write", &R::can_write)
                   .with_doc("Files can be changed, uploaded and reviewed, and agents can be "
                             "granted and run (`full`)."),
               json::field("plan", &R::plan)
                   .with_doc("`personal`, `team` or `enterprise`; null without a plan."),
               json::field("seats", &R::seats),
               json::field("storage_quota_bytes", &R::storage_quota_bytes)
                   .with_doc("The storage quota in bytes; null means no quota check (for "
                             "example an organisation with its own storage bucket)."),
               json::field("storage_used_bytes", &R::storage_used_bytes)
                   .with_doc("Committed and pending bytes, versions included."),
               json::field("grace_until", &R::grace_until)
                   .with_doc("A past-due subscription keeps full access until then."),
               json::field("read_only_since", &R::read_only_since),
               json::field("locked_since", &R::locked_since),
               json::field("deletion_scheduled_for", &R::deletion_scheduled_for))
        .with_doc(
            "The caller's organisation's plan state, for clients deciding what to offer "
            "(mount read-only, offer to resubscribe, stop an agent). It never contains "
            "file data.");
  }
};

// What the client takes from the entitlement answer.
struct EntitlementInfo {
  // The state word as the service sent it; a word outside EntitlementState is kept as is.
  std::string state;
  std::optional<std::string> plan;
  std::optional<std::int64_t> quota_bytes;
  std::optional<std::int64_t> used_bytes;
  std::optional<std::string> read_only_since;  // kept as text, not read as a time
  std::optional<std::string> deletion_at;
  std::optional<bool> can_read;
  std::optional<bool> can_write;

  // The state when it is one of the known words.
  std::optional<EntitlementState> known_state() const {
    return json::from_word<EntitlementState>(state);
  }
};

// Reads the entitlement answer, read before as an untyped value. An `entitlement` member
// that is an object is read in place of the whole value. Only a missing or non-text `state`
// refuses the answer ("entitlement without a state"); any other member that is missing or of
// another kind is absent.
std::expected<EntitlementInfo, std::string> read_entitlement(const json::Value& answer);

}  // namespace vesk::types
