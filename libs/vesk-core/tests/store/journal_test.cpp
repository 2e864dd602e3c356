/*
 * Exercises the journal of file and folder operations against a real SQLite table: inserting,
 * moving between states, recording results, retrying, rewriting ids and pruning. Rows usually come
 * from the fixture's op helper, are put into a state directly with set_state, and are read back
 * through the journal's own functions, so a test can start from a state without walking the path
 * to it. A content operation goes from pending through uploading to committing and then to a final
 * state, while the other operations skip uploading. Several tests plant small fixed times in
 * updated_at to tell whether a call wrote to the row.
 */
#include "vesk/core/journal.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <set>

#include "store_support.hpp"

namespace vesk::core::journal {
namespace {

using testing::id_of;

// The word and matrix tests loop over these two lists, so an operation or state missing from them
// goes untested.
constexpr JournalOp kOps[] = {JournalOp::CreateFile, JournalOp::Write, JournalOp::CreateFolder,
                              JournalOp::Move, JournalOp::Delete};
constexpr JournalState kStates[] = {JournalState::Pending,    JournalState::Uploading,
                                    JournalState::Committing, JournalState::Done,
                                    JournalState::Branched,   JournalState::Failed};

// Adds readers that record a test failure themselves, which lets the tests below use their results
// without checking each one.
class Journal : public testing::StoreTest {
 protected:
  // get has two layers: an error when the read failed, and an empty optional when there is no such
  // row. Either is reported, and a default entry is returned so that the caller doesn't
  // dereference nothing.
  JournalEntry fetch(const Id& id) {
    auto r = get(c, id);
    EXPECT_TRUE(r && *r) << (r ? "no row" : r.error().message());
    return r && *r ? **r : JournalEntry{};
  }
  // The columns that from_row takes don't include updated_at, so it is read with its own query.
  std::int64_t updated_at(const Id& id) {
    return value("select updated_at from journal where id = ?1", id);
  }
  void set_updated(const Id& id, std::int64_t at) {
    VESK_ASSERT_OK(c.execute("update journal set updated_at = ?2 where id = ?1", id, at));
  }
  std::vector<Id> ids(const Result<std::vector<JournalEntry>>& r) {
    // The message is built only when the check fails, so error() isn't called on a good result.
    // After an error the list is empty.
    EXPECT_TRUE(r) << r.error().message();
    std::vector<Id> out;
    if (r)
      for (const auto& e : *r) out.push_back(e.id);
    return out;
  }
};

TEST(JournalWords, RoundTripExactly) {
  for (auto op : kOps) EXPECT_EQ(parse_op(word(op)), op);
  for (auto s : kStates) EXPECT_EQ(parse_state(word(s)), s);
  EXPECT_EQ(word(JournalOp::CreateFolder), "create_folder");
  EXPECT_EQ(word(JournalState::Committing), "committing");
  // These words are matched exactly: another case, a space at either end, an empty word or a
  // hyphen for the underscore is refused.
  for (const char* w : {"Done", " done", "done ", "", "create-file"}) {
    EXPECT_FALSE(parse_state(w)) << w;
    EXPECT_FALSE(parse_op(w)) << w;
  }
}

TEST_F(Journal, InsertReadsBackANewPendingOp) {
  // Sets up the case for the ord check: by default SQLite gives a new row the largest rowid plus
  // one, so after the newest row is deleted its number would be handed out again.
  auto first = op(JournalOp::Write, id_of(1));
  VESK_ASSERT_OK(c.execute("delete from journal where id = ?1", first.id));
  NewOp n;
  n.workspace_id = kWs;
  n.entry_id = id_of(2);
  n.parent_id = id_of(3);
  n.name = "a.txt";
  n.base_version = 4;
  n.base_journal_id = id_of(5);
  n.content_sha256 = std::string(64, 'c');
  n.size = 9;
  auto r = insert(c, JournalOp::CreateFile, n);
  VESK_ASSERT_OK(r);
  const JournalEntry& e = *r;
  EXPECT_GT(e.ord, first.ord);  // never reused, also after a deletion
  EXPECT_EQ(e.op, JournalOp::CreateFile);
  EXPECT_EQ(e.state, JournalState::Pending);
  EXPECT_EQ(e.attempts, 0);
  EXPECT_EQ(e.next_attempt_at, 0);
  EXPECT_EQ(e.entry_id, id_of(2));
  EXPECT_EQ(e.parent_id, id_of(3));
  EXPECT_EQ(e.name, "a.txt");
  EXPECT_FALSE(e.new_parent_id || e.new_name || e.upload_id || e.last_error || e.result_status);
  EXPECT_EQ(e.base_version, 4);
  EXPECT_EQ(e.base_journal_id, id_of(5));
  EXPECT_EQ(e.content_sha256, n.content_sha256);
  EXPECT_EQ(e.size, 9);
  // The key is separate from the row's id. Parsing and printing it must give the same text, so it
  // has to be a UUID in its usual form.
  EXPECT_NE(e.idempotency_key, e.id.to_string());
  EXPECT_EQ(types::Uuid::parse(e.idempotency_key).value_or(Id{}).to_string(), e.idempotency_key);
  EXPECT_EQ(value("select created_at - updated_at from journal where id = ?1", e.id), 0);
  // The entry that insert returns must equal the stored row, so callers needn't read it again.
  EXPECT_EQ(fetch(e.id), e);
}

// Every (operation, from, to): allowed moves change the row exactly when it is still in
// `from`; refused ones fail before the database is touched.
TEST_F(Journal, TransitionMatrix) {
  // Says which operations may make a move; Content means CreateFile and Write, Metadata the other
  // three.
  enum Who { None, All, Content, Metadata };
  using S = JournalState;
  // A pair that isn't listed is refused for all operations. Done, Branched and Failed have no pair
  // that starts from them, so they are final. Content can go back from committing to uploading;
  // staying in a state that isn't final is allowed too.
  const std::map<std::pair<S, S>, Who> table = {
      {{S::Pending, S::Pending}, All},          {{S::Pending, S::Uploading}, Content},
      {{S::Pending, S::Committing}, Metadata},  {{S::Pending, S::Failed}, All},
      {{S::Uploading, S::Uploading}, All},      {{S::Uploading, S::Committing}, All},
      {{S::Uploading, S::Failed}, All},         {{S::Committing, S::Committing}, All},
      {{S::Committing, S::Uploading}, Content}, {{S::Committing, S::Done}, All},
      {{S::Committing, S::Branched}, All},      {{S::Committing, S::Failed}, All},
  };
  int allowed_moves = 0;
  for (auto kind : kOps) {
    const bool content = kind == JournalOp::CreateFile || kind == JournalOp::Write;
    // One row serves all 36 pairs of an operation, put into the state needed before each try.
    JournalEntry e = op(kind, state::new_v7());
    for (auto from : kStates) {
      for (auto to : kStates) {
        SCOPED_TRACE(fmt::format("{} {} -> {}", word(kind), word(from), word(to)));
        auto it = table.find({from, to});
        const Who who = it == table.end() ? None : it->second;
        const bool expect_allowed =
            who == All || (who == Content && content) || (who == Metadata && !content);
        EXPECT_EQ(allowed(kind, from, to), expect_allowed);

        // The stored row is elsewhere: an allowed move writes nothing and answers false.
        const S elsewhere =
            from == S::Failed ? S::Pending : static_cast<S>(static_cast<int>(from) + 1);
        // The state after from in the enum, or Pending after Failed. This needs consecutive enum
        // values with Failed as the last. For Pending to Uploading the row is already in
        // Uploading, and the move must still answer false: having arrived earlier doesn't count as
        // moving.
        set_state(e.id, elsewhere);
        // A time no real write would leave, so a later value shows that the row was written.
        set_updated(e.id, 1);
        auto stale = transition(c, e, from, to);
        set_state(e.id, from);
        auto r = transition(c, e, from, to);
        if (expect_allowed) {
          ++allowed_moves;
          VESK_ASSERT_OK(stale);
          EXPECT_FALSE(*stale);
          VESK_ASSERT_OK(r);
          EXPECT_TRUE(*r);
          // Moves from a state to itself pass here as well, where the newer time is the only
          // change to see.
          EXPECT_EQ(fetch(e.id).state, to);
          EXPECT_GT(updated_at(e.id), 1);
        } else {
          ASSERT_FALSE(r);
          ASSERT_TRUE(r.error().is<CoreError::Invalid>());
          EXPECT_EQ(r.error().message(),
                    fmt::format("invalid: journal op {} can't go from {} to {}", e.id, word(from),
                                word(to)));
          // The refusal comes from the operation and the two states alone, so the try against the
          // row in the other state fails too.
          EXPECT_FALSE(stale);
          EXPECT_EQ(fetch(e.id).state, from);
          // Still 1 although set_state has run since, so that helper must not touch the time.
          EXPECT_EQ(updated_at(e.id), 1);
        }
      }
    }
  }
  // Nine moves are open to all operations. Content has two more, which makes 11 for each of 2
  // operations; the others have one more, which makes 10 for each of 3. That is 52 in total, and
  // it guards against a loop that skips cases.
  EXPECT_EQ(allowed_moves, 2 * 11 + 3 * 10);
}

TEST_F(Journal, FinishRecordsTheResult) {
  auto e = op(JournalOp::Write, id_of(1));
  // Leaves an error text on the row, to see below whether finish keeps it.
  VESK_ASSERT_OK(defer(c, e.id, "network: down", 500));
  // Filled by position, so the order of the fields counts. The ids and numbers all differ, which
  // makes two swapped columns visible.
  OpResult full{types::Status::Branched,
                types::ErrorCode::WorkspaceNameTaken,
                id_of(2),
                7,
                id_of(3),
                99,
                id_of(4),
                id_of(5),
                id_of(6)};
  VESK_ASSERT_OK(finish(c, e.id, JournalState::Branched, full, std::nullopt));
  JournalEntry got = fetch(e.id);
  EXPECT_EQ(got.state, JournalState::Branched);
  EXPECT_EQ(got.last_error, "network: down");  // kept without a new text
  EXPECT_EQ(got.result_status, types::Status::Branched);
  EXPECT_EQ(got.result_code, types::ErrorCode::WorkspaceNameTaken);
  EXPECT_EQ(got.result_entry_id, id_of(2));
  EXPECT_EQ(got.result_version_number, 7);
  EXPECT_EQ(got.result_version_id, id_of(3));
  EXPECT_EQ(got.result_seq, 99);
  EXPECT_EQ(got.branch_id, id_of(4));
  EXPECT_EQ(got.conflict_id, id_of(5));
  EXPECT_EQ(got.existing_entry_id, id_of(6));

  OpResult refused;
  refused.status = types::Status::Forbidden;
  // finish doesn't ask the transition table: Branched to Failed is a move the matrix refuses. The
  // result is replaced as a whole, so the fields left empty here clear what the first call stored.
  VESK_ASSERT_OK(finish(c, e.id, JournalState::Failed, refused, std::string("refused")));
  got = fetch(e.id);
  EXPECT_EQ(got.last_error, "refused");
  EXPECT_EQ(got.result_status, types::Status::Forbidden);
  EXPECT_FALSE(got.result_code || got.result_entry_id || got.result_version_number ||
               got.result_version_id || got.result_seq || got.branch_id || got.conflict_id ||
               got.existing_entry_id);
  // Finishing an id that has no row succeeds and does nothing.
  VESK_ASSERT_OK(finish(c, id_of(0x999), JournalState::Done, OpResult{}, std::nullopt));
}

TEST_F(Journal, StoredWordsThatAreNotOurs) {
  auto e = op(JournalOp::Write, id_of(1));
  VESK_ASSERT_OK(
      c.execute("update journal set result_status = 'ok', result_code = 'gone_code' "
                "where id = ?1",
                e.id));
  JournalEntry got = fetch(e.id);
  EXPECT_EQ(got.result_status, types::Status::Ok);
  EXPECT_FALSE(got.result_code);  // an unknown code is dropped

  // An unknown status or state fails every read that meets the row. The table's check
  // forbids a bad state, so the row is shown as the query would see one.
  VESK_ASSERT_OK(c.execute("update journal set result_status = 'later' where id = ?1", e.id));
  // One row with an unknown status fails the whole list; it isn't skipped.
  auto all = active(c);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(),
            "local state database: conversion error from type Text at index 0: unknown status "
            "\"later\"");
  // Compares the fixture's bad() with the literal text once, so the last check can use it as the
  // expected value.
  EXPECT_EQ(bad("state", "Done").message(),
            "local state database: conversion error from type Text at index 0: unknown state "
            "\"Done\"");
  // The word is quoted with escapes: a quote, a backslash and a line break each appear as two
  // characters in the message.
  EXPECT_EQ(bad("op", "a\"b\\c\n").message(),
            "local state database: conversion error from type Text at index 0: unknown op "
            "\"a\\\"b\\\\c\\n\"");
  // from_row reads by position, so the columns must keep this order. 'Done' takes the place of the
  // state, and null that of the result status, whose stored 'later' would be an error of its own.
  // The message says index 0 although the state is column 13 counted from 0.
  auto state_row = c.query_row(
      "select ord, id, workspace_id, op, entry_id, parent_id, name, new_parent_id, new_name, "
      "base_version, base_journal_id, content_sha256, size, 'Done', idempotency_key, upload_id, "
      "attempts, next_attempt_at, last_error, null, result_code, result_entry_id, "
      "result_version_number, result_version_id, result_seq, branch_id, conflict_id, "
      "existing_entry_id from journal where id = ?1",
      from_row, e.id);
  ASSERT_FALSE(state_row);
  EXPECT_EQ(state_row.error().message(), bad("state", "Done").message());
}

TEST_F(Journal, Reads) {
  const Id x = id_of(1);
  auto done = op(JournalOp::Write, x);
  auto a = op(JournalOp::Write, x);
  auto b = op(JournalOp::Move, x);
  auto other = op(JournalOp::Delete, id_of(2));
  set_state(done.id, JournalState::Done);
  set_state(other.id, JournalState::Failed);

  // Done and failed rows are left out, and the rest come oldest first.
  EXPECT_EQ(ids(active(c)), (std::vector<Id>{a.id, b.id}));
  EXPECT_EQ(ids(with_state(c, JournalState::Failed)), std::vector<Id>{other.id});
  auto latest = latest_active_for(c, x);
  VESK_ASSERT_OK(latest);
  // Of the two unfinished operations on the entry, the one inserted last wins.
  EXPECT_EQ((*latest)->id, b.id);
  set_state(a.id, JournalState::Done);
  set_state(b.id, JournalState::Failed);
  latest = latest_active_for(c, x);
  VESK_ASSERT_OK(latest);
  // An entry with nothing but finished operations gives an empty optional, not an error.
  EXPECT_FALSE(latest->has_value());
  auto missing = get(c, id_of(0x999));
  VESK_ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
}

// The journal's indexes on state are partial: a state bound as a parameter would make SQLite
// prepare the statement again at each use. Reading by state and moving between states, each
// state in turn and each twice, leaves every kept statement as first prepared.
TEST_F(Journal, ReadsAndMovesByStateArePreparedOnce) {
  // Walks the statements still open on the connection and adds up how often SQLite prepared each
  // again. The final 0 leaves the counters as they are, so counting has no effect on later counts.
  auto reprepared = [&] {
    int n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(c.raw(), nullptr); s; s = sqlite3_next_stmt(c.raw(), s))
      n += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_REPREPARE, 0);
    return n;
  };
  std::map<JournalState, std::vector<Id>> by_state;
  // The second round runs the same statements again; a first use alone could not show a repeated
  // preparation.
  for (int round = 0; round < 2; ++round) {
    auto e = op(JournalOp::Write, id_of(1 + round));
    VESK_ASSERT_OK(transition(c, e, JournalState::Pending, JournalState::Uploading));
    VESK_ASSERT_OK(transition(c, e, JournalState::Uploading, JournalState::Committing));
    // Assigned, not appended: the row of the round before has moved on to Done, so one row at most
    // is in committing. Done collects both. States never filled get an empty list from operator[].
    by_state[JournalState::Committing] = {e.id};
    for (auto s : kStates) EXPECT_EQ(ids(with_state(c, s)), by_state[s]) << word(s);
    set_state(e.id, JournalState::Done);
    by_state[JournalState::Done].push_back(e.id);
  }
  EXPECT_EQ(reprepared(), 0);
}

