// The journal pass and the run of one operation against the fake service: cycles that run
// what waited on an operation that just landed, one task per workspace sending batches of at
// most 200 (a lone operation as a single call), the claim, and a pass that fails in one task
// while the others settle.

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/sync_fixture.hpp"
#include "vesk/types/json.hpp"

namespace vesk::core::testing {
namespace {

using vesk::testing::FakeService;

class Pass : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    open();
  }

  std::size_t posts(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : fake->requests()) n += r.method == "POST" && r.path == path;
    return n;
  }

  JournalEntry row(const Id& id) {
    auto r = engine->journal_row(id);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(JournalEntry{});
  }

  void exec(const std::string& sql) {
    auto r = engine->inner()->db.read([&](state::Connection& c) { return c.execute_batch(sql); });
    ASSERT_TRUE(r) << r.error().message();
  }
};

TEST_F(Pass, NothingDueReturnsNothingAndLetsTheNextPassRun) {
  fake->clear_requests();
  for (int i = 0; i < 2; ++i) {
    JournalPass p = pass();
    EXPECT_TRUE(p.outcomes.empty());
    EXPECT_FALSE(p.error);
  }
  EXPECT_TRUE(fake->requests().empty());
}

// The move waits for the create of its destination; the create lands in the first cycle and
// the move runs in the second cycle of the same pass.
TEST_F(Pass, CyclesUntilWhatWaitedOnALandedOperationHasRun) {
  auto box = folder(root, "box");
  auto file = save_new(root, "f.txt", "f");
  auto moved = move(file.entry_id, box.entry_id, std::nullopt);
  JournalPass p = pass();
  ASSERT_FALSE(p.error) << p.error->message();
  std::vector<Id> order;
  for (const auto& o : p.outcomes) {
    EXPECT_EQ(o.state, JournalState::Done);
    order.push_back(o.journal_id);
  }
  // The create and the save land in the first cycle (in either order); the move last.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.back(), moved.journal_id);
  auto served = fake->child(fake->child(root, "box")->id, "f.txt");
  ASSERT_TRUE(served);
  EXPECT_EQ(fake->content(served->id), "f");
}

// Per workspace one task: two operations of one workspace go as one batch, a lone operation
// of another workspace as a single call.
TEST_F(Pass, EachWorkspaceSendsOneBatchOrOneSingleCall) {
  auto other = fake->add_workspace("Other").id;
  auto attached = drive(engine->attach_workspace(other));
  ASSERT_TRUE(attached) << attached.error().message();
  folder(root, "one");
  folder(root, "two");
  ASSERT_TRUE(engine->create_folder(other, attached->root_entry_id, "three"));
  fake->clear_requests();
  JournalPass p = pass();
  ASSERT_FALSE(p.error) << p.error->message();
  EXPECT_EQ(p.outcomes.size(), 3u);
  EXPECT_EQ(posts("/v1/entries/batch"), 1u);
  EXPECT_EQ(posts("/v1/entries"), 1u);
  EXPECT_TRUE(fake->child(attached->root_entry_id, "three"));
}

// 201 operations of one workspace: a batch of 200, then a single call, in journal order.
TEST_F(Pass, TwoHundredAndOneOperationsGoAsABatchThenASingleCall) {
  std::vector<Id> ops;
  for (int i = 0; i < 201; ++i) ops.push_back(folder(root, fmt::format("f{:03}", i)).journal_id);
  fake->clear_requests();
  JournalPass p = pass();
  ASSERT_FALSE(p.error) << p.error->message();
  ASSERT_EQ(p.outcomes.size(), 201u);
  for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(p.outcomes[i].journal_id, ops[i]);
  auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/entries/batch");
  EXPECT_EQ(types::json::read_value(requests[0].body)->find("ops")->as_array()->size(), 200u);
  EXPECT_EQ(requests[1].path, "/v1/entries");
  EXPECT_TRUE(fake->child(root, "f200"));
}

// In a chunk of three whose second operation cannot be sent, that one fails at once and comes
// first; the other two go in one batch of two.
TEST_F(Pass, AnOperationThatCannotBeSentFailsAloneAndTheRestIsBatched) {
  auto kept = folder(root, "kept");
  ASSERT_FALSE(pass().error);
  auto a = folder(root, "a");
  auto moved = move(kept.entry_id, std::nullopt, std::string("renamed"));
  auto b = folder(root, "b");
  exec(fmt::format("update journal set base_version = null, base_journal_id = null where id = '{}'",
                   moved.journal_id));
  fake->clear_requests();
  JournalPass p = pass();
  ASSERT_FALSE(p.error) << p.error->message();
  ASSERT_EQ(p.outcomes.size(), 3u);
  EXPECT_EQ(p.outcomes[0].journal_id, moved.journal_id);
  EXPECT_EQ(p.outcomes[0].state, JournalState::Failed);
  EXPECT_EQ(row(moved.journal_id).last_error, "invalid: move without base");
  EXPECT_EQ(p.outcomes[1].journal_id, a.journal_id);
  EXPECT_EQ(p.outcomes[2].journal_id, b.journal_id);
  EXPECT_EQ(posts("/v1/entries/batch"), 1u);
  EXPECT_EQ(types::json::read_value(fake->requests()[0].body)->find("ops")->as_array()->size(), 2u);
}

