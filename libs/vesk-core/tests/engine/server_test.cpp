// Attaching workspaces, refreshing folders and entries, following the change feed and
// re-listing a workspace, against the fake service on loopback.

#include <fmt/format.h>

#include <algorithm>

#include "concurrency/loopback.hpp"
#include "engine/fake_engine.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/core/meta.hpp"
#include "vesk/types/json.hpp"

namespace vesk::core::engine {
namespace {

using testing::CapturedLog;
using testing::FakeEngine;
using testing::run;
using types::Uuid;

// The workspace exists on the fake service only; the engine knows nothing of it until attach().
// FakeEngine is a base, so fake is ready when ws is initialised, and ws must stay declared before
// root, which is read from it.
struct Server : ::testing::Test, FakeEngine {
  types::Workspace ws = fake->add_workspace("Docs");
  Uuid root = ws.root_entry_id;

  // Looks in the engine's database and asks the service nothing. Empty means the entry is not
  // known; a deleted one still has its row, with deleted set.
  std::optional<EntryMeta> stored(const Uuid& id) {
    auto e = db().read([&](state::Connection& c) { return meta::get(c, id); });
    EXPECT_TRUE(e.has_value());
    return e ? *e : std::nullopt;
  }
  // -1 stands for a workspace that is not attached or could not be read, so it cannot pass for a
  // position in the feed.
  std::int64_t cursor() {
    auto w = engine.workspace(ws.id);
    return w && *w ? (*w)->last_seq : -1;
  }
  // Keeps the order in which the requests came. The prefix is matched against the path; the query
  // is found in target.
  std::vector<vesk::testing::SeenRequest> seen(std::string_view method, std::string_view prefix) {
    auto all = fake->requests();
    std::erase_if(all,
                  [&](const auto& r) { return r.method != method || !r.path.starts_with(prefix); });
    return all;
  }
  // Reads the ids back in the order they were sent, so that tests can check grouping and sorting.
  std::vector<Uuid> stat_ids(const vesk::testing::SeenRequest& r) {
    return types::json::read<types::StatMany>(r.body)->ids;
  }
  void attach() { VESK_ASSERT_OK(run(engine.attach_workspace(ws.id))); }
};

TEST_F(Server, AttachStartsAtTheFeedsEndAndAnAttachedWorkspaceMakesNoRequest) {
  auto docs = fake->add_folder(root, "docs");
  fake->add_file(docs.id, "a.txt", "a");
  auto info = run(engine.attach_workspace(ws.id));
  VESK_ASSERT_OK(info);
  // The cursor is 2 because the folder and the file made one change each before the attach.
  EXPECT_EQ(*info, (WorkspaceInfo{ws.id, "Docs", root, 2}));
  EXPECT_EQ(stored(root)->kind, types::EntryKind::Dir);
  EXPECT_FALSE(stored(docs.id));  // changes before attaching are not replayed

  // Cleared so that the empty list below speaks for the second attach alone.
  fake->clear_requests();
  auto again = run(engine.attach_workspace(ws.id));
  VESK_ASSERT_OK(again);
  EXPECT_EQ(*again, *info);
  EXPECT_TRUE(fake->requests().empty());

  // The first pull asks for what came after the cursor only.
  fake->add_folder(root, "new");
  // Only the folder added after the attach arrives, as change 3.
  auto pulled = run(engine.apply_changes(ws.id));
  VESK_ASSERT_OK(pulled);
  EXPECT_EQ(pulled->received, 1u);
  EXPECT_EQ(seen("GET", "/v1/workspaces/").back().target,
            fmt::format("/v1/workspaces/{}/changes?since=2&limit=1000", ws.id));
}

TEST_F(Server, RefreshChildrenListsEveryPageAndStoresThemTogether) {
  attach();
  // The zero-padded numbers make the order by name the same as the order of creation, so f0000
  // comes first.
  for (int i = 0; i < 2500; ++i) fake->add_folder(root, fmt::format("f{:04}", i));
  fake->clear_requests();
  auto kids = run(engine.refresh_children(root));
  VESK_ASSERT_OK(kids);
  ASSERT_EQ(kids->size(), 2500u);
  EXPECT_EQ((*kids)[0].name, "f0000");
  auto pages = seen("GET", "/v1/entries/");
  // 2500 children at 1000 a page make pages of 1000, 1000 and 500.
  ASSERT_EQ(pages.size(), 3u);
  std::string first = fmt::format("/v1/entries/{}/children?limit=1000", root);
  EXPECT_EQ(pages[0].target, first);
  EXPECT_TRUE(pages[1].target.starts_with(first + "&cursor="));
  EXPECT_TRUE(pages[2].target.starts_with(first + "&cursor="));
  // Each page must be asked for with the cursor of the page before it; the same cursor twice would
  // fetch the same page again.
  EXPECT_NE(pages[1].target, pages[2].target);
}

TEST_F(Server, RefreshChildrenHandsTheChildrenOnInSlicesAndDropsWhatItStaged) {
  attach();
  for (int i = 0; i < 2500; ++i) fake->add_folder(root, fmt::format("f{:04}", i));
  // Adds up the rows left in the two staging tables. A failed query becomes -1 in the checks
  // below, so it cannot pass for empty tables.
  auto staged = [&] {
    return db().read([](state::Connection& c) -> Result<std::int64_t> {
      auto listed = c.query_value<std::int64_t>("select count(*) from temp.listed_entries");
      if (!listed) return listed;
      auto noted = c.query_value<std::int64_t>("select count(*) from temp.noted_children");
      if (!noted) return noted;
      return *listed + *noted;
    });
  };
  std::vector<std::pair<std::size_t, std::int64_t>> slices;  // size, children in all
  std::vector<std::string> names;
  // The second argument is the total and is 2500 from the first slice on, so the listing is
  // complete before any of it is handed over.
  Engine::ChildSlices each = [&](std::vector<EntryMeta> slice, std::int64_t all) -> Result<void> {
    slices.emplace_back(slice.size(), all);
    for (const auto& e : slice) names.push_back(e.name);
    // The engine is free to call while the slices come.
    auto row = engine.entry(slice.front().id);
    // An error returned here ends the listing, so a failed lookup shows in the assertion on
    // refresh_children.
    if (!row) return std::unexpected(row.error());
    return {};
  };
  VESK_ASSERT_OK(run(engine.refresh_children(root, each)));
  EXPECT_EQ(slices, (std::vector<std::pair<std::size_t, std::int64_t>>{
                        {1000, 2500}, {1000, 2500}, {500, 2500}}));
  ASSERT_EQ(names.size(), 2500u);
  // The order has to hold across slices too, not just inside each one.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(staged().value_or(-1), 0);

  // A slice refused ends the listing with its error; what was staged goes all the same.
  int calls = 0;
  // Refuses the first of three slices; a count of 1 afterwards shows that the other two were not
  // offered.
  Engine::ChildSlices refuse = [&](std::vector<EntryMeta>, std::int64_t) -> Result<void> {
    ++calls;
    return std::unexpected(CoreError::Invalid{"enough"});
  };
  auto refused = run(engine.refresh_children(root, refuse));
  ASSERT_FALSE(refused.has_value());
  // The expected text is built from the same error, so the test does not depend on how Invalid
  // words its message.
  EXPECT_EQ(refused.error().message(), CoreError(CoreError::Invalid{"enough"}).message());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(staged().value_or(-1), 0);
}

TEST_F(Server, RefreshChildrenMarksVanishedChildrenDeletedExceptThoseWithLocalWork) {
  attach();
  auto gone = fake->add_folder(root, "gone");
  auto moving = fake->add_folder(root, "moving");
  auto kept = fake->add_file(root, "kept.txt", "k");
  // Makes the three children known first: only a stored child can vanish from a later listing.
  VESK_ASSERT_OK(run(engine.refresh_children(root)));
  // This id is made here and the service never hears of it, so no listing can contain it.
  Uuid local = state::new_v7();
  // Sets up two kinds of local work: an entry that exists only locally, and a move waiting in the
  // journal for a folder the service knows.
  VESK_ASSERT_OK(db().tx([&](state::Connection& c) -> Result<void> {
    if (auto r = meta::insert_local(c, local, ws.id, root, "draft", types::EntryKind::Dir); !r) {
      return r;
    }
    journal::NewOp op{.workspace_id = ws.id, .entry_id = moving.id, .new_name = "moved"};
    op.base_version = 1;
    auto j = journal::insert(c, JournalOp::Move, op);
    if (!j) return std::unexpected(j.error());
    return {};
  }));

  // On the service both folders go; the file stays.
  for (const auto& e : {gone, moving}) fake->delete_entry(e.id);
  auto kids = run(engine.refresh_children(root));
  VESK_ASSERT_OK(kids);
  std::vector<std::string> names;
  for (const auto& k : *kids) names.push_back(k.name);
  // draft stays though the service does not list it, and moving stays for its waiting move, still
  // under its old name. Only gone, with no local work, drops out.
  EXPECT_EQ(names, (std::vector<std::string>{"draft", "kept.txt", "moving"}));
  // The row is kept and marked, not removed.
  EXPECT_TRUE(stored(gone.id)->deleted);
  EXPECT_FALSE(stored(kept.id)->deleted);
  EXPECT_EQ(stored(kept.id)->sha256, kept.version->sha256);
}

TEST_F(Server, RefreshEntryStoresWhatTheStatAnswers) {
  attach();
  auto file = fake->add_file(root, "a.txt", "hello");
  // The file was made after the attach and no changes were pulled, so the engine can know it only
  // from this stat.
  auto found = run(engine.refresh_entry(file.id));
  VESK_ASSERT_OK(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->name, "a.txt");
  EXPECT_EQ((*found)->size, 5);
  auto unknown = run(engine.refresh_entry(state::new_v7()));
  VESK_ASSERT_OK(unknown);
  // An id the service does not know is a success without an entry, not an error.
  EXPECT_FALSE(*unknown);
}

// A listing that breaks off after its first page, or whose cursor comes back: the service
// here is a scripted loopback server.
TEST(ServerListing, AFailedOrLoopingListingStoresNothing) {
  // The folder is in no database; the listing needs only its id.
  Uuid folder = state::new_v7();
  types::Entry child{state::new_v7(), state::new_v7(), folder, "a", types::EntryKind::Dir, {}, {}};
  // A valid first page with one child that promises a second page under cursor p2. That child is
  // the one looked for in the database afterwards.
  std::string page = fmt::format(R"({{"status":"ok","entries":[{}],"next_cursor":"p2"}})",
                                 types::json::write(child));
  // In the second case the page fetched with p2 names p2 again. Following it would never end, so
  // it has to be reported as Unexpected.
  struct Case {
    const char* what;
    int status;
    std::string second;
    CoreError::Kind kind;
  } cases[] = {
      {"second page fails", 500, R"({"status":"internal"})", CoreError::Kind::Api},
      {"cursor repeats", 200, R"({"status":"ok","entries":[],"next_cursor":"p2"})",
       CoreError::Kind::Unexpected},
  };
  for (const auto& c : cases) {
    // The constructor's answer serves requests beyond the two pushed ones. A listing that followed
    // the repeated cursor would get this empty last page and succeed, and the count of requests
    // would be 3.
    testing::ScriptedServer server({200, R"({"status":"ok","entries":[]})", {}});
    server.push(200, page);
    server.push(c.status, c.second);
    // A new engine for each case, so a row stored by one cannot show up in the next.
    FakeEngine f;
    f.reopen(server.url());
    auto kids = run(f.engine.refresh_children(folder));
    ASSERT_FALSE(kids.has_value()) << c.what;
    EXPECT_EQ(kids.error().kind(), c.kind) << c.what;
    EXPECT_EQ(server.seen().size(), 2u) << c.what;
    // The first page arrived intact, yet its child must not be stored: a partial listing would
    // make the folder look complete.
    auto row = f.db().read([&](state::Connection& conn) { return meta::get(conn, child.id); });
    VESK_ASSERT_OK(row);
    EXPECT_FALSE(*row) << c.what;
  }
}

TEST_F(Server, ApplyChangesPagesUntilTheFeedEnds) {
  attach();
  // Ten more than a page holds: the feed comes as 1000 and 10 changes, and the second request
  // starts at since=1000.
  for (int i = 0; i < 1010; ++i) fake->add_folder(root, fmt::format("f{:04}", i));
  fake->clear_requests();
  auto applied = run(engine.apply_changes(ws.id));
  VESK_ASSERT_OK(applied);
  EXPECT_EQ(applied->received, 1010u);
  EXPECT_EQ(applied->cursor, 1010);
  // The stored cursor must match the returned one, or the next pull would start somewhere else.
  EXPECT_EQ(cursor(), 1010);
  auto feed = seen("GET", "/v1/workspaces/");
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed[1].target, fmt::format("/v1/workspaces/{}/changes?since=1000&limit=1000", ws.id));
  EXPECT_TRUE(seen("POST", "/v1/entries/stat").empty());  // folders need no stat

