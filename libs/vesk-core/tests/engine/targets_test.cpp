// How journal entries name what they change before they are sent: the service's ids, the
// refusal of what never reached the service, the base version and the upload request, with
// and without an agent session.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/local_fixture.hpp"

namespace vesk::core::testing {
namespace {

using engine::OpTargets;
using engine::SessionRef;

// Checks how the engine turns a journal entry into the ids and upload request it would send, by
// calling resolve_op, base_of, begin_request and session_ref directly. The entries are built in
// memory by journal_entry, while local_only writes the rows that decide how their ids are read: an
// entry known only locally is refused, replaced by its alias or, in a session, named by its
// change. A test therefore has to store its rows before it asks the engine about them. The last
// test reopens the engine in an agent session and compares the answers with those given without
// one.
class TargetsTest : public LocalFixture {
 protected:
  // A journal entry as the runner would read it (not stored).
  static JournalEntry journal_entry(JournalOp kind, const Id& entry_id,
                                    std::optional<Id> parent = std::nullopt,
                                    std::optional<Id> destination = std::nullopt) {
    JournalEntry e;
    e.id = state::new_v7();
    e.workspace_id = kWs;
    e.op = kind;
    e.entry_id = entry_id;
    e.parent_id = parent;
    e.new_parent_id = destination;
    // Set for every kind of operation, so a test that expects a request without a name has to
    // reset it first.
    e.name = "n.txt";
    return e;
  }

