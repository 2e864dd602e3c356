// Metadata operations against the fake service: single calls and batches as they leave (keys,
// bodies, retries), what the answers mean for each entry once settled (landed, branched on a
// stale version, refused by the plan or the service inside an applied batch), the count check
// of batch answers, and a chain of dependent operations released one after another.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "engine/fake_engine.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/core/meta.hpp"

namespace vesk::core::testing {
namespace {

using namespace std::chrono_literals;
using engine::RunOutcome;
using engine::Step;
using state::Id;
using types::CommitResponse;
using types::ErrorCode;
using types::Status;

// Fixture shared by the tests: a fake service holding one workspace, and an engine whose local
// rows already mirror it. Operations are queued in the journal through the engine, then pushed out
// by hand with the helpers below: claim the row, build and send the request, settle the outcome
// back into the journal. Tests then compare three views: the returned step, the local rows and the
// state of the fake service.
class MetadataTest : public ::testing::Test {
 protected:
  MetadataTest() {
    ws = f.fake->add_workspace("Team");
    docs = f.fake->add_folder(ws.root_entry_id, "Docs");
    file = f.fake->add_file(docs.id, "a.txt", "hello");
    other = f.fake->add_file(docs.id, "b.txt", "world");
    // A constructor cannot use the ASSERT macros, since they return a value-less expression, so
    // setup problems are recorded with EXPECT and the test body still runs.
    auto attached = run(f.engine.attach_workspace(ws.id));
    EXPECT_TRUE(attached) << attached.error().message();
    // Listing the root and then Docs gives the engine local rows for the folder and both files;
    // the tests queue moves and deletes against those rows.
    for (const Id& folder : {ws.root_entry_id, docs.id}) {
      auto listed = run(f.engine.refresh_children(folder));
      EXPECT_TRUE(listed) << listed.error().message();
    }
    // Setup traffic is dropped here, so the request counts and the check for no requests at all
    // see only what the test itself sends.
    f.fake->clear_requests();
  }

  Engine& engine() { return f.engine; }

  // Runs the task, moving the manual clock past every wait between retries.
  template <class T>
  T drive(runtime::Task<T> task) {
    auto result = runtime::Runtime::global().spawn(std::move(task));
    // Only the 1ms poll costs real time. Whenever something sleeps on the manual clock it jumps
    // 8s, and a longer wait simply takes several jumps. A task that never finishes would keep this
    // loop running for good.
    while (result.wait_for(1ms) != std::future_status::ready) {
      if (f.clock->sleepers() > 0) f.clock->advance(8s);
    }
    return result.get();
  }

  JournalEntry row(const Id& journal_id) {
    auto j = engine().journal_row(journal_id);
    EXPECT_TRUE(j) << j.error().message();
    // On an error the failed check is recorded and an empty entry returned, so the caller goes on
    // and may report follow-up mismatches.
    return j.value_or(JournalEntry{});
  }
  meta::EntryMeta entry(const Id& id) {
    auto e = engine().entry(id);
    // Two layers are checked: the lookup itself may fail, or it may succeed and hold no row. The
    // message tells the two apart and is only built when the check fails.
    EXPECT_TRUE(e && *e) << (e ? "no row" : e.error().message());
    return e && *e ? **e : meta::EntryMeta{};
  }
  void exec(const std::string& sql) {
    auto r = f.db().read([&](state::Connection& c) { return c.execute_batch(sql); });
    // ASSERT leaves only this helper, not the calling test, which goes on after a failed
    // statement.
    ASSERT_TRUE(r) << r.error().message();
  }

  // The entry as a pass claims it.
  JournalEntry claim(const Id& journal_id) {
    auto r = f.db().read([&](state::Connection& c) {
      return c.run("update journal set state = 'committing' where id = ?1", journal_id);
    });
    EXPECT_TRUE(r) << r.error().message();
    // The row is read again after the update, so the returned entry carries the committing state
    // and any column a test changed by SQL beforehand.
    return row(journal_id);
  }

