/*
 * Sets two ways of reading an entitlement side by side. The strict one reads the text straight
 * into EntitlementResponse and fails on an unknown state or a missing required member. The lenient
 * one takes an already parsed value, looks for each fact under several keys, drops what has the
 * wrong type and fails when it finds no state text. A last test checks that the ids in MeResponse
 * are free text.
 */
#include "vesk/types/entitlement.hpp"

#include <gtest/gtest.h>

#include "record_support.hpp"
#include "vesk/types/principal.hpp"

namespace vesk::types {
namespace {

using testing::body;
using testing::read_error;

// The state is deliberately not a known one: the strict reader must refuse this body and the
// lenient one must accept it. It has no storage_quota_bytes, which both treat as empty.
const char* kEntitlement =
    R"({"status":"ok","org_id":"$1","state":"frozen","subscription_required":true,)"
    R"("can_read":true,"can_write":false,"plan":"team","seats":5,"storage_used_bytes":10})";

// `from` has to occur in the body: if find() returns npos, replace() throws std::out_of_range. The
// first occurrence is the one replaced.
std::string entitlement_with(std::string_view from, std::string_view to) {
  std::string text = body(kEntitlement);
  return text.replace(text.find(from), from.size(), to);
}

TEST(EntitlementResponse, StrictReading) {
  EXPECT_EQ(read_error<EntitlementResponse>(body(kEntitlement)),
            "unknown variant `frozen`, expected one of `full`, `read_only`, `locked`, "
            "`scheduled_deletion`, `none`");
  const std::string full = entitlement_with("frozen", "read_only");
  auto r = json::read<EntitlementResponse>(full);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->state, EntitlementState::ReadOnly);
  EXPECT_FALSE(r->storage_quota_bytes);
  EXPECT_EQ(r->seats, 5);
  // The quota may be missing but the used bytes may not. The 24 is the length of
  // `,"storage_used_bytes":10`, comma included, so what remains is still valid JSON.
  std::string no_used = full;
  no_used.erase(no_used.find(R"(,"storage_used_bytes":10)"), 24);
  EXPECT_EQ(read_error<EntitlementResponse>(no_used), "missing field `storage_used_bytes`");
}

TEST(EntitlementResponse, LenientReading) {
  constexpr auto N = std::nullopt;
  struct Case {
    const char* what;
    const char* answer;
    // Filled by position: state, plan, quota, used, read-only time, deletion time, can_read,
    // can_write. The reader's own key order decides, not the body's: deletion_scheduled_for comes
    // last in its text and still wins with "d2". A value of the wrong type passes the turn on, so
    // quota_bytes "9" gives way to storage_quota_bytes 7 before quota 8 is considered.
    // 18446744073709551615 does not fit a signed 64-bit integer, so quota 4 is taken; 1.5 is
    // skipped, not rounded, but -2 is kept.
    EntitlementInfo expected;
  } cases[] = {
      {"documented body with an unknown state",
       kEntitlement,
       {"frozen", "team", N, 10, N, N, true, false}},
      {"envelope",
       R"({"status":"ok","entitlement":{"state":"full","quota_bytes":5}})",
       {"full", N, 5, N, N, N, N, N}},
      {"envelope that is not an object",
       R"({"entitlement":"x","state":"locked"})",
       {"locked", N, N, N, N, N, N, N}},
      {"first key that holds an integer wins",
       R"({"state":"full","quota_bytes":"9","storage_quota_bytes":7,"quota":8,)"
       R"("used_bytes":1.5,"storage_used_bytes":-2,"used":3})",
       {"full", N, 7, -2, N, N, N, N}},
      {"quota beyond the signed range is skipped",
       R"({"state":"full","quota_bytes":18446744073709551615,"quota":4})",
       {"full", N, 4, N, N, N, N, N}},
      {"later keys", R"({"state":"full","quota":1,"used":2})", {"full", N, 1, 2, N, N, N, N}},
      {"deletion date and read-only time as text",
       R"({"state":"scheduled_deletion","read_only_since":"2024","deletion_date":"d4",)"
       R"("scheduled_deletion_at":"d3","deletion_scheduled_for":"d2"})",
       {"scheduled_deletion", N, N, N, "2024", "d2", N, N}},
      {"mistyped members are absent",
       R"({"state":"none","plan":1,"can_read":"yes","can_write":null,"deletion_at":5})",
       {"none", N, N, N, N, N, N, N}},
  };
  // Compares member by member, so a field added to EntitlementInfo goes unchecked here until it is
  // added to this list.
  auto same = [](const EntitlementInfo& a, const EntitlementInfo& b) {
    return a.state == b.state && a.plan == b.plan && a.quota_bytes == b.quota_bytes &&
           a.used_bytes == b.used_bytes && a.read_only_since == b.read_only_since &&
           a.deletion_at == b.deletion_at && a.can_read == b.can_read && a.can_write == b.can_write;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto value = json::read_value(body(c.answer));
    ASSERT_TRUE(value) << value.error().to_string();
    auto info = read_entitlement(*value);
    ASSERT_TRUE(info) << info.error();
    EXPECT_TRUE(same(*info, c.expected));
  }
  // The state stays text in the result; known_state() turns it into an enumerator and is empty for
  // a word such as `frozen`.
  EXPECT_EQ(read_entitlement(*json::read_value(R"({"state":"full"})"))->known_state(),
            EntitlementState::Full);
  EXPECT_EQ(read_entitlement(*json::read_value(body(kEntitlement)))->known_state(), std::nullopt);
  // All of these fail with the same text. Once `entitlement` is an object it alone counts: the
  // outer state "full" does not make up for an inner one that is missing.
  for (const char* refused : {R"({"plan":"team"})", R"({"state":null})", R"({"state":1})",
                              R"({"entitlement":{"plan":"x"},"state":"full"})", "[]"}) {
    auto info = read_entitlement(*json::read_value(refused));
    ASSERT_FALSE(info) << refused;
    EXPECT_EQ(info.error(), "entitlement without a state");
  }
}

// "u-1" and "k" are no UUIDs and must be read as they stand. The other ids may be absent, but
// user_id is required.
TEST(MeResponse, IdsAreText) {
  auto r =
      json::read<MeResponse>(R"({"status":"ok","kind":"api_key","user_id":"u-1","session_id":"s",)"
                             R"("auth_method":"password","api_key_id":"k"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->kind, PrincipalKind::ApiKey);
  EXPECT_EQ(r->user_id, "u-1");
  EXPECT_EQ(r->api_key_id, "k");
  EXPECT_FALSE(r->org_id);
  EXPECT_FALSE(r->device_id);
  EXPECT_FALSE(r->agent_grant_id);
  EXPECT_EQ(read_error<MeResponse>(R"({"status":"ok","kind":"user","session_id":"s",)"
                                   R"("auth_method":"device"})"),
            "missing field `user_id`");
}

}  // namespace
}  // namespace vesk::types
