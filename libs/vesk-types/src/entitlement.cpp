/*
 * Turns a JSON answer about an entitlement into a typed record. Small helpers look a member up
 * under several possible names and give back nothing when no name fits. Only the state is
 * required; the other fields stay empty if absent or of another type.
 */
#include "vesk/types/entitlement.hpp"

#include <initializer_list>
#include <limits>
#include <string_view>

namespace vesk::types {
namespace {

// The first of the keys whose member is text.
std::optional<std::string> first_text(const json::Value& v,
                                      std::initializer_list<std::string_view> keys) {
  // Order is precedence, and a member of another type is passed over: with quota_bytes as text and
  // quota as 7, first_integer goes on to 7.
  for (auto key : keys) {
    const json::Value* m = v.find(key);
    if (m && m->as_string()) return *m->as_string();
  }
  return std::nullopt;
}

// The first of the keys whose member is an integer that fits a signed 64-bit value.
std::optional<std::int64_t> first_integer(const json::Value& v,
                                          std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const json::Value* m = v.find(key);
    if (!m) continue;
    if (const auto* i = m->get_if<std::int64_t>()) return *i;
    // The JSON reader stores integers from 0 up as unsigned, so this is the usual case. Values
    // above 2^63 - 1 count as no match.
    if (const auto* u = m->get_if<std::uint64_t>();
        u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
  }
  return std::nullopt;
}

std::optional<bool> boolean(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (const bool* b = m ? m->get_if<bool>() : nullptr) return *b;
  return std::nullopt;
}

}  // namespace

std::expected<EntitlementInfo, std::string> read_entitlement(const json::Value& answer) {
  const json::Value* body = answer.find("entitlement");
  // The fields may sit under "entitlement" or directly in the answer.
  if (!body || !body->as_object()) body = &answer;
  auto state = first_text(*body, {"state"});
  if (!state) return std::unexpected(std::string("entitlement without a state"));
  EntitlementInfo info;
  info.state = std::move(*state);
  info.plan = first_text(*body, {"plan"});
  info.quota_bytes = first_integer(*body, {"quota_bytes", "storage_quota_bytes", "quota"});
  info.used_bytes = first_integer(*body, {"used_bytes", "storage_used_bytes", "used"});
  info.read_only_since = first_text(*body, {"read_only_since"});
  info.deletion_at = first_text(
      *body, {"deletion_at", "deletion_scheduled_for", "scheduled_deletion_at", "deletion_date"});
  info.can_read = boolean(*body, "can_read");
  info.can_write = boolean(*body, "can_write");
  return info;
}

}  // namespace vesk::types