  // One entry alone, as a pass runs it: claimed, its targets and base read, its single call
  // made and the outcome settled.
  Result<Step> run_single(const Id& journal_id) {
    JournalEntry e = claim(journal_id);
    // The lambda turns a failure to read the targets or the base into an outcome like that of a
    // failed call. Settling therefore runs in every case and records the error on the entry.
    RunOutcome outcome = [&]() -> RunOutcome {
      auto targets = engine().resolve_op(e);
      if (!targets) return std::unexpected(targets.error());
      auto base = engine().base_of(e);
      if (!base) return std::unexpected(base.error());
      return drive(engine().run_metadata(e, *targets, *base));
    }();
    return engine().settle(e, std::move(outcome));
  }

  // Entries sent as one batch; each settled with its result.
  Result<std::vector<Step>> run_batch(const std::vector<Id>& journal_ids) {
    std::vector<JournalEntry> entries;
    std::vector<types::BatchOp> ops;
    // Every entry is claimed and built before anything is sent. If one cannot be built the helper
    // returns at once, and the entries claimed so far stay in the committing state, unsettled.
    for (const Id& id : journal_ids) {
      entries.push_back(claim(id));
      auto op = engine().batch_op(entries.back());
      if (!op) return std::unexpected(op.error());
      ops.push_back(std::move(*op));
    }
    auto results = drive(engine().send_batch(ops));
    // A failed batch as a whole also returns before settling, so no entry is marked by it.
    if (!results) return std::unexpected(results.error());
    std::vector<Step> steps;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Results carry over to entries by position alone, which is why the number of results must
      // match the number of operations sent.
      auto outcome = engine().batch_outcome(entries[i], (*results)[i]);
      if (!outcome) return std::unexpected(outcome.error());
      auto step = engine().settle(entries[i], std::move(*outcome));
      if (!step) return std::unexpected(step.error());
      steps.push_back(std::move(*step));
    }
    return steps;
  }

  FakeEngine f;
  // Copies taken when the fake created them. They do not follow later changes, so tests use their
  // ids and ask the fake or the engine for the current state.
  types::Workspace ws;
  types::Entry docs, file, other;
};

TEST_F(MetadataTest, ASingleCallCarriesTheSameKeyOnEveryAttempt) {
  auto made = engine().create_folder(ws.id, docs.id, "New");
  VESK_ASSERT_OK(made);
  // Read before anything is sent, so the later comparison shows that the stored key goes out, not
  // one made up for each attempt.
  const std::string key = row(made->journal_id).idempotency_key;
  // Two failures with an empty body, then a normal answer: the third attempt lands, which gives
  // the three requests counted below.
  f.fake->fail_next(2, 503, "", "/v1/entries");

  auto step = run_single(made->journal_id);
  VESK_ASSERT_OK(step);
  ASSERT_TRUE(step->has_value());
  EXPECT_EQ((*step)->state, JournalState::Done);
  auto created = f.fake->child(docs.id, "New");
  ASSERT_TRUE(created);
  EXPECT_EQ((*step)->entry_id, created->id);
  EXPECT_EQ(entry(made->entry_id).id, created->id);  // found through the alias
  EXPECT_FALSE(entry(created->id).local_only);

  auto requests = f.fake->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.path, "/v1/entries");
    EXPECT_EQ(r.header("idempotency-key"), key);
  }
  // On a single call the key travels in the header, and the body holds just the parent and the
  // name.
  EXPECT_EQ(requests.back().body,
            fmt::format(R"({{"parent_id":"{}","name":"New"}})", docs.id.to_string()));
}