  // Nothing new: one request, the same cursor.
  applied = run(engine.apply_changes(ws.id));
  VESK_ASSERT_OK(applied);
  EXPECT_EQ(applied->received, 0u);
  EXPECT_EQ(applied->cursor, 1010);
}

TEST_F(Server, OnlyNewFileContentIsStatedOncePerEntry) {
  attach();
  auto file = fake->add_file(root, "a.txt", "one");
  fake->write_file(file.id, "two");
  auto last = fake->write_file(file.id, "three!");
  auto dir = fake->add_folder(root, "d");
  fake->delete_entry(dir.id);
  fake->clear_requests();
  auto applied = run(engine.apply_changes(ws.id));
  VESK_ASSERT_OK(applied);
  // The file gives three changes, one for adding and two for writing, and the folder two, for
  // adding and deleting. The three on the file lead to a single stat.
  EXPECT_EQ(applied->received, 5u);
  auto stats = seen("POST", "/v1/entries/stat");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stat_ids(stats[0]), std::vector<Uuid>{file.id});
  // Size 6 is that of "three!", the last content, not of the versions in between.
  EXPECT_EQ(stored(file.id)->size, 6);
  EXPECT_EQ(stored(file.id)->sha256, last.version->sha256);
  EXPECT_TRUE(stored(dir.id)->deleted);

