// Workspaces, folder listings, stat and the metadata commits with their idempotency keys.

#include "support.hpp"
#include "vesk/types/changes.hpp"
#include "vesk/types/fs.hpp"

namespace vesk::testing::test {
namespace {

using types::Uuid;

// Tests build a small tree through the fake's direct methods, send one request over HTTP, and
// check both the answer and the state left behind. The fixture starts a new fake with one
// workspace for each test, so sequence numbers count from 1 and can be compared as literals. Each
// set-up call that adds, deletes or restores an entry is a commit and takes the next number. The
// move helper sends the version held in the entry it is given, so an old copy makes a stale
// request, while remove takes the version openly.
struct Tree : ::testing::Test {
  std::unique_ptr<FakeService> fake = start_fake();
  types::Workspace ws = fake->add_workspace("Docs");
  Uuid root = ws.root_entry_id;

  Answer create(const Uuid& parent, const std::string& name, const std::string& key = {}) {
    return call(*fake, "POST", "/v1/entries", json(types::CreateFolder{parent, name}), key);
  }
  Answer move(const types::Entry& e, std::optional<Uuid> to, std::optional<std::string> name,
              const std::string& key = {}) {
    return call(*fake, "POST", "/v1/entries/" + e.id.to_string() + "/move",
                json(types::MoveEntry{e.version->number, to, name}), key);
  }
  Answer remove(const types::Entry& e, std::int64_t expected) {
    return call(*fake, "POST", "/v1/entries/" + e.id.to_string() + "/delete",
                json(types::DeleteEntry{expected}));
  }
};

TEST_F(Tree, WorkspaceAndWorkspaceList) {
  auto one =
      read<types::WorkspaceResponse>(call(*fake, "GET", "/v1/workspaces/" + ws.id.to_string()));
  // The whole record is compared, so a field lost on the way through JSON would fail here.
  EXPECT_EQ(one.workspace, ws);
  auto list = read<types::WorkspaceList>(call(*fake, "GET", "/v1/workspaces"));
  ASSERT_EQ(list.workspaces.size(), 1u);
  // The default Uuid stands for an id that no workspace has.
  EXPECT_EQ(call(*fake, "GET", "/v1/workspaces/" + Uuid{}.to_string()).status, 404);
}

TEST_F(Tree, ListsChildrenInPagesWithAnOpaqueCursor) {
  // The fixture's fake is destroyed before another starts with a smaller page limit.
  fake.reset();
  FakeOptions options;
  options.max_page = 2;
  fake = start_fake(options);
  // The old workspace went with the old fake. The fixture's root still holds its id, so this test
  // uses ws.root_entry_id throughout.
  ws = fake->add_workspace("Docs");
  for (const char* name : {"e", "d", "c", "b", "a"}) fake->add_folder(ws.root_entry_id, name);
  // Four of the five folders remain, which fill exactly two pages of two; a third, empty page
  // would fail the count.
  fake->delete_entry(fake->child(ws.root_entry_id, "e")->id);

  // The limit asked for is far above max_page, so the pages also show that the server caps it.
  std::string base = "/v1/entries/" + ws.root_entry_id.to_string() + "/children?limit=1000";
  std::vector<std::string> names;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    std::string path = base;
    if (cursor) path += "&cursor=" + httplib::detail::encode_query_param(*cursor);
    auto page = read<types::EntryPage>(call(*fake, "GET", path));
    for (const auto& e : page.entries) names.push_back(e.name);
    cursor = page.next_cursor;
    // The page count ends the loop should the cursor never run out.
    ++pages;
  } while (cursor && pages < 5);
  // The folders were added in reverse, so this order comes from the listing and not from creation.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(pages, 2);

  // The cursor holds characters that only survive when percent-encoded.
  auto first = read<types::EntryPage>(call(*fake, "GET", base));
  EXPECT_EQ(call(*fake, "GET", base + "&cursor=" + *first.next_cursor).status, 400);
}

TEST_F(Tree, StatAnswersKnownEntriesDeletedOnesIncluded) {
  auto a = fake->add_folder(root, "a");
  fake->delete_entry(a.id);
  // Three ids are asked for and two entries come back: the unknown one is left out without an
  // error, and the rest keep the order of the request.
  auto list = read<types::EntryList>(
      call(*fake, "POST", "/v1/entries/stat", json(types::StatMany{{a.id, Uuid{}, root}})));
  ASSERT_EQ(list.entries.size(), 2u);
  EXPECT_EQ(list.entries[0].id, a.id);
  EXPECT_TRUE(list.entries[0].deleted_at);
  EXPECT_EQ(list.entries[0].version->kind, "tombstone");
  EXPECT_EQ(list.entries[1].id, root);
}

TEST_F(Tree, CreateFolderLandsWithASeqAndAChangeRow) {
  auto answer = create(root, "Reports");
  ASSERT_EQ(answer.status, 200);
  auto r = read<types::CommitResponse>(answer);
  EXPECT_EQ(r.status, types::Status::Ok);
  EXPECT_EQ(r.version_number, 1);
  EXPECT_EQ(r.seq, 1);
  auto e = fake->child(root, "Reports");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, r.entry_id);
  EXPECT_EQ(e->kind, types::EntryKind::Dir);
  EXPECT_EQ(fake->last_seq(ws.id), 1);
}