TEST_F(MetadataTest, FourUnavailableAnswersDeferTheEntryWithTheLastError) {
  auto moved = engine().move_entry(file.id, std::nullopt, std::string("c.txt"));
  VESK_ASSERT_OK(moved);
  // Four failures use up every attempt of one run: the service is called four times and there is
  // no fifth call that could succeed.
  f.fake->fail_next(4, 503, R"({"status":"unavailable","message":"busy"})", "/v1/entries");
  auto step = run_single(moved->journal_id);
  VESK_ASSERT_OK(step);
  // An empty step means there is no final result to report; the entry stays in the journal to be
  // tried later.
  EXPECT_FALSE(step->has_value());
  EXPECT_EQ(f.fake->count("POST", "/v1/entries"), 4u);
  JournalEntry after = row(moved->journal_id);
  EXPECT_EQ(after.state, JournalState::Committing);
  // Attempts counts runs of the entry, not HTTP calls: four calls within one run add 1.
  EXPECT_EQ(after.attempts, 1);
  EXPECT_EQ(after.last_error, "API answered HTTP 503 Unavailable/None: busy");
  EXPECT_EQ(f.fake->entry(file.id)->name, "a.txt");
}

TEST_F(MetadataTest, AMoveWithNeitherPlaceNorNameSendsBothAsNull) {
  auto moved = engine().move_entry(file.id, std::nullopt, std::nullopt);
  VESK_ASSERT_OK(moved);
  JournalEntry e = claim(moved->journal_id);

  auto item = engine().batch_op(e);
  VESK_ASSERT_OK(item);
  // In a batch the operation, the entry id and the key are all part of the item. In the single
  // call below the id moves to the path, and the body keeps only the version and the two nulls.
  EXPECT_EQ(types::json::write(types::BatchCommit{{*item}}),
            fmt::format(R"({{"ops":[{{"op":"move","entry_id":"{}","expected_version":1,)"
                        R"("new_parent_id":null,"new_name":null,"idempotency_key":"{}"}}]}})",
                        file.id.to_string(), e.idempotency_key));

  // This claims the row a second time, which works because the update in claim does not look at
  // the previous state.
  VESK_ASSERT_OK(run_single(moved->journal_id));
  auto sent = f.fake->last_request("/v1/entries/");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->path, fmt::format("/v1/entries/{}/move", file.id.to_string()));
  EXPECT_EQ(sent->body, R"({"expected_version":1,"new_parent_id":null,"new_name":null})");
}

TEST_F(MetadataTest, OperationsThatCannotBeSentFailWithoutARequest) {
  auto made = engine().create_folder(ws.id, docs.id, "Unnamed");
  VESK_ASSERT_OK(made);
  auto moved = engine().move_entry(file.id, std::nullopt, std::string("c.txt"));
  VESK_ASSERT_OK(moved);
  auto deleted = engine().delete_entry(other.id);
  VESK_ASSERT_OK(deleted);
  // The queued move and delete already have a base version, so it is removed directly in the
  // table. The folder creation is left alone for the later steps.
  exec("update journal set base_version = null where op in ('move', 'delete')");

  for (const auto& [id, text] : {std::pair{moved->journal_id, "invalid: move without base"},
                                 std::pair{deleted->journal_id, "invalid: delete without base"}}) {
    JournalEntry e = claim(id);
    // The same text must come from both routes: here as the error of building a batch item, and
    // after the single run as the last error stored in the row.
    auto item = engine().batch_op(e);
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().message(), text);
    auto step = run_single(id);
    VESK_ASSERT_OK(step);
    ASSERT_TRUE(step->has_value());
    EXPECT_EQ((*step)->state, JournalState::Failed);
    EXPECT_EQ((*step)->status, Status::InvalidRequest);
    EXPECT_EQ(row(id).last_error, text);
  }
  EXPECT_TRUE(f.fake->requests().empty());
  EXPECT_FALSE(entry(other.id).deleted);  // the failed delete shows the file again

  // A content operation never takes this path.
  JournalEntry write = claim(made->journal_id);
  // Only the copy in memory becomes a write. The row is still a create_folder, so the update
  // further down finds it again.
  write.op = JournalOp::Write;
  write.entry_id = file.id;
  // Targets and a base version of 1 are supplied, so the kind of operation is the only reason left
  // for the refusal.
  auto outcome = drive(engine().run_metadata(write, {write.entry_id, docs.id, std::nullopt}, 1));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "invalid: content op on the metadata path");
  EXPECT_EQ(engine().batch_op(write).error().message(), "invalid: content op in a metadata batch");

  // A create without a name sends the empty text, which the service refuses.
  exec("update journal set name = null where op = 'create_folder'");
  // The run claims the row afresh and so sees the missing name. Unlike the move and the delete
  // above, this one does reach the service, and the failure comes from its answer.
  auto step = run_single(made->journal_id);
  VESK_ASSERT_OK(step);
  ASSERT_TRUE(step->has_value());
  EXPECT_EQ((*step)->status, Status::InvalidName);
  EXPECT_EQ(f.fake->last_request("/v1/entries")->body,
            fmt::format(R"({{"parent_id":"{}","name":""}})", docs.id.to_string()));
}