  // A page of changes older than what is stored still moves the cursor, without stats.
  VESK_ASSERT_OK(db().tx([&](state::Connection& c) { return meta::reset_cursor(c, ws.id, 0); }));
  fake->clear_requests();
  applied = run(engine.apply_changes(ws.id));
  VESK_ASSERT_OK(applied);
  EXPECT_EQ(applied->received, 5u);
  // If the cursor stayed behind, each pull would fetch the same old page again.
  EXPECT_EQ(cursor(), fake->last_seq(ws.id));
  EXPECT_TRUE(seen("POST", "/v1/entries/stat").empty());
}

TEST_F(Server, StatsGoInSortedGroupsAndAFailedGroupIsSkipped) {
  attach();
  for (int i = 0; i < 2500; ++i) fake->add_file(root, fmt::format("f{:04}", i), "x");
  fake->clear_requests();
  // Lets one stat request through and fails the one after it, so the failure falls on the middle
  // group.
  fake->fail_later(1, 1, 503, R"({"status":"unavailable"})", "/v1/entries/stat");
  CapturedLog log;
  auto applied = run(engine.apply_changes(ws.id));
  // A failed stat does not fail the pull; the changes themselves are stored.
  VESK_ASSERT_OK(applied);
  EXPECT_EQ(applied->received, 2500u);
  auto stats = seen("POST", "/v1/entries/stat");
  ASSERT_EQ(stats.size(), 3u);
  std::vector<std::size_t> sizes;
  std::vector<Uuid> failed;
  for (std::size_t i = 0; i < stats.size(); ++i) {
    auto ids = stat_ids(stats[i]);
    sizes.push_back(ids.size());
    // Sorted ids make the first and last of a group predictable, which the checks below use.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    if (i == 1) failed = ids;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  // The file is known from its change but has no size, since only the stat brings that.
  EXPECT_FALSE(stored(failed.front())->size);
  EXPECT_EQ(stored(stat_ids(stats[0]).front())->size, 1);
  // The group after the failed one is still asked for and stored.
  EXPECT_EQ(stored(stat_ids(stats[2]).back())->size, 1);
  auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) {
    return l.level == log::Level::Debug && l.message == "stat after changes failed" &&
           l.fields.starts_with("error=API answered HTTP 503");
  }));
}