// Filling the table sends the requests, one after the other in the order listed, before the loop
// checks any answer.
TEST_F(Tree, RefusalsCarryStatusCodeAndExistingEntry) {
  auto taken = fake->add_folder(root, "Taken");
  auto file = fake->add_file(root, "f.txt", "x");
  struct Case {
    const char* what;
    Answer answer;
    int http;
    types::Status status;
  } cases[] = {
      {"name taken", create(root, "Taken"), 409, types::Status::NameConflict},
      {"bad name", create(root, "a/b"), 400, types::Status::InvalidName},
      {"no parent", create(Uuid{}, "x"), 404, types::Status::NotFound},
      {"parent is a file", create(file.id, "x"), 400, types::Status::InvalidRequest},
      {"into itself", move(taken, taken.id, std::nullopt), 400, types::Status::InvalidMove},
      {"unknown version", remove(file, 7), 409, types::Status::InvalidRequest},
      {"bad body", call(*fake, "POST", "/v1/entries", "{}"), 400, types::Status::InvalidRequest},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, c.http) << c.what;
    auto body = read<types::CommitResponse>(c.answer);
    EXPECT_EQ(body.status, c.status) << c.what;
  }
  // A name conflict also tells the client which entry holds the name.
  EXPECT_EQ(read<types::CommitResponse>(cases[0].answer).existing_entry_id, taken.id);
  EXPECT_EQ(fake->last_seq(ws.id), 2);  // only the two set-up commits
}

// The second create would be a name conflict if it ran, so an equal status and body show that the
// first answer was replayed.
TEST_F(Tree, SameIdempotencyKeyReplaysTheFirstAnswerWithoutASecondEffect) {
  auto first = create(root, "Once", "key-1");
  auto again = create(root, "Once", "key-1");
  EXPECT_EQ(again.status, first.status);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(fake->last_seq(ws.id), 1);

  // The key answers the same in a batch operation; another request under it is refused.
  std::string batch = R"({"ops":[{"op":"create_folder","parent_id":")" + root.to_string() +
                      R"(","name":"Once","idempotency_key":"key-1"}]})";
  // In a batch the key belongs to the operation and is sent in the body, not in a header.
  auto replay = read<types::BatchResponse>(call(*fake, "POST", "/v1/entries/batch", batch));
  ASSERT_EQ(replay.results.size(), 1u);
  EXPECT_EQ(replay.results[0], read<types::CommitResponse>(first));
  auto reused = create(root, "Other", "key-1");
  EXPECT_EQ(reused.status, 409);
  EXPECT_NE(reused.body.find("idempotency_key_reused"), std::string::npos);
  // Neither the replay in the batch nor the refused request made a commit.
  EXPECT_EQ(fake->last_seq(ws.id), 1);
}

TEST_F(Tree, MoveMakesAMetadataVersionAndAStaleBaseBranches) {
  auto docs = fake->add_folder(root, "docs");
  auto file = fake->add_file(root, "a.txt", "hello");
  // A move and a rename in one request make one new version, number 2.
  auto r = read<types::CommitResponse>(move(file, docs.id, "b.txt"));
  EXPECT_EQ(r.status, types::Status::Ok);
  EXPECT_EQ(r.version_number, 2);
  auto moved = fake->entry(file.id);
  EXPECT_EQ(moved->parent_id, docs.id);
  EXPECT_EQ(moved->name, "b.txt");
  EXPECT_EQ(moved->version->kind, "metadata");
  // The metadata version has no bytes of its own, so the content must still be that of version 1.
  EXPECT_EQ(fake->content(file.id), "hello");

  // `file` still says version 1: the change is kept as a branch and nothing moves.
  std::int64_t seq = fake->last_seq(ws.id);
  auto stale = read<types::CommitResponse>(move(file, root, "c.txt"));
  EXPECT_EQ(stale.status, types::Status::Branched);
  EXPECT_TRUE(stale.branch_id && stale.conflict_id);
  // A branch is not a commit on the workspace, so the answer has no sequence number and last_seq
  // stays put.
  EXPECT_FALSE(stale.seq);
  EXPECT_EQ(fake->last_seq(ws.id), seq);
  EXPECT_EQ(fake->entry(file.id)->name, "b.txt");
}