TEST_F(MetadataTest, ADeleteTheServiceAlreadyMadeCountsAsDone) {
  auto deleted = engine().delete_entry(file.id);
  VESK_ASSERT_OK(deleted);
  // Deleted on the service behind the engine's back after the local delete was queued, so the
  // engine's own request meets an entry that is already gone.
  f.fake->delete_entry(file.id);
  auto step = run_single(deleted->journal_id);
  VESK_ASSERT_OK(step);
  ASSERT_TRUE(step->has_value());
  EXPECT_EQ((*step)->state, JournalState::Done);
  EXPECT_EQ((*step)->status, Status::Ok);
  EXPECT_EQ((*step)->entry_id, file.id);
  EXPECT_EQ(row(deleted->journal_id).result_entry_id, file.id);
  EXPECT_TRUE(entry(file.id).deleted);
}

TEST_F(MetadataTest, AStaleExpectedVersionBranchesSingleCallsAndBatchItems) {
  // Another device wrote both files: this device's changes are based on version 1 of 2.
  f.fake->write_file(file.id, "theirs");
  // Nothing is listed again after these writes, so the local rows still say version 1 and the
  // operations queued below expect it.
  f.fake->write_file(other.id, "theirs too");
  auto renamed = engine().move_entry(file.id, std::nullopt, std::string("mine.txt"));
  VESK_ASSERT_OK(renamed);
  auto step = run_single(renamed->journal_id);
  VESK_ASSERT_OK(step);
  ASSERT_TRUE(step->has_value());
  EXPECT_EQ((*step)->state, JournalState::Branched);
  EXPECT_TRUE((*step)->branch_id);
  EXPECT_TRUE((*step)->conflict_id);
  EXPECT_EQ(f.fake->entry(file.id)->name, "a.txt");

  // The first rename did not land and nothing brought the local row up to date, so a second move
  // of the same file is stale as well.
  auto moved = engine().move_entry(file.id, std::nullopt, std::string("again.txt"));
  VESK_ASSERT_OK(moved);
  auto deleted = engine().delete_entry(other.id);
  VESK_ASSERT_OK(deleted);
  auto steps = run_batch({moved->journal_id, deleted->journal_id});
  VESK_ASSERT_OK(steps);
  ASSERT_EQ(steps->size(), 2u);
  for (const Step& s : *steps) {
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->state, JournalState::Branched);
    EXPECT_EQ(s->status, Status::Branched);
  }
  EXPECT_FALSE(entry(other.id).deleted);  // the branched delete shows the file again
  EXPECT_FALSE(f.fake->entry(other.id)->deleted_at);

  auto notices = engine().conflicts();
  VESK_ASSERT_OK(notices);
  // One notice for each branched operation: two for the first file and one for the second. Notices
  // about the same file are not merged.
  EXPECT_EQ(notices->size(), 3u);
}

