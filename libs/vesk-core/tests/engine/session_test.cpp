// An engine acting for an agent session, against the fake service's sessions: folder creates,
// moves and deletes recorded as changes of the session (one by one, never batched), named by
// the service's id or by the session's change id; uploads carrying the session's fields; the
// main line untouched.

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/sync_fixture.hpp"
#include "vesk/types/json.hpp"

namespace vesk::core::testing {
namespace {

using types::RecordChange;
using types::SessionOp;
using types::Status;

class Session : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    // A folder and a file on the main line, known to the engine before the session starts.
    shared = fake->add_folder(root, "shared").id;
    file = fake->add_file(root, "f.txt", "main").id;
    session = fake->add_agent_session(ws);
    open(std::nullopt, session);
    auto listed = drive(engine->refresh_children(root));
    ASSERT_TRUE(listed) << listed.error().message();
    fake->clear_requests();
  }

  // The bodies of the changes recorded so far, in order.
  std::vector<RecordChange> recorded() {
    std::vector<RecordChange> out;
    for (const auto& r : fake->requests()) {
      if (r.method != "POST" || !r.path.starts_with("/v1/agent-sessions/")) continue;
      auto body = types::json::read<RecordChange>(r.body);
      EXPECT_TRUE(body);
      if (body) out.push_back(*body);
    }
    return out;
  }

  meta::EntryMeta local(const Id& id) {
    auto e = engine->entry(id);
    EXPECT_TRUE(e && *e);
    return e && *e ? **e : meta::EntryMeta{};
  }

  JournalEntry row(const Id& id) {
    auto r = engine->journal_row(id);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(JournalEntry{});
  }

  Id session;
  Id shared;
  Id file;
};

// Creates name their place by the service's id or by the session's change id; the file's
// upload carries the session's fields; settling keeps each change id on its entry. Five
// metadata operations of one workspace go one by one, never in a batch.
TEST_F(Session, CreatesAreRecordedInTheSessionAndNamedByTheirChangeIds) {
  auto top = folder(shared, "top");
  auto inner = folder(top.entry_id, "inner");
  auto doc = save_new(inner.entry_id, "doc.txt", "session bytes");
  folder(root, "x");
  folder(root, "y");
  folder(root, "z");
  EXPECT_TRUE(sync().empty());
  EXPECT_EQ(fake->count("POST", "/v1/entries"), 0u);

  auto changes = recorded();
  ASSERT_EQ(changes.size(), 5u);
  const RecordChange& first = changes[0];
  EXPECT_EQ(first.op, SessionOp::Create);
  EXPECT_EQ(first.parent_id, shared);
  EXPECT_FALSE(first.parent_change_id);
  EXPECT_EQ(first.name, "top");
  EXPECT_EQ(first.kind, "dir");
  EXPECT_EQ(first.client_key, row(top.journal_id).idempotency_key);
  EXPECT_FALSE(first.entry_id || first.change_id || first.base_version);

  auto top_change = local(top.entry_id).session_change_id;
  ASSERT_TRUE(top_change);
  auto nested = std::find_if(changes.begin(), changes.end(),
                             [](const RecordChange& c) { return c.name == "inner"; });
  ASSERT_NE(nested, changes.end());
  EXPECT_EQ(nested->parent_change_id, top_change);
  EXPECT_FALSE(nested->parent_id);

  auto inner_change = local(inner.entry_id).session_change_id;
  ASSERT_TRUE(inner_change);
  for (const auto& r : fake->requests()) {
    if (r.method != "POST" || r.path != "/v1/uploads") continue;
    auto body = types::json::read<types::BeginUpload>(r.body);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->agent_session_id, session);
    EXPECT_EQ(body->session_parent_change_id, inner_change);
    EXPECT_FALSE(body->parent_id);
  }
  auto doc_change = local(doc.entry_id).session_change_id;
  ASSERT_TRUE(doc_change);
  EXPECT_EQ(fake->session_content(session, *doc_change), "session bytes");
  // The main line is as it was.
  EXPECT_EQ(fake->tree(ws).size(), 2u);
}

// Moves and renames name their target by the service's id with its base version, or by the
// change id of what the session made; a rename names no place.
TEST_F(Session, MovesNameTheirTargetByIdAndBaseOrByChangeId) {
  auto made = folder(root, "made");
  ASSERT_TRUE(sync().empty());
  fake->clear_requests();
  move(made.entry_id, shared, std::nullopt);
  move(file, std::nullopt, std::string("g.txt"));
  ASSERT_TRUE(sync().empty());

  auto changes = recorded();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].op, SessionOp::Move);
  EXPECT_EQ(changes[0].change_id, local(made.entry_id).session_change_id);
  EXPECT_FALSE(changes[0].entry_id || changes[0].base_version);
  EXPECT_EQ(changes[0].parent_id, shared);

  EXPECT_EQ(changes[1].entry_id, file);
  EXPECT_EQ(changes[1].base_version, 1);
  EXPECT_EQ(changes[1].name, "g.txt");
  EXPECT_FALSE(changes[1].parent_id || changes[1].parent_change_id || changes[1].change_id);
  EXPECT_EQ(fake->session_changes(session).size(), 2u);
}

// A move of a service entry with no base at all ends failed without a request.
TEST_F(Session, AMoveWithoutABaseFailsUnsent) {
  auto moved = move(file, shared, std::nullopt);
  auto r = engine->inner()->db.read([&](state::Connection& c) {
    return c.run("update journal set base_version = null where id = ?1", moved.journal_id);
  });
  ASSERT_TRUE(r);
  ASSERT_TRUE(sync().empty());
  EXPECT_EQ(row(moved.journal_id).state, JournalState::Failed);
  EXPECT_EQ(row(moved.journal_id).last_error, "invalid: move without base");
  EXPECT_TRUE(recorded().empty());
}

// A delete of what the service already deleted counts as made, with no change id; a change
// the service refuses ends failed, not branched.
TEST_F(Session, AnAlreadyDeletedEntryCountsAsDeletedAndARefusalFails) {
  auto gone = remove(file);
  fake->delete_entry(file);
  auto first = folder(root, "dup");
  auto second = folder(root, "dup");
  ASSERT_TRUE(sync().empty());
  EXPECT_EQ(row(gone.journal_id).state, JournalState::Done);
  EXPECT_FALSE(local(file).session_change_id);
  EXPECT_EQ(row(first.journal_id).state, JournalState::Done);
  auto refused = row(second.journal_id);
  EXPECT_EQ(refused.state, JournalState::Failed);
  EXPECT_EQ(refused.result_status, Status::NameConflict);
}

// The answer to a create is lost after the session recorded it: the retry carries the same
// client key and gets the same change back, so the session holds it once.
TEST_F(Session, ALostAnswerToACreateIsRecordedOnce) {
  fake->lose_next_answer("/v1/agent-sessions/");
  auto made = folder(root, "once");
  ASSERT_TRUE(sync().empty());
  auto changes = recorded();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].client_key, changes[1].client_key);
  auto held = fake->session_changes(session);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(local(made.entry_id).session_change_id, held[0].id);
}

}  // namespace
}  // namespace vesk::core::testing