// The three set-up commits take numbers 1 to 3, so changes since 3 are those of the delete alone:
// one row each for docs, inner and a.txt, with one shared number.
TEST_F(Tree, FolderDeleteIsOneCommitWithARowPerEntry) {
  auto docs = fake->add_folder(root, "docs");
  auto inner = fake->add_folder(docs.id, "inner");
  auto file = fake->add_file(inner.id, "a.txt", "x");
  auto r = read<types::CommitResponse>(remove(docs, 1));
  ASSERT_EQ(r.status, types::Status::Ok);
  auto page = read<types::ChangesPage>(
      call(*fake, "GET", "/v1/workspaces/" + ws.id.to_string() + "/changes?since=3&limit=1000"));
  ASSERT_EQ(page.changes.size(), 3u);
  for (const auto& row : page.changes) {
    EXPECT_EQ(row.seq, r.seq);
    EXPECT_EQ(row.op, "delete");
  }
  EXPECT_TRUE(fake->entry(file.id)->deleted_at);
  // A lookup by name no longer finds the folder, though its entry can still be read by id.
  EXPECT_FALSE(fake->child(root, "docs"));
}

TEST_F(Tree, DeletedFolderListsAsNotFoundAndARestoreBringsItBackInOneCommit) {
  auto docs = fake->add_folder(root, "docs");
  auto inner = fake->add_folder(docs.id, "inner");
  auto file = fake->add_file(inner.id, "a.txt", "kept");
  // This file is deleted on its own before the folder, so that the restore can be seen to leave it
  // deleted.
  auto gone_before = fake->add_file(docs.id, "old.txt", "x");
  fake->delete_entry(gone_before.id);  // seq 5: not part of the folder's delete
  fake->delete_entry(docs.id);         // seq 6
  auto listing = call(*fake, "GET", "/v1/entries/" + docs.id.to_string() + "/children");
  EXPECT_EQ(listing.status, 404);
  EXPECT_EQ(read<types::CommitResponse>(listing).status, types::Status::NotFound);

  fake->restore_entry(docs.id);  // seq 7
  auto page = read<types::ChangesPage>(
      call(*fake, "GET", "/v1/workspaces/" + ws.id.to_string() + "/changes?since=6&limit=1000"));
  // The rows are docs, inner and a.txt; old.txt has none, because its delete was commit 5 and not
  // the folder's commit 6.
  ASSERT_EQ(page.changes.size(), 3u);
  for (const auto& row : page.changes) {
    EXPECT_EQ(row.seq, 7);
    EXPECT_EQ(row.op, "restore");
  }
  // The restored folder comes first, before the entries inside it.
  EXPECT_EQ(page.changes[0].entry_id, docs.id);
  EXPECT_EQ(fake->content(file.id), "kept");
  EXPECT_FALSE(fake->entry(file.id)->deleted_at);
  EXPECT_TRUE(fake->entry(gone_before.id)->deleted_at);
  EXPECT_EQ(call(*fake, "GET", "/v1/entries/" + docs.id.to_string() + "/children").status, 200);
}

// The operations depend on each other: the second renames a to a2, so the third finds that name
// taken. The fourth still gets its own result after that refusal, so one failure does not stop the
// batch.
TEST_F(Tree, BatchAnswersOneResultPerOperationInOrder) {
  auto a = fake->add_folder(root, "a");
  std::string ops =
      R"({"ops":[)"
      R"({"op":"create_folder","parent_id":"$R","name":"new","idempotency_key":"k1"},)"
      R"({"op":"move","entry_id":"$A","expected_version":1,"new_parent_id":null,"new_name":"a2","idempotency_key":"k2"},)"
      R"({"op":"create_folder","parent_id":"$R","name":"a2","idempotency_key":"k3"},)"
      R"({"op":"delete","entry_id":"$A","expected_version":9,"idempotency_key":null}]})";
  for (auto [mark, id] : {std::pair{"$R", root}, std::pair{"$A", a.id}}) {
    // Each mark is two characters, and an id contains no dollar sign, so the search ends once all
    // marks are replaced.
    for (auto at = ops.find(mark); at != std::string::npos; at = ops.find(mark)) {
      ops.replace(at, 2, id.to_string());
    }
  }
  auto answer = call(*fake, "POST", "/v1/entries/batch", ops);
  ASSERT_EQ(answer.status, 200);
  EXPECT_FALSE(fake->last_request()->header("idempotency-key"));
  auto batch = read<types::BatchResponse>(answer);
  ASSERT_EQ(batch.results.size(), 4u);
  EXPECT_EQ(batch.results[0].status, types::Status::Ok);
  EXPECT_EQ(batch.results[1].status, types::Status::Ok);
  EXPECT_EQ(batch.results[2].status, types::Status::NameConflict);
  EXPECT_EQ(batch.results[2].existing_entry_id, a.id);
  // Version 9 was never made; the folder has reached version 2 at most by then.
  EXPECT_EQ(batch.results[3].code, types::ErrorCode::UnknownExpectedVersion);
  EXPECT_EQ(fake->entry(a.id)->name, "a2");

  // An unknown operation refuses the whole request with 400 and does not become one result among
  // others.
  EXPECT_EQ(call(*fake, "POST", "/v1/entries/batch", R"({"ops":[{"op":"copy"}]})").status, 400);
}

}  // namespace
}  // namespace vesk::testing::test
