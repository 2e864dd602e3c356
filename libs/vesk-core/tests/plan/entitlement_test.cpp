/*
 * Checks how an entitlement is read from a JSON body and how its state and permissions combine.
 * The read() helper parses the text and hands the value to from_json(), whose result the first two
 * tests compare with expected fields or an expected error. The last test skips JSON and builds
 * entitlements directly, to see when the permissions override the stated word.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "vesk/core/plan.hpp"

namespace vesk::core::plan {
namespace {

using Known = EntitlementState::Known;
constexpr auto N = std::nullopt;

// A body that does not parse is reported here, yet from_json() still runs on a default value, so
// the caller gets a result to check instead of a dereferenced error.
Result<Entitlement> read(std::string_view body) {
  auto value = types::json::read_value(body);
  EXPECT_TRUE(value) << value.error().to_string();
  return Entitlement::from_json(value.value_or(types::json::Value{}));
}

// Fields of the wrong kind are passed over, not fatal: quota_bytes 1.5 gives way to quota 100, and
// 2^64-1 leaves the quota unset. A null entitlement falls back to the outer object.
TEST(Entitlement, Reading) {
  struct Case {
    const char* body;
    Entitlement expected;
  } cases[] = {
      {R"({"entitlement": {"state": "full"}})", {.state = Known::Full}},
      {R"({"state": "full"})", {.state = Known::Full}},
      {R"({"entitlement": null, "state": "none"})", {.state = Known::None}},
      {R"({"state": "Full"})", {.state = EntitlementState::from_word("Full")}},
      {R"({"state": ""})", {.state = EntitlementState::from_word("")}},
      {R"({"state": "full", "quota_bytes": 1.5, "quota": 100})",
       {.quota_bytes = 100, .state = Known::Full}},
      {R"({"state": "full", "quota_bytes": 18446744073709551615})", {.state = Known::Full}},
      {R"({"state": "full", "used": -1})", {.used_bytes = -1, .state = Known::Full}},
      {R"({"state": "full", "deletion_at": 5, "deletion_date": "2030-01-01"})",
       {.deletion_at = "2030-01-01", .state = Known::Full}},
      {R"({"state": "read_only", "plan": "team", "read_only_since": "2024-05-01",
           "storage_used_bytes": 7, "can_read": true, "can_write": false})",
       {.used_bytes = 7,
        .plan = "team",
        .read_only_since = "2024-05-01",
        .state = Known::ReadOnly,
        .can_read = true,
        .can_write = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto e = read(c.body);
    VESK_ASSERT_OK(e);
    EXPECT_EQ(*e, c.expected);
  }
  EXPECT_EQ(read(R"({"state": "Full"})")->state.word(), "Full");
  EXPECT_FALSE(read(R"({"state": "Full"})")->state.known());
  EXPECT_EQ(read(R"({"state": "locked"})")->state.word(), "locked");
}

// An empty word is accepted as a state above, but a number, a missing field or a non-object body
// is an error.
TEST(Entitlement, WithoutAState) {
  for (const char* body : {R"({"state": 3})", "{}", "[1]", R"({"entitlement": {}})"}) {
    auto e = read(body);
    ASSERT_FALSE(e) << body;
    EXPECT_TRUE(e.error().is<CoreError::Unexpected>());
    EXPECT_EQ(e.error().message(), "unexpected API response: entitlement without a state");
  }
}

// can_write true gives Full whatever the word; can_read true with can_write false gives ReadOnly;
// the other rows keep their word. Unset is not false: full with can_read unset stays Full.
TEST(Entitlement, EffectiveState) {
  struct Case {
    const char* state;
    std::optional<bool> can_read, can_write;
    EntitlementState effective;
  } cases[] = {
      {"locked", N, true, Known::Full},
      {"full", true, false, Known::ReadOnly},
      {"full", N, false, Known::Full},
      {"full", false, false, Known::Full},
      {"scheduled_deletion", true, N, Known::ScheduledDeletion},
      {"paused", N, N, EntitlementState::from_word("paused")},
      {"paused", N, true, Known::Full},
  };
  for (const auto& c : cases) {
    Entitlement e{.state = EntitlementState::from_word(c.state),
                  .can_read = c.can_read,
                  .can_write = c.can_write};
    EXPECT_EQ(e.effective_state(), c.effective) << c.state;
  }
}

}  // namespace
}  // namespace vesk::core::plan