TEST_F(MetadataTest, RefusalsInsideAnAppliedBatchAreSettledOneByOne) {
  auto kept = engine().create_folder(ws.id, docs.id, "Kept");
  VESK_ASSERT_OK(kept);
  auto plan_refused = engine().move_entry(file.id, std::nullopt, std::string("c.txt"));
  VESK_ASSERT_OK(plan_refused);
  auto storage_full = engine().create_folder(ws.id, docs.id, "Full");
  VESK_ASSERT_OK(storage_full);
  auto failing = engine().create_folder(ws.id, docs.id, "Later");
  VESK_ASSERT_OK(failing);
  // The root already holds the Docs folder made by the fixture, so this creation runs into a real
  // name conflict, not a planned refusal.
  auto taken = engine().create_folder(ws.id, ws.root_entry_id, "Docs");
  VESK_ASSERT_OK(taken);
  auto gone = engine().delete_entry(other.id);
  VESK_ASSERT_OK(gone);
  f.fake->delete_entry(other.id);
  // The numbers are positions in the batch counted from zero: 1 is the move, 2 is Full and 3 is
  // Later. They hold for one batch only, so the retry at the end goes through.
  f.fake->refuse_in_next_batch(
      {{1, Status::Entitlement}, {2, Status::QuotaExceeded}, {3, Status::Internal}});

  // The order matters: the planned refusals, the outcome checks and the table of expectations all
  // rely on these positions.
  std::vector<Id> ids = {kept->journal_id,    plan_refused->journal_id, storage_full->journal_id,
                         failing->journal_id, taken->journal_id,        gone->journal_id};
  std::vector<JournalEntry> entries;
  std::vector<types::BatchOp> ops;
  for (const Id& id : ids) {
    entries.push_back(claim(id));
    auto op = engine().batch_op(entries.back());
    VESK_ASSERT_OK(op);
    ops.push_back(std::move(*op));
  }
  // The steps of run_batch are written out here because the outcomes are to be examined before any
  // of them is settled.
  auto results = drive(engine().send_batch(ops));
  VESK_ASSERT_OK(results);
  ASSERT_EQ(results->size(), 6u);
  EXPECT_EQ(f.fake->count("POST", "/v1/entries/batch"), 1u);
  // A batch has no key of its own; each item brings one. That lets a refused item be sent again
  // later in a different batch under the same key.
  EXPECT_FALSE(f.fake->last_request("/v1/entries/batch")->header("idempotency-key"));

  std::vector<RunOutcome> outcomes;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto o = engine().batch_outcome(entries[i], (*results)[i]);
    VESK_ASSERT_OK(o);
    outcomes.push_back(*o);
  }
  ASSERT_TRUE(outcomes[0]);
  EXPECT_EQ(outcomes[0]->status, Status::Ok);
  // The batch as a whole succeeded, yet a refused item becomes the kind of error a refused call
  // would give, with an HTTP status attached: 403 for the plan and storage refusals, 500 for the
  // internal error and 409 for the name conflict.
  const auto* inactive = outcomes[1].error().get<CoreError::Plan>();
  ASSERT_TRUE(inactive);
  EXPECT_EQ(inactive->block, PlanBlock::Inactive);
  EXPECT_EQ(inactive->http_status, 403);
  EXPECT_EQ(inactive->code, ErrorCode::EntitlementInactive);
  const auto* full = outcomes[2].error().get<CoreError::Plan>();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->block, PlanBlock::StorageFull);
  EXPECT_EQ(full->http_status, 403);
  EXPECT_EQ(outcomes[3].error().http_status(), 500);
  const auto* conflict = outcomes[4].error().get<CoreError::Api>();
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->http_status, 409);
  EXPECT_EQ(conflict->status, Status::NameConflict);
  EXPECT_EQ(conflict->existing_entry_id, docs.id);
  ASSERT_TRUE(outcomes[5]);
  // The entry was already deleted on the service, and as with a single call this counts as
  // success.
  EXPECT_EQ(outcomes[5]->status, Status::Ok);
  EXPECT_EQ(outcomes[5]->entry_id, other.id);

  // Settled in order: the holds placed by the refusals are lifted again by the landed delete.
  struct Expect {
    // Whether settling returns a step. It is false for entries that stay in the journal to be
    // tried again.
    bool reported;
    JournalState state;
    // The engine's plan state right after this entry is settled, not at the end of the loop.
    plan::PlanState plan;
  };
  // Read from top to bottom: the first landing leaves the plan active, the refused move turns it
  // read-only, and it stays so through the next three. The name conflict is final for its entry
  // but does not lift the hold; only the delete that lands does.
  const std::vector<Expect> expect = {
      {true, JournalState::Done, plan::PlanState::Active},
      {false, JournalState::Committing, plan::PlanState::ReadOnly},
      {false, JournalState::Committing, plan::PlanState::ReadOnly},
      {false, JournalState::Committing, plan::PlanState::ReadOnly},
      {true, JournalState::Failed, plan::PlanState::ReadOnly},
      {true, JournalState::Done, plan::PlanState::Active},
  };
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    auto step = engine().settle(entries[i], outcomes[i]);
    VESK_ASSERT_OK(step);
    EXPECT_EQ(step->has_value(), expect[i].reported);
    JournalEntry after = row(ids[i]);
    EXPECT_EQ(after.state, expect[i].state);
    EXPECT_EQ(engine().plan_state(), expect[i].plan);
    // Positions 1 to 3 are the deferred entries, and each has used up one run.
    if (i >= 1 && i <= 3) {
      EXPECT_EQ(after.attempts, 1);
    }
  }
  EXPECT_TRUE(f.fake->child(docs.id, "Kept"));
  EXPECT_FALSE(f.fake->child(docs.id, "Full"));
  EXPECT_FALSE(f.fake->child(docs.id, "Later"));
  EXPECT_EQ(f.fake->entry(file.id)->name, "a.txt");
  // The id of the folder that already has the name is kept in the row, so the conflict can be
  // traced to it.
  EXPECT_EQ(row(ids[4]).existing_entry_id, docs.id);
  // Lifting the holds made the refused entries due again.
  EXPECT_EQ(row(ids[1]).next_attempt_at, 0);

  // Sent again, the refused items land under their own keys.
  auto retried = run_batch({ids[1], ids[2], ids[3]});
  VESK_ASSERT_OK(retried);
  for (const Step& s : *retried) {
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->state, JournalState::Done);
  }
  EXPECT_TRUE(f.fake->child(docs.id, "Full"));
  EXPECT_EQ(f.fake->entry(file.id)->name, "c.txt");
}

