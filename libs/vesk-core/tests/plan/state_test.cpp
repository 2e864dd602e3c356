/*
 * Pins down how a gate turns what is known about the plan into separate answers. state() names the
 * plan's condition from the entitlement, the holds and refused reads, while gate() uses the holds
 * to let an operation pass, defer it or probe. The PlanGate tests build gates in memory against a
 * fixed time. The PlanHolds tests go through a database: save() and clear() change the row of one
 * kind, and load() builds a gate from the rows.
 */
#include <gtest/gtest.h>

#include "store/store_support.hpp"
#include "vesk/core/plan.hpp"

namespace vesk::core::plan {
namespace {

using Known = EntitlementState::Known;
using V = GateVerdict;

// With now at 1000, kLive ends at 1050 and kExpired at exactly 1000, so the tables also fix the
// boundary: a hold whose until equals now has expired.
constexpr std::int64_t kNow = 1000;
const Hold kLive{"live", kNow + 50};
const Hold kExpired{"expired", kNow};

Entitlement entitlement(const char* state, std::optional<bool> can_read = std::nullopt,
                        std::optional<bool> can_write = std::nullopt) {
  return {
      .state = EntitlementState::from_word(state), .can_read = can_read, .can_write = can_write};
}

TEST(PlanGate, Words) {
  EXPECT_EQ(word(PlanState::Active), "active");
  EXPECT_EQ(word(PlanState::ReadOnly), "read_only");
  EXPECT_EQ(word(PlanState::Inactive), "inactive");
  EXPECT_EQ(word(PlanState::StorageFull), "storage_full");
  EXPECT_EQ(pause_text(PlanState::Active), "active");
  EXPECT_EQ(pause_text(PlanState::ReadOnly), "paused: the plan has ended, files are read-only");
  EXPECT_EQ(pause_text(PlanState::Inactive), "paused: no active plan");
  EXPECT_EQ(pause_text(PlanState::StorageFull), "paused: storage full");
  EXPECT_EQ(word(HoldKind::Inactive), "inactive");
  EXPECT_EQ(word(HoldKind::Quota), "quota");
  EXPECT_EQ(parse_hold_kind("quota"), HoldKind::Quota);
  // Matching is case-sensitive, and a word that does not match gives no value instead of a default
  // kind.
  EXPECT_EQ(parse_hold_kind("Quota"), std::nullopt);
}

// A recognised effective state wins over the holds, except that full without permissions still
// yields to a quota hold. Without an entitlement, or with an unknown word, the holds decide, and
// inactive goes before quota. Expiry plays no part: in "both holds" the inactive one has run out
// and the result is still ReadOnly. Refused reads turn that ReadOnly into Inactive.
TEST(PlanGate, State) {
  struct Case {
    const char* what;
    PlanGate gate;
    PlanState state;
  } cases[] = {
      {"nothing known", {}, PlanState::Active},
      {"inactive hold", {.inactive = kLive}, PlanState::ReadOnly},
      {"inactive hold and refused reads",
       {.inactive = kLive, .reads_refused = true},
       PlanState::Inactive},
      {"refused reads alone", {.reads_refused = true}, PlanState::Inactive},
      {"quota hold", {.quota = kLive}, PlanState::StorageFull},
      {"both holds", {.inactive = kExpired, .quota = kLive}, PlanState::ReadOnly},
      {"full without can_write, quota hold",
       {.entitlement = entitlement("full"), .quota = kLive},
       PlanState::StorageFull},
      {"full", {.entitlement = entitlement("full")}, PlanState::Active},
      {"read only by permissions whatever the holds",
       {.entitlement = entitlement("full", true, false), .quota = kLive, .reads_refused = true},
       PlanState::ReadOnly},
      {"read_only", {.entitlement = entitlement("read_only")}, PlanState::ReadOnly},
      {"locked", {.entitlement = entitlement("locked")}, PlanState::Inactive},
      {"scheduled_deletion",
       {.entitlement = entitlement("scheduled_deletion")},
       PlanState::Inactive},
      {"none", {.entitlement = entitlement("none")}, PlanState::Inactive},
      {"locked but writable",
       {.entitlement = entitlement("locked", std::nullopt, true)},
       PlanState::Active},
      {"unknown word: the holds decide",
       {.entitlement = entitlement("paused"), .quota = kLive},
       PlanState::StorageFull},
  };
  for (const auto& c : cases) EXPECT_EQ(c.gate.state(), c.state) << c.what;
}

// Operations that add bytes answer to both holds, the others to the inactive hold only. A live
// hold defers until its end, here 1050, and an expired one asks for a probe. When both apply, the
// live one wins: with inactive expired and quota live, a write waits until 1050 while a metadata
// change probes.
TEST(PlanGate, Verdicts) {
  struct Case {
    const char* what;
    PlanGate gate;
    V adds_bytes, metadata;  // verdict for create_file/write, for the other operations
  } cases[] = {
      {"no holds", {}, V::pass(), V::pass()},
      {"live quota hold", {.quota = kLive}, V::defer(kLive.until), V::pass()},
      {"expired quota hold", {.quota = kExpired}, V::probe(), V::pass()},
      {"live inactive hold", {.inactive = kLive}, V::defer(kLive.until), V::defer(kLive.until)},
      {"expired inactive hold", {.inactive = kExpired}, V::probe(), V::probe()},
      {"inactive expired, quota live",
       {.inactive = kExpired, .quota = kLive},
       V::defer(kLive.until),
       V::probe()},
      {"inactive live, quota expired",
       {.inactive = kLive, .quota = kExpired},
       V::defer(kLive.until),
       V::defer(kLive.until)},
      {"both expired", {.inactive = kExpired, .quota = kExpired}, V::probe(), V::probe()},
      // The entitlement does not decide verdicts; the holds do.
      {"locked entitlement, no holds",
       {.entitlement = entitlement("locked")},
       V::pass(),
       V::pass()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.gate.gate(true, kNow), c.adds_bytes) << c.what;
    EXPECT_EQ(c.gate.gate(false, kNow), c.metadata) << c.what;
  }
}

TEST(PlanGate, MessageAndRetryAt) {
  EXPECT_EQ((PlanGate{}).message(), std::nullopt);
  EXPECT_EQ((PlanGate{}).retry_at(), std::nullopt);
  EXPECT_EQ((PlanGate{.quota = Hold{"full up", 5}}).message(), "full up");
  EXPECT_EQ((PlanGate{.quota = Hold{"full up", 5}}).retry_at(), 5);
  // An empty inactive message hides the quota hold's.
  PlanGate both{.inactive = Hold{"", 9}, .quota = Hold{"full up", 5}};
  EXPECT_EQ(both.message(), std::nullopt);
  // retry_at() takes the later of the two ends, whichever hold it belongs to: 9 against 5 gives 9,
  // and once quota moves to 12 it gives 12.
  EXPECT_EQ(both.retry_at(), 9);
  both.inactive->message = "ended";
  EXPECT_EQ(both.message(), "ended");
  both.quota->until = 12;
  EXPECT_EQ(both.retry_at(), 12);
}

class PlanHolds : public testing::StoreTest {};

TEST_F(PlanHolds, SaveLoadClear) {
  auto empty = load(c);
  VESK_ASSERT_OK(empty);
  EXPECT_FALSE(empty->inactive || empty->quota);

  VESK_ASSERT_OK(save(c, HoldKind::Inactive, "first", 10));
  VESK_ASSERT_OK(save(c, HoldKind::Inactive, "ended", 20));  // replaces
  VESK_ASSERT_OK(save(c, HoldKind::Quota, "", 30));
  EXPECT_EQ(c.query_value<std::int64_t>("select until from plan_holds where kind = 'inactive'")
                .value_or(-1),
            20);
  // Three saves leave two rows, because a second save of the same kind overwrites the first.
  EXPECT_EQ(c.query_value<std::int64_t>("select count(*) from plan_holds").value_or(-1), 2);

  auto gate = load(c);
  VESK_ASSERT_OK(gate);
  // The row holds until 20, but load() returns the hold with until 0. A deadline therefore does
  // not survive loading, and at kNow such a hold would count as expired and lead to a probe, not a
  // wait.
  EXPECT_EQ(gate->inactive, (Hold{"ended", 0}));
  EXPECT_EQ(gate->quota, (Hold{"", 0}));
  EXPECT_EQ(gate->retry_at(), 0);
  EXPECT_EQ(gate->state(), PlanState::ReadOnly);
  EXPECT_FALSE(gate->refreshed_at || gate->entitlement || gate->entitlement_readable);
  EXPECT_FALSE(gate->reads_refused);

  VESK_ASSERT_OK(clear(c, HoldKind::Inactive));
  VESK_ASSERT_OK(clear(c, HoldKind::Inactive));  // absent: nothing happens
  gate = load(c);
  VESK_ASSERT_OK(gate);
  EXPECT_FALSE(gate->inactive);
  EXPECT_TRUE(gate->quota);
  // With the inactive hold gone, the quota hold it had outranked now decides the state.
  EXPECT_EQ(gate->state(), PlanState::StorageFull);
}

TEST_F(PlanHolds, UnknownKindsAreSkipped) {
  // The table refuses such rows; a database written otherwise may still hold one.
  VESK_ASSERT_OK(c.execute_batch(
      "pragma ignore_check_constraints = on;"
      "insert into plan_holds (kind, message, until, updated_at) values ('storage', 'x', 1, 1);"
      "pragma ignore_check_constraints = off;"));
  // A valid row next to the unknown one shows that load() carries on past it and still returns the
  // holds it recognises.
  VESK_ASSERT_OK(save(c, HoldKind::Quota, "q", 1));
  auto gate = load(c);
  VESK_ASSERT_OK(gate);
  EXPECT_FALSE(gate->inactive);
  EXPECT_EQ(gate->quota, (Hold{"q", 0}));
}

}  // namespace
}  // namespace vesk::core::plan