// A batch answered with too few results: no operation finishes, each is deferred with the
// error, and the next pass lands them.
TEST_F(Pass, ABatchAnsweredWithTheWrongCountDefersEveryOperation) {
  auto a = folder(root, "a");
  auto b = folder(root, "b");
  auto c = folder(root, "c");
  fake->fail_next(1, 200, R"({"status":"ok","results":[{"status":"ok"},{"status":"ok"}]})",
                  "/v1/entries/batch");
  JournalPass p = pass();
  EXPECT_FALSE(p.error);
  EXPECT_TRUE(p.outcomes.empty());
  for (const auto& id : {a.journal_id, b.journal_id, c.journal_id}) {
    auto r = row(id);
    EXPECT_EQ(r.state, JournalState::Committing);
    EXPECT_EQ(r.attempts, 1);
    EXPECT_EQ(r.last_error, "unexpected API response: batch answered 2 results for 3 operations");
  }
  EXPECT_TRUE(sync().empty());
  EXPECT_TRUE(fake->child(root, "c"));
}

// One content task fails with an error settling hands back (a fault point after the
// service's commit), another lands: the pass returns the error together with the outcome of
// the one that landed, whose row is final already.
TEST_F(Pass, AFailedTaskEndsThePassButKeepsWhatSettled) {
  open(FaultPoint{FaultPoint::Kind::AfterCommitBeforeRecord});
  auto one = save_new(root, "one.txt", "1");
  auto two = save_new(root, "two.txt", "2");
  JournalPass p = pass();
  ASSERT_TRUE(p.error);
  EXPECT_TRUE(p.error->is<CoreError::Fault>()) << p.error->message();
  ASSERT_EQ(p.outcomes.size(), 1u);
  EXPECT_EQ(p.outcomes[0].state, JournalState::Done);
  EXPECT_EQ(row(p.outcomes[0].journal_id).state, JournalState::Done);
  const Id refused = p.outcomes[0].journal_id == one.journal_id ? two.journal_id : one.journal_id;
  EXPECT_EQ(row(refused).state, JournalState::Committing);
  EXPECT_TRUE(sync().empty());
  EXPECT_TRUE(fake->child(root, "one.txt") && fake->child(root, "two.txt"));
}

// A held plan keeps every entry back: no task starts and nothing is sent.
TEST_F(Pass, EntriesTheGateHoldsStartNoTask) {
  folder(root, "held");
  ASSERT_TRUE(engine->hold(plan::HoldKind::Inactive, "no plan", clock->now_ms() + 3'600'000));
  fake->clear_requests();
  JournalPass p = pass();
  EXPECT_FALSE(p.error);
  EXPECT_TRUE(p.outcomes.empty());
  EXPECT_TRUE(fake->requests().empty());
}

// A second pass waits for the one holding the lock, then runs its own.
TEST_F(Pass, ASecondPassWaitsForTheFirst) {
  folder(root, "later");
  auto guard = engine->inner()->pass_lock.try_lock();
  ASSERT_TRUE(guard);
  fake->clear_requests();
  auto waiting = runtime::Runtime::global().spawn(engine->process_journal());
  EXPECT_NE(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);
  EXPECT_TRUE(fake->requests().empty());
  guard.reset();
  JournalPass p = waiting.get();
  EXPECT_FALSE(p.error);
  EXPECT_EQ(p.outcomes.size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Running one operation

TEST_F(Pass, TheClaimMovesAPendingEntryOnceAndRefusesAGoneRow) {
  auto f = folder(root, "f");
  auto w = save_new(root, "w.txt", "w");
  auto claimed = engine->claim(row(f.journal_id));
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_EQ(claimed->state, JournalState::Committing);
  auto content = engine->claim(row(w.journal_id));
  ASSERT_TRUE(content);
  EXPECT_EQ(content->state, JournalState::Uploading);
  // Past pending: returned as stored.
  auto again = engine->claim(*claimed);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *claimed);

  JournalEntry gone = row(f.journal_id);
  exec(fmt::format("delete from journal where id = '{}'", gone.id));
  fake->clear_requests();
  auto run = drive(engine->run_op(gone));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), fmt::format("not found: journal op {}", gone.id));
  EXPECT_TRUE(fake->requests().empty());
}

}  // namespace
}  // namespace vesk::core::testing