TEST_F(Journal, RetriesHoldsAndWaking) {
  auto e = op(JournalOp::Write, id_of(1));
  auto finished = op(JournalOp::Write, id_of(2));
  // Each defer counts as an attempt and sets the time outright, here from 1000 back to 800.
  VESK_ASSERT_OK(defer(c, e.id, "first", 1000));
  VESK_ASSERT_OK(defer(c, e.id, "second", 800));  // replaces the time
  JournalEntry got = fetch(e.id);
  EXPECT_EQ(got.attempts, 2);
  EXPECT_EQ(got.next_attempt_at, 800);
  EXPECT_EQ(got.last_error, "second");

  // A hold takes the later of the two times and isn't counted as an attempt: 800 becomes 5000,
  // then 3000 leaves it at 5000. The text is replaced in both cases.
  VESK_ASSERT_OK(hold(c, e.id, "the organisation has no active plan", 5000));
  VESK_ASSERT_OK(hold(c, e.id, "later hold", 3000));  // an earlier time does not shorten it
  got = fetch(e.id);
  EXPECT_EQ(got.next_attempt_at, 5000);
  EXPECT_EQ(got.attempts, 2);
  EXPECT_EQ(got.last_error, "later hold");

  // Deferred before it is done, so that it carries a time which wake_all could wrongly reset.
  VESK_ASSERT_OK(defer(c, finished.id, "x", 7000));
  set_state(finished.id, JournalState::Done);
  VESK_ASSERT_OK(wake_all(c));
  // 0 is also the value of a newly inserted operation.
  EXPECT_EQ(fetch(e.id).next_attempt_at, 0);
  EXPECT_EQ(fetch(finished.id).next_attempt_at, 7000);

  VESK_ASSERT_OK(set_upload(c, e.id, id_of(0x55)));
  EXPECT_EQ(fetch(e.id).upload_id, id_of(0x55));
  VESK_ASSERT_OK(set_upload(c, e.id, std::nullopt));
  EXPECT_FALSE(fetch(e.id).upload_id);
}

