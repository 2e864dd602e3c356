// Settling the run of a journal entry: every kind of error and every answer to the journal
// state it leaves, the delays of retried entries, plan holds placed and lifted, the local
// effects of landed, branched and failed entries, the release of entries waiting on them,
// and the pruning of old finished entries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/local_fixture.hpp"

namespace vesk::core::testing {
namespace {

using engine::JournalOutcome;
using engine::RunOutcome;
using engine::Step;
using types::CommitResponse;
using types::ErrorCode;
using types::Status;

// Sets just the status, so each test fills in only the ids and numbers its case depends on.
CommitResponse answer(Status status) {
  CommitResponse a;
  a.status = status;
  return a;
}

// The HTTP code and the status are given separately because settling has to cope with pairs that
// do not match, such as 408 with Internal, or 0 with NotFound for a refusal that carries no HTTP
// code at all.
CoreError api(std::uint16_t http, Status status, std::optional<ErrorCode> code = {}) {
  return CoreError::Api{.http_status = http,
                        .status = status,
                        .code = code,
                        .message = "refused",
                        .existing_entry_id = std::nullopt};
}

// These tests skip the sending of requests: each one puts a journal entry in the state a pass
// would leave it in, hands settle() an invented answer or error, then reads back the rows and the
// returned Step.
class SettleTest : public LocalFixture {
 protected:
  // Read from the engine's own clock. The tests compare next_attempt_at with it exactly, which
  // works only while that clock stands still between settle() and the check.
  std::int64_t now() const { return engine->inner()->clock->now_ms(); }

  // The entry as a pass would have claimed it.
  JournalEntry claimed(const Id& journal_id, JournalState s = JournalState::Committing) {
    // The state is written to the row first and the entry read afterwards, so the copy handed to
    // settle() agrees with the database. The Untouched cases depend on this when they compare the
    // whole entry.
    set_state(journal_id, s);
    return op(journal_id);
  }

  // A new folder under Docs whose create is claimed.
  JournalEntry claimed_folder(const std::string& name) {
    auto change = engine->create_folder(kWs, kDocs, name);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // cannot be used in a function that returns one. After a failed create the helper goes on with
    // an empty id.
    EXPECT_TRUE(change) << change.error().message();
    return claimed(change ? change->journal_id : Id{});
  }