TEST_F(MetadataTest, ABatchAnswerWithTheWrongNumberOfResultsIsRejectedWhole) {
  auto a = engine().create_folder(ws.id, docs.id, "A");
  VESK_ASSERT_OK(a);
  auto b = engine().create_folder(ws.id, docs.id, "B");
  VESK_ASSERT_OK(b);
  // One answer too short and one too long for two operations. Every item in them says ok, so the
  // count alone must cause the rejection.
  for (const auto& [body, results] :
       {std::pair{std::string(R"({"status":"ok","results":[{"status":"ok"}]})"), 1},
        std::pair{std::string(R"({"status":"ok","results":[{"status":"ok"},{"status":"ok"},)"
                              R"({"status":"ok"}]})"),
                  3}}) {
    // Cleared for each round, so the count of one below refers to this answer only.
    f.fake->clear_requests();
    f.fake->fail_next(1, 200, body, "/v1/entries/batch");
    // In the second round both entries are still committing, since the first returned before
    // settling; claiming them again works all the same.
    auto steps = run_batch({a->journal_id, b->journal_id});
    ASSERT_FALSE(steps);
    EXPECT_EQ(steps.error().message(),
              fmt::format("unexpected API response: batch answered {} results for 2 operations",
                          results));
    EXPECT_EQ(f.fake->count("POST", "/v1/entries/batch"), 1u);  // not retried
  }
}

