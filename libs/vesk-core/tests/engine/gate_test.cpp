// The plan gate's operations: filtering a journal pass, holds placed and lifted with their
// rows, the plan status, held changes retried, and what a write would meet.

#include <algorithm>

#include "engine/fake_engine.hpp"
#include "vesk/core/journal.hpp"

namespace vesk::core::engine {
namespace {

using plan::Hold;
using plan::HoldKind;
using plan::PlanState;
using testing::CapturedLog;
using testing::FakeEngine;

// Each test gets its own state directory, and FakeEngine's constructor has opened the engine
// before the body runs. The clock is manual, so now() gives the same value on both sides of a
// comparison.
struct Gate : ::testing::Test, FakeEngine {
  Id ws = state::new_v7();

  std::int64_t now() const { return clock->now_ms(); }

  // Writes the journal row straight to the database instead of going through an engine operation.
  // Every row gets a fresh entry id, so no two of them change the same entry.
  JournalEntry add(JournalOp op) {
    auto e = db().tx([&](state::Connection& c) {
      return journal::insert(c, op, {.workspace_id = ws, .entry_id = state::new_v7()});
    });
    EXPECT_TRUE(e.has_value());
    return *e;
  }
  // The entry returned by add() is a snapshot; deferrals and lifts change the row, so tests read
  // it again. The double dereference needs both a successful read and an existing row.
  JournalEntry reread(const JournalEntry& e) {
    return **db().read([&](state::Connection& c) { return journal::get(c, e.id); });
  }
  std::vector<JournalOp> ops(const std::vector<JournalEntry>& entries) {
    std::vector<JournalOp> out;
    for (const auto& e : entries) out.push_back(e.op);
    return out;
  }
  std::size_t hold_rows() {
    auto n = db().read([](state::Connection& c) {
      return c.query_value<std::int64_t>("select count(*) from plan_holds");
    });
    // A failed read gives 99, which matches none of the expected counts, so the comparison fails
    // instead of passing as an empty table.
    return n ? static_cast<std::size_t>(*n) : 99;
  }
};

// Runs the same five operations against each mix of holds. In the last case the live quota hold
// first takes out CreateFile and Write, so the spent inactive hold's single probe is CreateFolder,
// the first operation left. Move and Delete are neither kept nor rewritten. The two deferred
// entries wait for the quota's 700 ms but carry the inactive hold's text.
TEST_F(Gate, PassFiltersByHoldAndLetsOneProbeThrough) {
  using enum JournalOp;
  // The order matters: a probe is the first eligible entry, so with both holds spent it is
  // CreateFile.
  const std::vector<JournalOp> all = {CreateFile, Write, CreateFolder, Move, Delete};
  struct Case {
    const char* what;
    // A negative offset makes a hold that is already spent, a positive one a live hold.
    std::optional<Hold> inactive, quota;  // `until` relative to now
    std::vector<JournalOp> kept;
    std::vector<JournalOp> deferred;
    std::string text;
    std::int64_t until;  // of the deferred, relative to now
  } cases[] = {
      {"no holds", {}, {}, all, {}, "", 0},
      {"live quota hold",
       {},
       Hold{"used up", 1000},
       {CreateFolder, Move, Delete},
       {CreateFile, Write},
       "paused: storage full: used up",
       1000},
      {"live inactive hold, empty message",
       Hold{"", 5000},
       {},
       {},
       all,
       "paused: the plan has ended, files are read-only",
       5000},
      {"both spent: the first is the probe", Hold{"a", -1}, Hold{"b", -1}, {CreateFile}, {}, "", 0},
      {"inactive spent, quota live",
       Hold{"", -1},
       Hold{"q", 700},
       {CreateFolder},
       {CreateFile, Write},
       "paused: the plan has ended, files are read-only",
       700},
  };
  for (const auto& c : cases) {
    // The holds are set only in memory below, so a new engine starts without those of the previous
    // case. The database stays, which is why the journal has to be emptied as well.
    reopen();
    VESK_ASSERT_OK(
        db().tx([](state::Connection& conn) { return conn.run("delete from journal"); }));
    std::vector<JournalEntry> entries;
    for (auto op : all) entries.push_back(add(op));
    {
      auto g = engine.gate();
      if (c.inactive) g->inactive = Hold{c.inactive->message, now() + c.inactive->until};
      if (c.quota) g->quota = Hold{c.quota->message, now() + c.quota->until};
    }
    auto kept = engine.through_plan_gate(entries, now());
    VESK_ASSERT_OK(kept);
    EXPECT_EQ(ops(*kept), c.kept) << c.what;
    // Checks all five rows, not just the deferred ones, so an entry that was dropped from the pass
    // but wrongly rewritten would show up.
    for (const auto& e : entries) {
      auto after = reread(e);
      bool deferred = std::find(c.deferred.begin(), c.deferred.end(), e.op) != c.deferred.end();
      if (deferred) {
        EXPECT_EQ(after.next_attempt_at, now() + c.until) << c.what;
        EXPECT_EQ(after.last_error, c.text) << c.what;
      } else {
        // Neither run nor rewritten (later probes stay due).
        EXPECT_EQ(after.next_attempt_at, 0) << c.what;
        EXPECT_FALSE(after.last_error) << c.what;
      }
    }
  }
  // An empty pass with holds still in place from the last case is a success with nothing in it.
  auto none = engine.through_plan_gate({}, now());
  VESK_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

// Holds are stored one row per kind, so three calls leave two rows. The messages survive a reopen
// but the times come back as 0. The clock has not moved, so that comes from loading the holds, not
// from their running out.
TEST_F(Gate, HoldsPersistAndComeBackDueAfterARestart) {
  VESK_ASSERT_OK(engine.hold(HoldKind::Inactive, "ended", now() + 60'000));
  VESK_ASSERT_OK(engine.hold(HoldKind::Quota, "full", now() + 90'000));
  VESK_ASSERT_OK(engine.hold(HoldKind::Quota, "full again", now() + 95'000));  // replaces
  EXPECT_EQ(hold_rows(), 2u);
  EXPECT_EQ(engine.plan_state(), PlanState::ReadOnly);

  reopen();
  {
    auto g = engine.gate();
    EXPECT_EQ(g->inactive, (Hold{"ended", 0}));
    EXPECT_EQ(g->quota, (Hold{"full again", 0}));
  }
  auto status = engine.plan_status();
  VESK_ASSERT_OK(status);
  EXPECT_EQ(status->state, PlanState::ReadOnly);
  EXPECT_EQ(status->retry_at, 0);
  // With both holds present, the status reports the inactive one's message.
  EXPECT_EQ(status->message, "ended");

  // Lifting removes the row; lifting what is absent changes nothing.
  EXPECT_EQ(engine.lift(HoldKind::Quota), true);
  EXPECT_EQ(engine.lift(HoldKind::Quota), false);
  EXPECT_EQ(hold_rows(), 1u);
}

// After the lift, a "locked" entitlement is dropped, since keeping it would contradict the plan
// working again, while a "full" one stays. Both end as Active.
TEST_F(Gate, LiftingTheInactiveHoldForgetsAnEntitlementThatIsNotFull) {
  for (const char* state : {"locked", "full"}) {
    VESK_ASSERT_OK(engine.hold(HoldKind::Inactive, "", now()));
    engine.gate()->entitlement = *plan::Entitlement::from_json(
        *types::json::read_value(fmt::format(R"({{"state":"{}"}})", state)));
    EXPECT_EQ(engine.lift(HoldKind::Inactive), true);
    EXPECT_EQ(engine.gate()->entitlement.has_value(), std::string(state) == "full") << state;
    EXPECT_EQ(engine.plan_state(), PlanState::Active) << state;
  }
}

// With two entries in the journal the held count is 0 while the plan is active and 2 once it is
// read-only; the move counts as well as the write.
TEST_F(Gate, StatusCountsHeldEntriesOnlyWhileNotActive) {
  auto a = add(JournalOp::Write);
  add(JournalOp::Move);
  auto status = engine.plan_status();
  VESK_ASSERT_OK(status);
  EXPECT_EQ(status->state, PlanState::Active);
  EXPECT_EQ(status->held, 0u);
  EXPECT_FALSE(status->retry_at);

  // Read-only from the entitlement alone: no retry time, every active entry counts.
  engine.gate()->entitlement = *plan::Entitlement::from_json(
      *types::json::read_value(R"({"state":"read_only","plan":"team"})"));
  status = engine.plan_status();
  VESK_ASSERT_OK(status);
  EXPECT_EQ(status->state, PlanState::ReadOnly);
  EXPECT_EQ(status->held, 2u);
  EXPECT_FALSE(status->retry_at);
  ASSERT_TRUE(status->entitlement);
  EXPECT_EQ(status->entitlement->plan, "team");
  (void)a;
}

// Follows two refusals and the landed changes that undo them, one hold at a time.
TEST_F(Gate, RefusedChangeHoldsAndALandedOneLiftsWhatItDisproves) {
  CapturedLog log;
  auto until = engine.plan_refused(PlanBlock::StorageFull, "quota reached");
  VESK_ASSERT_OK(until);
  // A refusal holds for 900,000 ms, 15 minutes, from now, and the call returns that same time for
  // the caller to use.
  EXPECT_EQ(*until, now() + 900'000);
  EXPECT_EQ(engine.gate()->quota, (Hold{"quota reached", *until}));
  VESK_ASSERT_OK(engine.plan_refused(PlanBlock::Inactive, ""));
  EXPECT_EQ(engine.plan_state(), PlanState::ReadOnly);
  auto held = add(JournalOp::Write);
  VESK_ASSERT_OK(
      db().tx([&](state::Connection& c) { return journal::hold(c, held.id, "paused", *until); }));

  // A landed move lifts the inactive hold only.
  VESK_ASSERT_OK(engine.plan_landed(JournalOp::Move));
  EXPECT_FALSE(engine.gate()->inactive);
  EXPECT_TRUE(engine.gate()->quota);
  EXPECT_EQ(reread(held).next_attempt_at, 0);  // a lift makes held entries due

  // A landed delete lifts the quota hold too.
  VESK_ASSERT_OK(engine.plan_landed(JournalOp::Delete));
  EXPECT_EQ(engine.plan_state(), PlanState::Active);
  EXPECT_EQ(hold_rows(), 0u);

  auto lines = log.lines();
  // Counts only info lines of the plan's own target with exactly this text, so other log output
  // cannot disturb the totals: two refusals, then two lifts.
  auto count = [&](std::string_view message) {
    return std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.target == "vesk_core::plan" && l.level == log::Level::Info && l.message == message;
    });
  };
  EXPECT_EQ(count("plan refused a change; holding changes"), 2);
  EXPECT_EQ(count("the plan takes changes again; resuming held changes"), 2);
  EXPECT_EQ(lines[0].fields, "block=StorageFull ");

  // Nothing to lift: nothing logged, nothing woken.
  VESK_ASSERT_OK(
      db().tx([&](state::Connection& c) { return journal::hold(c, held.id, "later", now() + 5); }));
  // With no hold left, the entry keeps its time of now + 5 rather than being made due.
  VESK_ASSERT_OK(engine.plan_landed(JournalOp::Write));
  EXPECT_EQ(reread(held).next_attempt_at, now() + 5);
}

// The retry keeps the hold and its message but sets its time to 0, so the next pass sends one
// probe instead of everything. It also clears refreshed_at.
TEST_F(Gate, RetryHeldChangesMakesHoldsProbeAndEntriesDue) {
  auto entry = add(JournalOp::Write);
  VESK_ASSERT_OK(db().tx(
      [&](state::Connection& c) { return journal::hold(c, entry.id, "later", now() + 1000); }));
  // Without holds nothing happens.
  VESK_ASSERT_OK(engine.retry_held_changes());
  EXPECT_EQ(reread(entry).next_attempt_at, now() + 1000);

  VESK_ASSERT_OK(engine.hold(HoldKind::Quota, "full", now() + 1000));
  engine.gate()->refreshed_at = now();
  VESK_ASSERT_OK(engine.retry_held_changes());
  EXPECT_EQ(engine.gate()->quota, (Hold{"full", 0}));
  EXPECT_FALSE(engine.gate()->refreshed_at);
  EXPECT_EQ(reread(entry).next_attempt_at, 0);
  // Passes the row as it is now, since the snapshot in `entry` predates the retry.
  auto pass = engine.through_plan_gate({reread(entry)}, now());
  VESK_ASSERT_OK(pass);
  EXPECT_EQ(pass->size(), 1u);  // the probe
}

// Under a quota hold the answer depends on the argument: true is blocked, false is not. A live
// inactive hold blocks even false.
TEST_F(Gate, WriteBlockSaysWhatAWriteWouldMeet) {
  EXPECT_EQ(engine.write_block(true), std::nullopt);
  VESK_ASSERT_OK(engine.hold(HoldKind::Quota, "", now() + 1000));
  EXPECT_EQ(engine.write_block(true), PlanBlock::StorageFull);
  EXPECT_EQ(engine.write_block(false), std::nullopt);
  VESK_ASSERT_OK(engine.hold(HoldKind::Inactive, "", now() + 1000));
  EXPECT_EQ(engine.write_block(false), PlanBlock::Inactive);
  // Spent holds let a probe through: nothing would be held.
  VESK_ASSERT_OK(engine.hold(HoldKind::Inactive, "", now()));
  VESK_ASSERT_OK(engine.lift(HoldKind::Quota));
  EXPECT_EQ(engine.write_block(true), std::nullopt);
  // An entitlement that refuses writes answers whatever the holds.
  engine.gate()->entitlement =
      *plan::Entitlement::from_json(*types::json::read_value(R"({"state":"none"})"));
  EXPECT_EQ(engine.write_block(false), PlanBlock::Inactive);
}

// Refused reads outrank an inactive hold. Once reads work again the state falls back to ReadOnly,
// not Active: the hold is spent, but it shapes the state until it is lifted.
TEST_F(Gate, ReadsRefusedMakesThePlanInactive) {
  engine.plan_reads(true);
  EXPECT_EQ(engine.plan_state(), PlanState::Inactive);
  VESK_ASSERT_OK(engine.hold(HoldKind::Inactive, "", now()));
  EXPECT_EQ(engine.plan_state(), PlanState::Inactive);
  engine.plan_reads(false);
  EXPECT_EQ(engine.plan_state(), PlanState::ReadOnly);
}

}  // namespace
}  // namespace vesk::core::engine