  // Journal times are in milliseconds, so a delay of 2 s is 2 * 1000.
  static constexpr std::int64_t kSecond = 1000;
};

// What an entry is left as.
enum class Ends {
  Finished,   // a final state, reported in the Step
  Deferred,   // active, one attempt counted, due 2 s later
  Held,       // active, one attempt counted, due when the plan hold ends
  Returned,   // the error comes back; put back like a deferral
  Untouched,  // the error comes back; the row is exactly as claimed
};

// One engine and one database serve the whole table. Each case claims a folder create of its own,
// settles it with the case's outcome, and is then checked against the group of expectations its
// Ends value selects.
TEST_F(SettleTest, EveryAnswerAndErrorKindLeavesTheJournalStateItCallsFor) {
  const Id existing = local_id_of(0xE815);
  // The one answer in the table that carries a code. It shows that a code in an ordinary answer
  // reaches both the outcome and the row, as the code of an API error does.
  CommitResponse conflict = answer(Status::NameConflict);
  conflict.code = ErrorCode::NameTaken;
  conflict.message = "taken";
  conflict.existing_entry_id = existing;

  // The last three fields are read only for Finished cases; the other endings leave them at their
  // defaults, which then say nothing about what is expected.
  struct Case {
    std::string name;
    RunOutcome outcome;
    Ends ends;
    JournalState state = JournalState::Committing;
    Status status = Status::Ok;
    std::optional<ErrorCode> code = std::nullopt;
  };
  // The pairs that differ by a detail matter most. API errors 408, 429, 500 and 503 are retried
  // while 404 and 409 are final; storage 500 is retried while 403 goes back to the caller; an
  // integrity error is retried unless it says that the journal's own content is missing, which is
  // final.
  const std::vector<Case> cases = {
      {"answer ok", answer(Status::Ok), Ends::Finished, JournalState::Done, Status::Ok},
      {"answer branched", answer(Status::Branched), Ends::Finished, JournalState::Branched,
       Status::Branched},
      {"answer not_found", answer(Status::NotFound), Ends::Finished, JournalState::Failed,
       Status::NotFound},
      {"answer name_conflict", conflict, Ends::Finished, JournalState::Failed, Status::NameConflict,
       ErrorCode::NameTaken},
      {"network", std::unexpected(CoreError::Network{"connection refused"}), Ends::Deferred},
      {"integrity", std::unexpected(CoreError::Integrity{"digest differs"}), Ends::Deferred},
      {"unexpected answer", std::unexpected(CoreError::Unexpected{"batch answered 2 results"}),
       Ends::Deferred},
      {"api 503", std::unexpected(api(503, Status::Unavailable)), Ends::Deferred},
      {"api 500", std::unexpected(api(500, Status::Internal)), Ends::Deferred},
      {"api 429", std::unexpected(api(429, Status::RateLimited)), Ends::Deferred},
      {"api 408", std::unexpected(api(408, Status::Internal)), Ends::Deferred},
      {"api 409", std::unexpected(api(409, Status::InvalidRequest, ErrorCode::NameTaken)),
       Ends::Finished, JournalState::Failed, Status::InvalidRequest, ErrorCode::NameTaken},
      {"api 404", std::unexpected(api(404, Status::NotFound, ErrorCode::EntryNotFound)),
       Ends::Finished, JournalState::Failed, Status::NotFound, ErrorCode::EntryNotFound},
      {"never created", std::unexpected(api(0, Status::NotFound, ErrorCode::ParentNotCreated)),
       Ends::Finished, JournalState::Failed, Status::NotFound, ErrorCode::ParentNotCreated},
      {"storage 500", std::unexpected(CoreError::Storage{500}), Ends::Deferred},
      {"storage 403", std::unexpected(CoreError::Storage{403}), Ends::Returned},
      {"invalid", std::unexpected(CoreError::Invalid{"move without base"}), Ends::Finished,
       JournalState::Failed, Status::InvalidRequest},
      {"body gone from the cache", std::unexpected(engine::content_missing(std::string(64, 'a'))),
       Ends::Finished, JournalState::Failed, Status::Internal},
      {"plan inactive",
       std::unexpected(CoreError::Plan{PlanBlock::Inactive, "no plan", 402, std::nullopt}),
       Ends::Held},
      {"plan storage full",
       std::unexpected(CoreError::Plan{PlanBlock::StorageFull, "", 403, std::nullopt}), Ends::Held},
      {"database", std::unexpected(CoreError::db(DbError{10, "disk I/O error"})), Ends::Returned},
      {"local file", std::unexpected(CoreError::io_errno(EACCES)), Ends::Returned},
      {"not found", std::unexpected(CoreError::NotFound{"journal op x"}), Ends::Returned},
      {"stale cursor", std::unexpected(CoreError::StaleCursor{kWs}), Ends::Returned},
      {"sign-in failed", std::unexpected(CoreError::SignInFailed{"denied"}), Ends::Returned},
      {"not signed in", std::unexpected(CoreError::NotSignedIn{"expired"}), Ends::Untouched},
      {"fault point",
       std::unexpected(CoreError::Fault{FaultPoint{FaultPoint::Kind::AfterCommitBeforeRecord}}),
       Ends::Untouched},
  };

  // Incremented before use, so the first case gets folder "f1" and, if it has an answer, service
  // id 0x5E01. Names and ids therefore never repeat within the shared database.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JournalEntry before = claimed_folder(fmt::format("f{}", ++n));
    RunOutcome outcome = c.outcome;
    // Only an answer can carry an entry id. Each gets a different one because a landed create
    // takes over the service's id, and two entries must not end up with the same one.
    if (outcome) outcome->entry_id = local_id_of(0x5E00 + n);
    auto step = engine->settle(before, outcome);
    JournalEntry after = op(before.id);
    // Empty for an answer; for an error, the exact text that last_error has to hold.
    const std::string text = outcome ? "" : outcome.error().message();

    switch (c.ends) {
      case Ends::Finished: {
        VESK_ASSERT_OK(step);
        // A Step has three shapes: an error, a value with nothing in it when the entry is still
        // active, and a value holding the JournalOutcome when the entry has ended. Both layers
        // have to be checked before the outcome is read.
        ASSERT_TRUE(step->has_value());
        const JournalOutcome& o = **step;
        EXPECT_EQ(o.journal_id, before.id);
        EXPECT_EQ(o.op, JournalOp::CreateFolder);
        EXPECT_EQ(o.state, c.state);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(after.state, c.state);
        EXPECT_EQ(after.result_status, c.status);
        EXPECT_EQ(after.result_code, c.code);
        // An ending is not counted as an attempt; only outcomes that leave the entry to run again
        // raise the count.
        EXPECT_EQ(after.attempts, 0);
        if (c.state == JournalState::Failed) {
          EXPECT_EQ(o.version_number, std::nullopt);
          // A refusal that came as an answer has no error text to compare, so last_error is
          // checked only for errors.
          if (!outcome) EXPECT_EQ(after.last_error, text);
        } else {
          EXPECT_EQ(after.last_error, std::nullopt);
        }
        break;
      }
      case Ends::Deferred:
      case Ends::Held:
        VESK_ASSERT_OK(step);
        EXPECT_FALSE(step->has_value());
        // The entry keeps its claimed state and does not go back to pending; what holds it back is
        // next_attempt_at.
        EXPECT_EQ(after.state, JournalState::Committing);
        EXPECT_EQ(after.attempts, 1);
        EXPECT_EQ(after.last_error, text);
        EXPECT_EQ(after.result_status, std::nullopt);
        if (c.ends == Ends::Deferred) {
          EXPECT_EQ(after.next_attempt_at, now() + 2 * kSecond);
        } else {
          // A plan hold replaces the usual delay: the entry is due after 900 s, where an ordinary
          // first failure would make it due after 2 s.
          EXPECT_EQ(after.next_attempt_at, now() + 900 * kSecond);
          EXPECT_NE(engine->plan_state(), plan::PlanState::Active);
          // Lifted again for the cases that follow.
          VESK_ASSERT_OK(engine->plan_landed(JournalOp::Write));
        }
        break;
      case Ends::Returned:
        // The caller sees the error, yet the row has already been rescheduled as for a deferral,
        // so the entry is not left claimed with no time to run again.
        ASSERT_FALSE(step);
        EXPECT_EQ(step.error().message(), text);
        EXPECT_EQ(after.state, JournalState::Committing);
        EXPECT_EQ(after.attempts, 1);
        EXPECT_EQ(after.next_attempt_at, now() + 2 * kSecond);
        EXPECT_EQ(after.last_error, text);
        break;
      case Ends::Untouched:
        ASSERT_FALSE(step);
        EXPECT_EQ(step.error().message(), text);
        // Compares the whole entry, so a counted attempt, a new due time or a stored error text
        // would each fail the case.
        EXPECT_EQ(after, before);
        break;
    }
  }
}

// The delay is 2 to the power of attempts + 1, in seconds, and never more than 300. With 7 earlier
// attempts it is 256 s; with 8 it would be 512 s and is cut to 300 s. The count of 30 would give
// 2^31 s, more than a signed 32-bit integer holds, so the cap must also stand up to large counts.
TEST_F(SettleTest, RetriedEntriesWaitTwiceAsLongEachTimeUpToTheCap) {
  JournalEntry e = claimed_folder("slow");
  const std::vector<std::pair<std::int64_t, std::int64_t>> delays = {{0, 2},   {1, 4},   {6, 128},
                                                                     {7, 256}, {8, 300}, {30, 300}};
  for (auto [attempts, seconds] : delays) {
    SCOPED_TRACE(attempts);
    // Changed only in the copy handed to settle(), not in the row. The expected delays therefore
    // show that the count is taken from the entry passed in: by the third round the row has seen
    // two failures, but the delay is that of 6 attempts.
    e.attempts = attempts;
    auto step = engine->settle(e, std::unexpected(CoreError::Network{"down"}));
    VESK_ASSERT_OK(step);
    JournalEntry after = op(e.id);
    EXPECT_EQ(after.next_attempt_at, now() + seconds * kSecond);
  }
}

// Trying again cannot bring back contents that are gone, so this integrity error ends the write as
// failed, where it shows up in failed() and can be dismissed.
TEST_F(SettleTest, ABodyGoneFromTheCacheFailsTheWriteSoItCanBeDismissed) {
  auto saved = save(existing(kFile), "new contents");
  VESK_ASSERT_OK(saved);
  JournalEntry e = claimed(saved->journal_id, JournalState::Uploading);
  CoreError gone = engine::content_missing(*e.content_sha256);
  // The Integrity kind adds the prefix "integrity check failed: " to the text; the hash names the
  // contents that were lost.
  EXPECT_EQ(gone.message(), fmt::format("integrity check failed: journal content {} is missing",
                                        *e.content_sha256));
  // Recognising the error takes both the kind and a hash in the text. This one is an Integrity
  // error with an empty hash, and the next has the right text but is a Network error; neither may
  // count, or an error worth retrying would become final.
  EXPECT_FALSE(engine::is_content_missing(CoreError::Integrity{"journal content  is missing"}));
  EXPECT_FALSE(engine::is_content_missing(
      CoreError::Network{fmt::format("journal content {} is missing", *e.content_sha256)}));

  auto step = engine->settle(e, std::unexpected(gone));
  VESK_ASSERT_OK(step);
  ASSERT_TRUE(step->has_value());
  EXPECT_EQ((*step)->state, JournalState::Failed);
  EXPECT_EQ((*step)->status, Status::Internal);
  EXPECT_EQ(op(e.id).last_error, gone.message());

  auto failed = engine->failed();
  VESK_ASSERT_OK(failed);
  ASSERT_EQ(failed->size(), 1u);
  VESK_ASSERT_OK(engine->dismiss(e.id));
  // Dismissing the failed write also cuts the file's link to it, so the entry no longer points at
  // contents that cannot be sent.
  EXPECT_EQ(entry(kFile).local_journal_id, std::nullopt);
}

// A file created here lives under a local id until its create lands. Settling then has to replace
// that id in the entry, in the journal entries that name it and in later lookups, and turn the
// saved bytes into the synced version.
TEST_F(SettleTest, ALandedCreateFileTakesTheServiceIdEverywhere) {
  auto created = save(new_file(kDocs, "new.txt"), "first");
  VESK_ASSERT_OK(created);
  JournalEntry e = claimed(created->journal_id, JournalState::Uploading);
  const Id local = created->entry_id;
  const Id server = local_id_of(0x5E5E);
  const Id version = local_id_of(0x7E57);

  // A rename recorded while the create is in flight names the local id and waits on it.
  auto renamed = engine->move_entry(local, std::nullopt, std::string("renamed.txt"));
  VESK_ASSERT_OK(renamed);
  const Id move_id = renamed->journal_id;
  // Checked first because the release tested below means something only if the rename really waits
  // on the create.
  ASSERT_EQ(op(move_id).base_journal_id, e.id);

  CommitResponse a = answer(Status::Ok);
  a.entry_id = server;
  a.version_id = version;
  a.version_number = 1;
  a.seq = 17;
  auto step = engine->settle(e, a);
  VESK_ASSERT_OK(step);
  ASSERT_TRUE(step->has_value());
  EXPECT_EQ((*step)->entry_id, server);
  EXPECT_EQ((*step)->version_number, 1);

  // The entry is renumbered, not copied: a leftover row under the local id would show the file
  // twice.
  EXPECT_EQ(count(fmt::format("select count(*) from entries where id = '{}'", local.to_string())),
            0);
  meta::EntryMeta row = entry(server);
  EXPECT_FALSE(row.local_only);
  EXPECT_EQ(row.version_number, 1);
  EXPECT_EQ(row.version_id, version);
  // The answer built above has no hash or size, so these two come from the journal entry that was
  // sent.
  EXPECT_EQ(row.sha256, e.content_sha256);
  EXPECT_EQ(row.size, e.size);
  // The bytes saved here are the bytes of version 1, so the local copy counts as hydrated at once
  // and need not be fetched.
  EXPECT_EQ(row.hydrated_version, 1);
  EXPECT_EQ(row.hydrated_sha256, e.content_sha256);
  // With nothing unsynced left, the three local fields are cleared together.
  EXPECT_EQ(row.local_journal_id, std::nullopt);
  EXPECT_EQ(row.local_sha256, std::nullopt);
  EXPECT_EQ(row.local_size, std::nullopt);

  // A caller may still hold the id it was given when it created the file, so the old id has to go
  // on leading to the entry.
  auto resolved = engine->resolve_id(local);
  VESK_ASSERT_OK(resolved);
  EXPECT_EQ(*resolved, server);
  JournalEntry move = op(move_id);
  // The waiting rename now names the service's id, waits on nothing and has version 1 as its base,
  // which makes it ready to be sent.
  EXPECT_EQ(move.entry_id, server);
  EXPECT_EQ(move.base_journal_id, std::nullopt);
  EXPECT_EQ(move.base_version, 1);
  JournalEntry done = op(e.id);
  EXPECT_EQ(done.state, JournalState::Done);
  EXPECT_EQ(done.result_entry_id, server);
  EXPECT_EQ(done.result_version_id, version);
  EXPECT_EQ(done.result_seq, 17);
}

// When the first write lands, the entry already points at the second. Settling may advance the
// version, but it must not clear the local fields, or the unsent "two" would be lost from view.
TEST_F(SettleTest, ALaterSaveKeepsItsUnsyncedContentsWhenAnEarlierWriteLands) {
  auto first = save(existing(kFile), "one");
  VESK_ASSERT_OK(first);
  JournalEntry e = claimed(first->journal_id, JournalState::Uploading);
  auto second = save(existing(kFile), "two");  // a new write: the first is claimed
  VESK_ASSERT_OK(second);
  ASSERT_NE(second->journal_id, first->journal_id);

  CommitResponse a = answer(Status::Ok);
  a.entry_id = kFile;
  a.version_number = 4;
  VESK_ASSERT_OK(engine->settle(e, a));
  meta::EntryMeta row = entry(kFile);
  EXPECT_EQ(row.local_journal_id, second->journal_id);
  EXPECT_EQ(row.local_sha256, sha256_of("two"));
  EXPECT_EQ(row.version_number, 4);
  EXPECT_EQ(row.hydrated_version, 4);
  // The second write was made on top of the first, so its base becomes version 4, the one the
  // first has just produced, and it no longer waits.
  EXPECT_EQ(op(second->journal_id).base_version, 4);
  EXPECT_EQ(op(second->journal_id).base_journal_id, std::nullopt);
}

// A move gives the file a new version number without changing its bytes. If version 3 is hydrated
// and the move lands as 4, hydrated_version goes to 4 as well; left at 3, the copy would look out
// of date.
TEST_F(SettleTest, ALandedMoveKeepsAHydratedCopyOfTheMovedVersionCurrent) {
  auto moved = engine->move_entry(kFile, kSub, std::nullopt);
  VESK_ASSERT_OK(moved);
  JournalEntry e = claimed(moved->journal_id);
  ASSERT_EQ(e.base_version, 3);
  CommitResponse a = answer(Status::Ok);
  a.entry_id = kFile;
  a.version_number = 4;
  VESK_ASSERT_OK(engine->settle(e, a));
  meta::EntryMeta row = entry(kFile);
  EXPECT_EQ(row.version_number, 4);
  EXPECT_EQ(row.hydrated_version, 4);
  EXPECT_EQ(row.parent_id, kSub);

  // A file never hydrated here stays so.
  auto listed = engine->move_entry(kListed, kSub, std::nullopt);
  VESK_ASSERT_OK(listed);
  a.entry_id = kListed;
  a.version_number = 3;
  VESK_ASSERT_OK(engine->settle(claimed(listed->journal_id), a));
  // The version number still advances to 3, but with no bytes held here there is no copy to mark
  // as current.
  EXPECT_EQ(entry(kListed).hydrated_version, std::nullopt);
  EXPECT_EQ(entry(kListed).version_number, 3);
}

TEST_F(SettleTest, ADeleteThatBranchedOrFailedShowsTheEntryAgain) {
  for (bool branched : {true, false}) {
    SCOPED_TRACE(branched);
    // The two rounds share one database, so each deletes a different file and neither starts from
    // what the other left.
    const Id target = branched ? kFile : kListed;
    auto deleted = engine->delete_entry(target);
    VESK_ASSERT_OK(deleted);
    // The file is hidden as soon as the delete is recorded, before any answer; this is what
    // settling has to undo when the delete does not land.
    ASSERT_TRUE(entry(target).deleted);
    JournalEntry e = claimed(deleted->journal_id);
    RunOutcome outcome = answer(Status::Branched);
    if (branched) {
      outcome->branch_id = local_id_of(0xB8);
      outcome->conflict_id = local_id_of(0xC0);
    } else {
      // Replaces the whole branched answer with an error, so the second round has no branch or
      // conflict id.
      outcome =
          std::unexpected(api(409, Status::InvalidRequest, ErrorCode::UnknownExpectedVersion));
    }
    auto step = engine->settle(e, outcome);
    VESK_ASSERT_OK(step);
    ASSERT_TRUE(step->has_value());
    EXPECT_EQ((*step)->state, branched ? JournalState::Branched : JournalState::Failed);
    EXPECT_FALSE(entry(target).deleted);
    if (branched) {
      EXPECT_EQ((*step)->branch_id, local_id_of(0xB8));
      auto notices = engine->conflicts();
      VESK_ASSERT_OK(notices);
      // The branched round runs first, so its notice is the only one at this point.
      ASSERT_EQ(notices->size(), 1u);
      EXPECT_EQ(notices->front().conflict_id, local_id_of(0xC0));
    }
  }
}

TEST_F(SettleTest, EntriesWaitingOnAnotherAreReleasedByEveryEnding) {
  // Three renames of one file in a row: each waits on the one before.
  std::vector<Id> ops;
  for (const char* name : {"b.txt", "c.txt", "d.txt"}) {
    auto moved = engine->move_entry(kFile, std::nullopt, std::string(name));
    VESK_ASSERT_OK(moved);
    ops.push_back(moved->journal_id);
  }
  EXPECT_EQ(op(ops[1]).base_journal_id, ops[0]);
  EXPECT_EQ(op(ops[2]).base_journal_id, ops[1]);

  // The first lands as version 4: the second is based on it.
  CommitResponse a = answer(Status::Ok);
  a.entry_id = kFile;
  a.version_number = 4;
  VESK_ASSERT_OK(engine->settle(claimed(ops[0]), a));
  EXPECT_EQ(op(ops[1]).base_journal_id, std::nullopt);
  EXPECT_EQ(op(ops[1]).base_version, 4);
  // Only the entry waiting directly on the one that landed is released. The third still waits on
  // the second, so the renames keep their order.
  EXPECT_EQ(op(ops[2]).base_journal_id, ops[1]);

  // The second fails: the third runs with the base it already has.
  const auto third_base = op(ops[2]).base_version;
  // A failed entry produces no version to pass on, but it must still free its follower, or the
  // third rename would wait for ever.
  VESK_ASSERT_OK(engine->settle(claimed(ops[1]), std::unexpected(api(409, Status::InvalidMove))));
  EXPECT_EQ(op(ops[2]).base_journal_id, std::nullopt);
  EXPECT_EQ(op(ops[2]).base_version, third_base);
}

TEST_F(SettleTest, PlanRefusalsHoldAndAnswersLiftOnlyWhatTheyDisprove) {
  // Set up before the first settle() so that the line logged when the hold is placed is captured.
  CapturedLog log;
  JournalEntry held = claimed_folder("held");
  auto step = engine->settle(
      held, std::unexpected(CoreError::Plan{PlanBlock::StorageFull, "full", 403, std::nullopt}));
  VESK_ASSERT_OK(step);
  EXPECT_EQ(engine->plan_state(), plan::PlanState::StorageFull);

  // A move that lands leaves the quota hold: moves add no bytes.
  auto moved = engine->move_entry(kListed, kSub, std::nullopt);
  VESK_ASSERT_OK(moved);
  CommitResponse ok = answer(Status::Ok);
  ok.entry_id = kListed;
  VESK_ASSERT_OK(engine->settle(claimed(moved->journal_id), ok));
  EXPECT_EQ(engine->plan_state(), plan::PlanState::StorageFull);
  // The held entry keeps a due time in the future, so the landed move has not released it either.
  EXPECT_GT(op(held.id).next_attempt_at, now());

  // A refusal ending in failure is no answer of the service that lifts anything...
  auto refused = engine->delete_entry(kFile);
  VESK_ASSERT_OK(refused);
  VESK_ASSERT_OK(engine->settle(claimed(refused->journal_id),
                                std::unexpected(api(409, Status::InvalidRequest))));
  EXPECT_EQ(engine->plan_state(), plan::PlanState::StorageFull);

  // ...but a delete answered not_found is: the quota hold goes, held entries are due again.
  auto deleted = engine->delete_entry(kFile);
  VESK_ASSERT_OK(deleted);
  // The entry fails here just as it did in the refusal above, but this time the status came as an
  // answer and not as an error. That difference, not the final state, decides whether the hold is
  // lifted.
  step = engine->settle(claimed(deleted->journal_id), answer(Status::NotFound));
  VESK_ASSERT_OK(step);
  ASSERT_TRUE(step->has_value());
  EXPECT_EQ((*step)->state, JournalState::Failed);
  EXPECT_EQ(engine->plan_state(), plan::PlanState::Active);
  // Zero makes the entry due at once, where it would otherwise sit out the rest of its 900 s.
  EXPECT_EQ(op(held.id).next_attempt_at, 0);

  bool logged_hold = false;
  for (const auto& line : log.lines()) {
    if (line.message == "held: the plan refused it") {
      logged_hold = true;
      EXPECT_EQ(line.target, "vesk_core::engine");
      EXPECT_NE(line.fields.find("block=StorageFull"), std::string::npos) << line.fields;
    }
  }
  EXPECT_TRUE(logged_hold);
}

// In a session, a landed change leaves its change id on the entry and no version number anywhere,
// since the main line has not moved. A branched answer counts as a failure there.
TEST_F(SettleTest, AnAgentSessionRecordsTheSessionChangeAndFailsABranch) {
  const Id session = local_id_of(0x5E55);
  reopen(session);
  auto moved = engine->move_entry(kFile, kSub, std::nullopt);
  VESK_ASSERT_OK(moved);
  CommitResponse ok = answer(Status::Ok);
  ok.session_change_id = local_id_of(0xC4A6);
  ok.version_number = 9;  // not recorded: nothing changed on the main line
  auto step = engine->settle(claimed(moved->journal_id), ok);
  VESK_ASSERT_OK(step);
  ASSERT_TRUE(step->has_value());
  EXPECT_EQ((*step)->state, JournalState::Done);
  EXPECT_EQ((*step)->version_number, std::nullopt);
  EXPECT_EQ(entry(kFile).session_change_id, local_id_of(0xC4A6));
  EXPECT_EQ(entry(kFile).version_number, 3);
  EXPECT_EQ(op(moved->journal_id).result_version_number, std::nullopt);

  auto deleted = engine->delete_entry(kListed);
  VESK_ASSERT_OK(deleted);
  step = engine->settle(claimed(deleted->journal_id), answer(Status::Branched));
  VESK_ASSERT_OK(step);
  ASSERT_TRUE(step->has_value());
  EXPECT_EQ((*step)->state, JournalState::Failed);
  // The state is Failed, but the status the service gave is kept, so the cause can still be told.
  EXPECT_EQ((*step)->status, Status::Branched);
  EXPECT_FALSE(entry(kListed).deleted);
}

TEST_F(SettleTest, PruningDeletesOldDoneAndAcknowledgedBranchedRowsOnly) {
  // One day beyond the 7-day limit used below; the recent time is one day inside it.
  const std::int64_t old = now() - 8 * 24 * 3600 * kSecond;
  const std::int64_t recent = now() - 6 * 24 * 3600 * kSecond;
  struct Row {
    std::string state;
    bool acknowledged;
    std::int64_t updated_at;
    bool pruned;
  };
  // Old age alone is not enough: an unacknowledged branch, a failure and entries still under way
  // all stay, however old they are.
  const std::vector<Row> rows = {
      {"done", false, old, true},        {"done", false, recent, false},
      {"branched", true, old, true},     {"branched", false, old, false},
      {"failed", false, old, false},     {"pending", false, old, false},
      {"committing", false, old, false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Written straight into the table so that updated_at can lie in the past. Each row has
    // created_at 1, so the recent done row survives only because age is measured from updated_at.
    exec(fmt::format(
        "insert into journal (id, workspace_id, op, entry_id, state, idempotency_key, "
        "acknowledged_at, created_at, updated_at) values ('{}', '{}', 'delete', '{}', '{}', "
        "'key-{}', {}, 1, {})",
        local_id_of(0x9000 + i).to_string(), kWs.to_string(), kFile.to_string(), rows[i].state, i,
        rows[i].acknowledged ? "1" : "null", rows[i].updated_at));
  }
  auto pruned = engine->prune_journal(std::chrono::hours(24 * 7));
  VESK_ASSERT_OK(pruned);
  // Two of the seven rows: the old done one and the old acknowledged branch.
  EXPECT_EQ(*pruned, 2);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    auto row = engine->journal_entry(local_id_of(0x9000 + i));
    VESK_ASSERT_OK(row);
    // Looking up a pruned row succeeds with an empty value and is not an error, which is why the
    // lookup itself is asserted first.
    EXPECT_EQ(row->has_value(), !rows[i].pruned);
  }
}

}  // namespace
}  // namespace vesk::core::testing