TEST_F(MetadataTest, ADependentChainIsReleasedInOrder) {
  // A folder, a folder inside it, the file moved into that, and the file then deleted: each
  // waits on the one before.
  auto outer = engine().create_folder(ws.id, docs.id, "Outer");
  VESK_ASSERT_OK(outer);
  // The parent is the id handed out when Outer was queued, before the service knows the folder. It
  // has to be translated once Outer has landed.
  auto inner = engine().create_folder(ws.id, outer->entry_id, "Inner");
  VESK_ASSERT_OK(inner);
  auto moved = engine().move_entry(file.id, inner->entry_id, std::nullopt);
  VESK_ASSERT_OK(moved);
  auto renamed = engine().move_entry(file.id, std::nullopt, std::string("last.txt"));
  VESK_ASSERT_OK(renamed);
  auto deleted = engine().delete_entry(file.id);
  VESK_ASSERT_OK(deleted);
  const std::vector<Id> chain = {outer->journal_id, inner->journal_id, moved->journal_id,
                                 renamed->journal_id, deleted->journal_id};

  std::vector<Id> landed;
  // Five operations need five cycles and one more to find nothing left. The limit keeps a stuck
  // chain from looping forever.
  for (int cycle = 0; cycle < 10; ++cycle) {
    auto ready = f.db().read([&](state::Connection& c) -> Result<std::vector<JournalEntry>> {
      auto active = journal::active(c);
      if (!active) return active;
      // Ids are resolved before entries are compared, so an operation naming a local id and one
      // naming the id given by the service count as the same entry. An id without a translation
      // stands for itself.
      return journal::runnable(*active, f.clock->now_ms(),
                               [&](const Id& id) { return meta::resolve(c, id).value_or(id); });
    });
    VESK_ASSERT_OK(ready);
    if (ready->empty()) break;
    ASSERT_EQ(ready->size(), 1u) << "only the head of the chain may run";
    auto step = run_single(ready->front().id);
    VESK_ASSERT_OK(step);
    ASSERT_TRUE(step->has_value()) << row(ready->front().id).last_error.value_or("");
    EXPECT_EQ((*step)->state, JournalState::Done);
    landed.push_back((*step)->journal_id);
  }
  // This also catches a chain that stopped early, since the list would then be shorter.
  EXPECT_EQ(landed, chain);

  auto outer_now = f.fake->child(docs.id, "Outer");
  ASSERT_TRUE(outer_now);
  auto inner_now = f.fake->child(outer_now->id, "Inner");
  ASSERT_TRUE(inner_now);
  auto server_file = f.fake->entry(file.id);
  ASSERT_TRUE(server_file);
  // The fake still returns the deleted file with its last place and name, which shows that the
  // move and the rename were applied before the delete.
  EXPECT_EQ(server_file->parent_id, inner_now->id);
  EXPECT_EQ(server_file->name, "last.txt");
  EXPECT_TRUE(server_file->deleted_at);
  // Each later operation was sent with the version the one before it produced.
  EXPECT_EQ(row(renamed->journal_id).base_version, row(moved->journal_id).result_version_number);
  // A base still at the version the file had when the delete was queued would be stale by now, and
  // the delete would have branched.
  EXPECT_EQ(row(deleted->journal_id).base_version, row(renamed->journal_id).result_version_number);
  // Queued with the local id of Inner, the row now holds the id the service gave it.
  EXPECT_EQ(row(moved->journal_id).new_parent_id, inner_now->id);
}

}  // namespace
}  // namespace vesk::core::testing