TEST_F(Journal, DependentsAndRewrites) {
  const Id local = id_of(1), server = id_of(0x51);
  // The local id appears once as the entry, once as a parent and once as the target of a move, so
  // all three columns are covered.
  auto create = op(JournalOp::CreateFolder, local, kRoot, std::string("d"));
  auto child = op(JournalOp::CreateFile, id_of(2), local, std::string("f"));
  auto moved = op(JournalOp::Move, id_of(3), kRoot, std::string("m"), local);
  // A finished row must be rewritten as well.
  set_state(create.id, JournalState::Done);
  VESK_ASSERT_OK(rewrite_id(c, local, server));
  EXPECT_EQ(fetch(create.id).entry_id, server);
  EXPECT_EQ(fetch(child.id).parent_id, server);
  EXPECT_EQ(fetch(moved.id).new_parent_id, server);

  NewOp n{.workspace_id = kWs, .entry_id = server};
  n.base_journal_id = create.id;
  auto w1 = insert(c, JournalOp::Write, n);
  auto w2 = insert(c, JournalOp::Write, n);
  VESK_ASSERT_OK(w1);
  VESK_ASSERT_OK(w2);
  // A failed dependent is resolved like a pending one: both get version 6 and lose the link to the
  // operation they waited for.
  set_state(w2->id, JournalState::Failed);
  VESK_ASSERT_OK(resolve_dependents(c, create.id, 6));
  for (const auto& w : {*w1, *w2}) {
    EXPECT_EQ(fetch(w.id).base_version, 6);
    EXPECT_FALSE(fetch(w.id).base_journal_id);
  }
  n.base_journal_id = w1->id;
  auto w3 = insert(c, JournalOp::Write, n);
  VESK_ASSERT_OK(w3);
  // Without a version the link is still removed, and the base version stays empty.
  VESK_ASSERT_OK(resolve_dependents(c, w1->id, std::nullopt));
  EXPECT_FALSE(fetch(w3->id).base_journal_id);
  EXPECT_FALSE(fetch(w3->id).base_version);
}