  void local_only(const Id& id, const Id& parent, const std::string& name,
                  std::optional<Id> session_change = std::nullopt,
                  types::EntryKind kind = types::EntryKind::Dir) {
    auto r = db().read([&](Connection& c) -> Result<void> {
      if (auto i = meta::insert_local(c, id, kWs, parent, name, kind); !i) return i;
      // Left out, the row stands for an entry that no session ever recorded, which session_ref
      // refuses.
      if (session_change) return meta::set_session_change(c, id, *session_change);
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
  }

  static void expect_never_created(const Result<OpTargets>& r, const std::string& message) {
    ASSERT_FALSE(r);
    const auto* api = r.error().get<CoreError::Api>();
    ASSERT_TRUE(api) << r.error().message();
    // Zero means that no HTTP answer is behind the error: the refusal is made on the device before
    // anything is sent.
    EXPECT_EQ(api->http_status, 0);
    EXPECT_EQ(api->status, types::Status::NotFound);
    EXPECT_EQ(api->code, types::ErrorCode::ParentNotCreated);
    EXPECT_EQ(api->message, message);
    EXPECT_FALSE(api->existing_entry_id);
  }
};

TEST_F(TargetsTest, TargetsAreTheServiceIdsAndRefuseWhatNeverReachedIt) {
  const Id landed_local = local_id_of(0x10);  // created here, since adopted as kSub
  // The alias is what makes this id count as landed; the two pending entries below get a local row
  // and no alias.
  exec(fmt::format("insert into id_aliases (local_id, server_id) values ('{}', '{}')", landed_local,
                   kSub));
  const Id pending_folder = local_id_of(0x11);
  local_only(pending_folder, kDocs, "New");
  const Id pending_file = local_id_of(0x12);
  local_only(pending_file, kDocs, "new.txt", std::nullopt, types::EntryKind::File);

  // A parent that landed is named by its server id.
  auto r = engine->resolve_op(journal_entry(JournalOp::CreateFile, pending_file, landed_local));
  VESK_ASSERT_OK(r);
  // The fields are entry, parent and destination. The entry keeps its local id because the create
  // is what will make it known to the service; only the parent is translated.
  EXPECT_EQ(*r, (OpTargets{pending_file, kSub, std::nullopt}));
  r = engine->resolve_op(journal_entry(JournalOp::Move, kFile, std::nullopt, landed_local));
  VESK_ASSERT_OK(r);
  // For a move the folder goes through the same alias lookup, but ends up as the destination.
  EXPECT_EQ(*r, (OpTargets{kFile, std::nullopt, kSub}));
  // A create's own entry is new: not checked. An id without a row passes too.
  VESK_EXPECT_OK(engine->resolve_op(journal_entry(JournalOp::CreateFolder, pending_folder, kDocs)));
  // What gets refused is an id whose row says it was only made locally. With no row there is
  // nothing to base a refusal on.
  VESK_EXPECT_OK(engine->resolve_op(journal_entry(JournalOp::Delete, local_id_of(0x404))));

  struct Case {
    JournalEntry entry;
    std::string word;
  };
  const std::vector<Case> refused = {
      {journal_entry(JournalOp::CreateFile, pending_file, pending_folder), "parent"},
      {journal_entry(JournalOp::Move, kFile, std::nullopt, pending_folder), "destination"},
      {journal_entry(JournalOp::Write, pending_file), "entry"},
      {journal_entry(JournalOp::Delete, pending_folder), "entry"},
      // The first failing target wins.
      {journal_entry(JournalOp::Move, pending_file, std::nullopt, pending_folder), "destination"},
  };
  // In the last case both the entry and the destination are pending, and the word "destination"
  // shows that the entry is checked after it.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.word);
    expect_never_created(engine->resolve_op(c.entry),
                         fmt::format("the {} was created on this device and never reached the "
                                     "server",
                                     c.word));
  }
}

TEST_F(TargetsTest, BaseIsWhatTheAwaitedChangeLandedAs) {
  // This row is really stored, because base_of looks it up by id; the later write exists only in
  // memory.
  auto earlier = db().tx([&](Connection& c) {
    return journal::insert(c, JournalOp::Write, NewOp{.workspace_id = kWs, .entry_id = kFile});
  });
  VESK_ASSERT_OK(earlier);
  auto later = journal_entry(JournalOp::Write, kFile);
  // The version to fall back on. It differs from the 7 used below, so each result tells which of
  // the two sources was taken.
  later.base_version = 5;
  later.base_journal_id = earlier->id;

  struct Case {
    const char* what;
    // The updates build on each other, since all cases share one row. The third only clears the
    // version of a row the second left done and ok, so the order of the cases must be kept.
    std::string update;  // applied to the earlier row
    std::optional<std::int64_t> base;
  };
  const std::vector<Case> cases = {
      {"earlier still in flight", "", 5},
      {"earlier landed ok as 7",
       "update journal set state = 'done', result_status = 'ok', result_version_number = 7", 7},
      {"earlier landed ok without a version", "update journal set result_version_number = null", 5},
      {"earlier branched",
       "update journal set state = 'branched', result_status = 'branched', "
       "result_version_number = 7",
       5},
      {"earlier pruned", "delete from journal", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.update.empty()) exec(c.update);
    auto base = engine->base_of(later);
    VESK_ASSERT_OK(base);
    // Only an earlier write that is done, ok and has a version replaces the recorded base: 5
    // becomes 7 in the second case. A branched one keeps 5 even though its row also holds 7, and
    // so does one whose row is gone.
    EXPECT_EQ(*base, c.base);
  }
  // An entry with neither a base version nor an awaited change gives an empty value and not an
  // error; refusing that is left to begin_request.
  auto none = engine->base_of(journal_entry(JournalOp::Write, kFile));
  VESK_ASSERT_OK(none);
  EXPECT_FALSE(*none);

  // The last case deleted the row, so this lookup fails, which also confirms that "pruned" was
  // tested on a row that was really gone.
  EXPECT_EQ(engine->journal_row(earlier->id).error().message(),
            fmt::format("not found: journal op {}", earlier->id));
}

TEST_F(TargetsTest, UploadRequestWithoutASession) {
  auto create = journal_entry(JournalOp::CreateFile, local_id_of(0x20), kDocs);
  local_only(local_id_of(0x20), kDocs, "n.txt", std::nullopt, types::EntryKind::File);
  // Size and digest are taken as given: "ab" is no full SHA-256 and is still copied into the
  // request.
  auto req = engine->begin_request(create, 11, "ab");
  VESK_ASSERT_OK(req);
  EXPECT_EQ(req->parent_id, kDocs);
  EXPECT_EQ(req->name, "n.txt");
  EXPECT_EQ(req->size, 11);
  EXPECT_EQ(req->sha256, "ab");
  // The create's local id is not sent, although the journal entry carries one.
  EXPECT_FALSE(req->entry_id);
  EXPECT_FALSE(req->expected_version);
  EXPECT_FALSE(req->agent_session_id);
  EXPECT_FALSE(req->content_type);

  auto write = journal_entry(JournalOp::Write, kFile);
  // Removes the helper's default name, so that the missing name checked below is the write's own.
  write.name.reset();
  write.base_version = 3;
  req = engine->begin_request(write, 4, "cd");
  VESK_ASSERT_OK(req);
  EXPECT_EQ(req->entry_id, kFile);
  // The base version becomes the version the service is told to expect.
  EXPECT_EQ(req->expected_version, 3);
  EXPECT_FALSE(req->parent_id);
  EXPECT_FALSE(req->name);
  EXPECT_FALSE(req->agent_session_id);

  write.base_version.reset();
  // A write to a known entry must say what it was based on, so it is refused here and no request
  // is built.
  EXPECT_EQ(engine->begin_request(write, 4, "cd").error().message(), "invalid: write without base");
  // Without a session a create without a parent is sent as it is.
  create.parent_id.reset();
  req = engine->begin_request(create, 1, "ef");
  VESK_ASSERT_OK(req);
  EXPECT_FALSE(req->parent_id);
}

TEST_F(TargetsTest, UploadRequestAndSessionRefsInASession) {
  const Id session = local_id_of(0x5E55);
  // From here on the engine works in the session, so the requests built below carry its id.
  reopen(session);
  const Id session_folder = local_id_of(0x30), session_file = local_id_of(0x31);
  const Id folder_change = local_id_of(0xC1), file_change = local_id_of(0xC2);
  local_only(session_folder, kDocs, "Made", folder_change);
  local_only(session_file, kDocs, "made.txt", file_change, types::EntryKind::File);
  const Id failed_create = local_id_of(0x32);
  // Stored without a session change, unlike the two entries above.
  local_only(failed_create, kDocs, "lost");

  auto ref = [&](const Id& id) {
    return db().read([&](Connection& c) { return engine::session_ref(c, id); });
  };
  // An entry the service already has is named by its own id even inside a session; only what the
  // session made is named by its change.
  EXPECT_EQ(*ref(kFile), SessionRef{SessionRef::Entry{kFile}});
  EXPECT_EQ(*ref(session_folder), SessionRef{SessionRef::Change{folder_change}});
  auto lost = ref(failed_create);
  ASSERT_FALSE(lost);
  ASSERT_TRUE(lost.error().is<CoreError::Api>());
  EXPECT_EQ(lost.error().get<CoreError::Api>()->http_status, 0);
  EXPECT_EQ(lost.error().get<CoreError::Api>()->code, types::ErrorCode::ParentNotCreated);
  EXPECT_EQ(lost.error().get<CoreError::Api>()->message, "lost was never recorded in the session");
  // A missing row is an error here, whereas resolve_op lets an unknown id pass: without the row it
  // cannot be told which kind of reference applies.
  EXPECT_EQ(ref(local_id_of(0x404)).error().message(),
            fmt::format("not found: entry {}", local_id_of(0x404)));

  // A write to a file the session created names it by its change.
  auto write = journal_entry(JournalOp::Write, session_file);
  auto req = engine->begin_request(write, 2, "aa");
  VESK_ASSERT_OK(req);
  EXPECT_EQ(req->agent_session_id, session);
  EXPECT_EQ(req->session_change_id, file_change);
  EXPECT_FALSE(req->entry_id);
  // No base was set and none is asked for: the file exists only as a change of the session, so
  // there is no service version to expect.
  EXPECT_FALSE(req->expected_version);
  // A write to a file the service knows needs a base.
  write = journal_entry(JournalOp::Write, kFile);
  EXPECT_EQ(engine->begin_request(write, 2, "aa").error().message(), "invalid: write without base");
  write.base_version = 3;
  req = engine->begin_request(write, 2, "aa");
  VESK_ASSERT_OK(req);
  EXPECT_EQ(req->entry_id, kFile);
  EXPECT_EQ(req->expected_version, 3);
  // Entry id and change id exclude each other: a write carries the one that fits its target.
  EXPECT_FALSE(req->session_change_id);

  // A create in a folder the session created names the folder by its change.
  auto create = journal_entry(JournalOp::CreateFile, local_id_of(0x33), session_folder);
  req = engine->begin_request(create, 2, "aa");
  VESK_ASSERT_OK(req);
  EXPECT_EQ(req->session_parent_change_id, folder_change);
  EXPECT_EQ(req->name, "n.txt");
  // The same rule holds for the parent: a folder made in the session fills the change field and
  // leaves this one empty, and kDocs below does the reverse.
  EXPECT_FALSE(req->parent_id);
  create.parent_id = kDocs;
  req = engine->begin_request(create, 2, "aa");
  VESK_ASSERT_OK(req);
  EXPECT_EQ(req->parent_id, kDocs);
  EXPECT_FALSE(req->session_parent_change_id);
  create.parent_id.reset();
  // Stricter than without a session, where the same create without a parent is passed on
  // unchanged.
  EXPECT_EQ(engine->begin_request(create, 2, "aa").error().message(),
            "invalid: create without parent");
}

}  // namespace
}  // namespace vesk::core::testing