TEST_F(Server, RestoredFilesComeBackWithTheirContent) {
  attach();
  auto docs = fake->add_folder(root, "docs");
  auto file = fake->add_file(docs.id, "a.txt", "kept");
  // Both entries have to be stored before the deletion, so that the restore brings back known
  // rows.
  VESK_ASSERT_OK(run(engine.apply_changes(ws.id)));
  fake->delete_entry(docs.id);
  VESK_ASSERT_OK(run(engine.apply_changes(ws.id)));
  // Only the folder was deleted on the service; the file inside goes with it.
  EXPECT_TRUE(stored(file.id)->deleted);
  fake->restore_entry(docs.id);
  // The first pull has already stated this file; without clearing, that request would be counted
  // below.
  fake->clear_requests();
  auto applied = run(engine.apply_changes(ws.id));
  VESK_ASSERT_OK(applied);
  // Restoring the folder gives a change for it and one for the file inside, and only the file
  // needs a stat.
  EXPECT_EQ(applied->received, 2u);
  EXPECT_FALSE(stored(docs.id)->deleted);
  EXPECT_FALSE(stored(file.id)->deleted);
  EXPECT_EQ(stored(file.id)->size, 4);
  auto stats = seen("POST", "/v1/entries/stat");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stat_ids(stats[0]), std::vector<Uuid>{file.id});
}