TEST_F(Journal, AcknowledgeAndPrune) {
  constexpr std::int64_t kCutoff = 10'000;
  auto branched = op(JournalOp::Write, id_of(1));
  auto unseen = op(JournalOp::Write, id_of(2));
  auto old_done = op(JournalOp::Write, id_of(3));
  auto at_cutoff = op(JournalOp::Write, id_of(4));
  auto failed = op(JournalOp::Write, id_of(5));
  auto pending = op(JournalOp::Write, id_of(6));
  set_state(branched.id, JournalState::Branched);
  set_state(unseen.id, JournalState::Branched);
  set_state(old_done.id, JournalState::Done);
  set_state(at_cutoff.id, JournalState::Done);
  set_state(failed.id, JournalState::Failed);
  // Makes these five rows old enough to go, so that their state and acknowledgement alone decide.
  for (const auto& e : {branched, unseen, old_done, failed, pending})
    set_updated(e.id, kCutoff - 1);
  // The cutoff is exclusive: a row updated exactly then stays.
  set_updated(at_cutoff.id, kCutoff);

  EXPECT_EQ(ids(unacknowledged_branched(c)), (std::vector<Id>{branched.id, unseen.id}));
  // The fallback is the opposite of the expected answer, so an error can't pass for it. The answer
  // is true just for the call that changes something; a repeat, or a row that isn't branched,
  // gives false.
  EXPECT_EQ(acknowledge(c, branched.id).value_or(false), true);
  EXPECT_EQ(acknowledge(c, branched.id).value_or(true), false);
  EXPECT_EQ(acknowledge(c, failed.id).value_or(true), false);
  // A refreshed time would lie past the cutoff, and prune would keep the row.
  EXPECT_EQ(updated_at(branched.id), kCutoff - 1);  // not refreshed
  EXPECT_EQ(ids(unacknowledged_branched(c)), std::vector<Id>{unseen.id});

  auto n = prune(c, kCutoff);
  VESK_ASSERT_OK(n);
  EXPECT_EQ(*n, 2);  // the old done row and the acknowledged branch
  auto left = c.query_all("select id from journal order by ord",
                          [](const state::Row& r) { return r.get<Id>(0); });
  VESK_ASSERT_OK(left);
  // Failed and pending rows stay although they are older than the cutoff, and so does a branch
  // nobody has acknowledged.
  EXPECT_EQ(*left, (std::vector<Id>{unseen.id, at_cutoff.id, failed.id, pending.id}));
}

}  // namespace
}  // namespace vesk::core::journal
