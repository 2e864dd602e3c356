// Reading the entitlement from the fake service and what it does to the holds, and when the
// sync loop should read it again, on a manual clock.

#include <chrono>

#include "engine/fake_engine.hpp"
#include "vesk/core/journal.hpp"

namespace vesk::core::engine {
namespace {

using namespace std::chrono_literals;
using plan::Hold;
using plan::HoldKind;
using plan::PlanState;
using testing::FakeEngine;
using testing::run;

// Hold messages are compared whole, so new wording in the engine has to be copied here. Two kinds
// of answer share this one: state read_only, and state full with can_write false.
constexpr std::string_view kReadOnly =
    "the subscription has ended: files are read-only. Resubscribe to make changes";
constexpr std::string_view kLocked = "the subscription has ended and files are locked";

// GoogleTest builds a new instance for each test, so the FakeEngine base is constructed anew and
// each test places the holds it needs.
struct Refresh : ::testing::Test, FakeEngine {
  std::int64_t now() const { return clock->now_ms(); }
  // Sets what the fake service answers, then has the engine read it. Tests compare the returned
  // status with the gate, which holds what the engine keeps from the read.
  Result<PlanStatus> refresh(std::string body) {
    fake->set_entitlement(std::move(body));
    return run(engine.refresh_plan());
  }
  // Puts a Write entry into the journal and holds it until the given clock time in milliseconds.
  // Its ids are fresh, so it belongs to no workspace or entry the test has stored.
  JournalEntry held_entry(std::int64_t until) {
    auto e = db().tx([&](state::Connection& c) -> Result<JournalEntry> {
      auto entry = journal::insert(c, JournalOp::Write,
                                   {.workspace_id = state::new_v7(), .entry_id = state::new_v7()});
      if (!entry) return entry;
      // The entry was read before the hold, so the copy returned does not show it.
      if (auto r = journal::hold(c, entry->id, "paused", until); !r) {
        return std::unexpected(r.error());
      }
      return entry;
    });
    EXPECT_TRUE(e.has_value());
    return *e;
  }
  // Reads the row again by id, since the copy in the test dates from before the hold.
  std::int64_t next_attempt(const JournalEntry& e) {
    return (*db().read([&](state::Connection& c) { return journal::get(c, e.id); }))
        ->next_attempt_at;
  }
};

TEST_F(Refresh, RefreshDueOnlyWhileNotActiveAndNotTooOften) {
  EXPECT_FALSE(engine.plan_refresh_due());  // active, never read
  // Written straight into the gate. The empty message and the time 0 do not matter: that a hold is
  // there makes a refresh due.
  engine.gate()->inactive = Hold{"", 0};
  EXPECT_TRUE(engine.plan_refresh_due());  // never read
  // With readable unset or true the interval is five minutes, and its end counts: 299'999 ms is
  // too early, 300 s is due. With false it is an hour, so 300 s and 59 min are both too early.
  struct Case {
    std::optional<bool> readable;
    std::chrono::milliseconds ago;
    bool due;
  } cases[] = {
      {std::nullopt, 299s, false}, {std::nullopt, 300s, true}, {true, 299'999ms, false},
      {true, 300s, true},          {false, 300s, false},       {false, 59min, false},
      {false, 60min, true},
  };
  for (const auto& c : cases) {
    {
      // The block ends g before plan_refresh_due runs, so the test keeps no handle on the gate
      // across an engine call.
      auto g = engine.gate();
      g->entitlement_readable = c.readable;
      // Moves the last read back instead of the clock forward, so no case depends on the one
      // before.
      g->refreshed_at = now() - c.ago.count();
    }
    EXPECT_EQ(engine.plan_refresh_due(), c.due) << c.ago.count() << " ms";
  }
  // Refreshing sets the time before the answer comes, also when the read fails.
  engine.gate()->entitlement_readable.reset();
  fake->fail_next(1, 503, R"({"status":"unavailable"})", "/v1/entitlement");
  EXPECT_FALSE(run(engine.refresh_plan()).has_value());
  EXPECT_EQ(engine.gate()->refreshed_at, now());
  EXPECT_FALSE(engine.plan_refresh_due());
  // The last case left readable at false, which would ask for an hour; after the reset above, 300
  // s is enough.
  clock->advance(300s);
  EXPECT_TRUE(engine.plan_refresh_due());
}

TEST_F(Refresh, AFullPlanLiftsTheHoldsAndReleasesHeldChanges) {
  auto entry = held_entry(now() + 900'000);
  VESK_ASSERT_OK(engine.hold(HoldKind::Inactive, "", now() + 900'000));
  VESK_ASSERT_OK(engine.hold(HoldKind::Quota, "", now() + 900'000));
  engine.plan_reads(true);

  // Storage used up: the quota hold stays.
  auto status = refresh(R"({"state":"full","used_bytes":10,"quota_bytes":10})");
  VESK_ASSERT_OK(status);
  // 10 of 10 bytes already counts as used up.
  EXPECT_EQ(status->state, PlanState::StorageFull);
  EXPECT_FALSE(engine.gate()->inactive);
  EXPECT_FALSE(engine.gate()->reads_refused);
  EXPECT_EQ(engine.gate()->entitlement_readable, true);
  // While the quota hold stands the entry counts as held, though its own next attempt is already
  // back to 0. Below, with no hold left, the same entry counts as 0.
  EXPECT_EQ(status->held, 1u);
  EXPECT_EQ(next_attempt(entry), 0);

  // Held again, so that the 0 at the end comes from the second refresh and is not left over from
  // the first.
  VESK_ASSERT_OK(
      db().tx([&](state::Connection& c) { return journal::hold(c, entry.id, "p", now() + 5); }));
  // The entitlement may also come wrapped in an object of that name. This one gives no byte
  // counts, and the quota hold goes.
  status = refresh(R"({"entitlement":{"state":"full","plan":"team"}})");
  VESK_ASSERT_OK(status);
  EXPECT_EQ(status->state, PlanState::Active);
  EXPECT_EQ(status->held, 0u);
  EXPECT_EQ(status->entitlement->plan, "team");
  EXPECT_EQ(next_attempt(entry), 0);
}

TEST_F(Refresh, APlanThatRefusesWritesPlacesTheInactiveHold) {
  // can_write overrules the state: full without it ends as read_only does. The deletion date does
  // not reach the message.
  struct Case {
    const char* body;
    std::string_view message;
    PlanState state;
  } cases[] = {
      {R"({"state":"read_only"})", kReadOnly, PlanState::ReadOnly},
      {R"({"state":"full","can_write":false,"can_read":true})", kReadOnly, PlanState::ReadOnly},
      {R"({"state":"none"})", "this organisation has no plan yet", PlanState::Inactive},
      {R"({"state":"locked"})", kLocked, PlanState::Inactive},
      {R"({"state":"scheduled_deletion","deletion_date":"2030-01-01"})", kLocked,
       PlanState::Inactive},
  };
  for (const auto& c : cases) {
    // Each case must place its own hold, not find the last one's. On the first pass there is none
    // to lift, which must not be an error.
    VESK_ASSERT_OK(engine.lift(HoldKind::Inactive));
    auto status = refresh(c.body);
    VESK_ASSERT_OK(status);
    EXPECT_EQ(status->state, c.state) << c.body;
    // The clock stands still here, so the 15 minutes (900'000 ms) can be compared exactly.
    EXPECT_EQ(engine.gate()->inactive, (Hold{std::string(c.message), now() + 900'000})) << c.body;
    EXPECT_EQ(status->retry_at, now() + 900'000) << c.body;
  }
}

TEST_F(Refresh, ARunningHoldKeepsItsTimeAndASpentOneStartsAnew) {
  auto until = engine.plan_refused(PlanBlock::Inactive, "refused by the service");
  VESK_ASSERT_OK(until);
  clock->advance(10s);
  VESK_ASSERT_OK(refresh(R"({"state":"locked"})"));
  // The message is replaced but the time stays. If each refresh moved it on, a hold refreshed
  // often enough would never run out.
  EXPECT_EQ(engine.gate()->inactive, (Hold{std::string(kLocked), *until}));
  clock->advance(10s);
  VESK_ASSERT_OK(refresh(R"({"state":"locked"})"));
  EXPECT_EQ(engine.gate()->inactive->until, *until);

  clock->advance(900s);  // spent
  VESK_ASSERT_OK(refresh(R"({"state":"read_only"})"));
  // 920 s after the refusal the old time has passed, so the new one counts from this refresh.
  EXPECT_EQ(engine.gate()->inactive, (Hold{std::string(kReadOnly), now() + 900'000}));
  // The quota hold is not the entitlement's business here.
  EXPECT_FALSE(engine.gate()->quota);
}

TEST_F(Refresh, AnUnknownStateIsStoredAndChangesNothingElse) {
  // Gives the refresh something to lose: a state mistaken for full would lift this hold and report
  // Active.
  VESK_ASSERT_OK(engine.hold(HoldKind::Quota, "q", now() + 1000));
  auto status = refresh(R"({"state":"paused","plan":"x"})");
  VESK_ASSERT_OK(status);
  EXPECT_EQ(engine.gate()->entitlement->state.word(), "paused");
  EXPECT_EQ(status->state, PlanState::StorageFull);  // from the holds
  EXPECT_EQ(engine.gate()->quota, (Hold{"q", now() + 1000}));
}

TEST_F(Refresh, AnUnreadableEntitlementIsNoFailure) {
  engine.gate()->inactive = Hold{"kept", 0};
  // The two 403 answers differ only in their code: agent_not_allowed means the entitlement cannot
  // be read, which is a success with readable false; insufficient_role is an error and leaves
  // readable unset.
  struct Case {
    int http;
    const char* body;
    bool unreadable;
  } cases[] = {
      {404, R"({"status":"not_found"})", true},
      {405, "", true},
      {403, R"({"status":"forbidden","code":"agent_not_allowed"})", true},
      {403, R"({"status":"forbidden","code":"insufficient_role"})", false},
      {402, R"({"status":"entitlement"})", false},
  };
  for (const auto& c : cases) {
    // Without the reset, a false from an earlier case would show up in the cases that expect it
    // unset.
    engine.gate()->entitlement_readable.reset();
    fake->fail_next(1, c.http, c.body, "/v1/entitlement");
    auto status = run(engine.refresh_plan());
    EXPECT_EQ(status.has_value(), c.unreadable) << c.http << c.body;
    EXPECT_EQ(engine.gate()->entitlement_readable,
              c.unreadable ? std::optional(false) : std::nullopt)
        << c.http << c.body;
    EXPECT_EQ(engine.gate()->inactive, (Hold{"kept", 0}));
  }
  // Read hourly from then on.
  engine.gate()->entitlement_readable = false;
  // The clock has not moved since the last read, and a failed read sets the time too, so 59 and 1
  // minutes make exactly the hour.
  clock->advance(59min);
  EXPECT_FALSE(engine.plan_refresh_due());
  clock->advance(1min);
  EXPECT_TRUE(engine.plan_refresh_due());

  // A missing state is an error, unlike an unknown word, which is stored.
  auto stateless = refresh(R"({"plan":"team"})");
  ASSERT_FALSE(stateless.has_value());
  EXPECT_EQ(stateless.error().message(), "unexpected API response: entitlement without a state");
}

TEST_F(Refresh, FollowsTheServicesPlanRefusals) {
  // From here the fake makes up the entitlement itself from the refusal it is set to.
  fake->set_plan_refusal(vesk::testing::FakeService::PlanRefusal::Entitlement);
  auto status = run(engine.refresh_plan());
  VESK_ASSERT_OK(status);
  EXPECT_EQ(status->state, PlanState::ReadOnly);
  EXPECT_EQ(status->message, kReadOnly);

  fake->set_plan_refusal(vesk::testing::FakeService::PlanRefusal::QuotaExceeded);
  // Its time is already reached, yet the status is StorageFull until the refusal is taken back.
  // ReadOnly here would mean that the inactive hold from the first step had stayed.
  VESK_ASSERT_OK(engine.hold(HoldKind::Quota, "", now()));
  status = run(engine.refresh_plan());
  VESK_ASSERT_OK(status);
  EXPECT_EQ(status->state, PlanState::StorageFull);

  fake->set_plan_refusal(vesk::testing::FakeService::PlanRefusal::None);
  status = run(engine.refresh_plan());
  VESK_ASSERT_OK(status);
  EXPECT_EQ(status->state, PlanState::Active);
}

}  // namespace
}  // namespace vesk::core::engine