TEST_F(Server, UnattachedWorkspaceAndStaleCursor) {
  auto missing = run(engine.apply_changes(ws.id));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), fmt::format("not found: workspace {} not attached", ws.id));
  // The refusal comes from the engine's own database, before any request is sent.
  EXPECT_TRUE(fake->requests().empty());

  fake->add_folder(root, "a");
  attach();
  fake->add_folder(root, "b");
  fake->add_folder(root, "c");
  // The attach left the cursor at 1, and b and c are changes 2 and 3. With everything through 2
  // forgotten, the feed can no longer continue from 1.
  fake->forget_changes_through(ws.id, 2);
  auto stale = run(engine.apply_changes(ws.id));
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(stale.error().is<CoreError::StaleCursor>());
  EXPECT_EQ(
      stale.error().message(),
      fmt::format("change cursor for workspace {} is unusable; re-list the workspace", ws.id));
  // The error leaves the cursor alone; setting a new one is the work of resync.
  EXPECT_EQ(cursor(), 1);
}

TEST_F(Server, ResyncRelistsKnownFoldersAndRestartsTheCursorAtTheFeedsEnd) {
  attach();
  auto docs = fake->add_folder(root, "docs");
  auto inner = fake->add_folder(docs.id, "inner");
  auto old = fake->add_file(inner.id, "old.txt", "o");
  VESK_ASSERT_OK(run(engine.apply_changes(ws.id)));
  ASSERT_FALSE(stored(old.id)->deleted);

  // While the cursor is refused: the inner folder goes, a file appears under docs. The
  // stored cursor is ahead of the feed's end, and still replaced.
  fake->delete_entry(inner.id);
  auto fresh = fake->add_file(docs.id, "new.txt", "n");
  // A resync that kept the larger of the two positions would stay at 999 and miss every change up
  // to there.
  VESK_ASSERT_OK(db().tx([&](state::Connection& c) { return meta::reset_cursor(c, ws.id, 999); }));
  fake->clear_requests();
  CapturedLog log;
  VESK_ASSERT_OK(run(engine.resync(ws.id)));
  EXPECT_EQ(cursor(), fake->last_seq(ws.id));
  EXPECT_TRUE(stored(inner.id)->deleted);
  EXPECT_FALSE(stored(fresh.id)->deleted);
  // The new file's size is there after the resync, although its change was never pulled.
  EXPECT_EQ(stored(fresh.id)->size, 1);
  // The inner folder, known before, was listed and answered not_found.
  EXPECT_EQ(fake->count("GET", fmt::format("/v1/entries/{}/children", inner.id)), 1u);
  auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
    return l.level == log::Level::Info && l.message == "workspace resynced" &&
           l.fields == fmt::format("workspace={} cursor={} ", ws.id, fake->last_seq(ws.id));
  }));

  // Any other failure of a listing ends the resync and leaves the cursor as it was.
  VESK_ASSERT_OK(db().tx([&](state::Connection& c) { return meta::reset_cursor(c, ws.id, 1); }));
  // The root and docs are still there to be listed, so one listing succeeds and the next is
  // refused: the resync breaks off halfway.
  fake->fail_later(1, 1, 403, R"({"status":"forbidden"})", "/v1/entries/");
  auto refused = run(engine.resync(ws.id));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().http_status(), 403);
  // Had the cursor moved to the feed's end, changes in the folders not yet listed would be lost.
  EXPECT_EQ(cursor(), 1);
}

// A page that says more follows but does not move past the cursor ends the pull.
TEST(ServerFeed, APageThatDoesNotAdvanceEndsThePullWithAWarning) {
  Uuid ws = state::new_v7();
  // next_since equals the stored cursor 5 while has_more is true. A pull that trusted has_more
  // alone would ask for since=5 for ever.
  testing::ScriptedServer server(
      {200, R"({"status":"ok","changes":[],"next_since":5,"has_more":true,"last_seq":9})", {}});
  FakeEngine f;
  f.reopen(server.url());
  // The workspace is put into the database directly, without an attach, so the pull's request is
  // the only one the server sees.
  VESK_ASSERT_OK(f.db().tx([&](state::Connection& c) {
    return meta::insert_workspace(c, WorkspaceInfo{ws, "w", state::new_v7(), 5});
  }));
  CapturedLog log;
  auto applied = run(f.engine.apply_changes(ws));
  // The pull ends as a success with nothing received, and the cursor stays at 5 for the next one.
  VESK_ASSERT_OK(applied);
  EXPECT_EQ(applied->received, 0u);
  EXPECT_EQ(applied->cursor, 5);
  EXPECT_EQ(server.seen().size(), 1u);
  auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) {
    return l.level == log::Level::Warn &&
           l.message == "change feed did not advance; ending this pull";
  }));
}

}  // namespace
}  // namespace vesk::core::engine
