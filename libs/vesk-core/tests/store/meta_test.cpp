#include "vesk/core/meta.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>

#include "store_support.hpp"

namespace vesk::core::meta {
namespace {

using testing::id_of;
using types::EntryKind;

class Meta : public testing::StoreTest {
 protected:
  std::int64_t anchor() {
    auto a = feed_anchor(c);
    EXPECT_TRUE(a) << a.error().message();
    return a.value_or(-1);
  }
  std::int64_t updated_at(const Id& id) {
    return value("select updated_at from entries where id = ?1", id);
  }
  std::vector<std::string> names(const std::vector<EntryMeta>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.name);
    return out;
  }
  FeedChanges since(std::int64_t a, const Id& ws = kWs) {
    auto r = changed_since(c, ws, a);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(FeedChanges{});
  }
  types::Change change(std::string op, const Id& id, const Id& parent, std::string name,
                       std::int64_t number, EntryKind kind = EntryKind::File) {
    types::Change ch;
    ch.seq = 500 + number;
    ch.entry_id = id;
    ch.op = std::move(op);
    ch.version_id = id_of(0x200000 + static_cast<std::uint64_t>(number));
    ch.version_number = number;
    ch.kind = kind;
    ch.parent_id = parent;
    ch.name = std::move(name);
    return ch;
  }
  bool apply(const types::Change& ch) {
    auto r = apply_change(c, kWs, ch);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(false);
  }
  bool exists(const Id& id) {
    auto e = get(c, id);
    EXPECT_TRUE(e) << e.error().message();
    return e && e->has_value();
  }
};

const Id kDir = id_of(0xD1);
const std::string kSha(64, 'a');
const std::string kOtherSha(64, 'b');

// --- entries and workspaces ----------------------------------------------------------------

TEST_F(Meta, ReadsRowsAndOrdersChildren) {
  for (const char* n : {"c", "b", "B", "a"}) server_row(state::new_v7(), kDir, n);
  const Id gone = id_of(0x60);
  server_row(gone, kDir, "0-deleted");
  VESK_ASSERT_OK(set_deleted(c, gone, true));

  auto kids = children(c, kDir);
  VESK_ASSERT_OK(kids);
  EXPECT_EQ(names(*kids), (std::vector<std::string>{"a", "B", "b", "c"}));
  EXPECT_TRUE(row(gone).deleted);  // a deleted row is still read by id
  auto none = get(c, id_of(0x999));
  VESK_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  // Every field survives the round trip through the shared column list.
  const Id f = id_of(0x61);
  server_row(f, kDir, "full", EntryKind::File, 3, kSha);
  VESK_ASSERT_OK(set_hydrated(c, f, 3, kSha));
  VESK_ASSERT_OK(set_local_content(c, f, id_of(0x62), kOtherSha, 7));
  VESK_ASSERT_OK(set_session_change(c, f, id_of(0x63)));
  auto pinned = set_pinned(c, f, true);
  VESK_ASSERT_OK(pinned);
  EXPECT_TRUE(*pinned);
  EntryMeta e = row(f);
  EXPECT_EQ(e.workspace_id, kWs);
  EXPECT_EQ(e.parent_id, kDir);
  EXPECT_EQ(e.kind, EntryKind::File);
  EXPECT_EQ(e.version_number, 3);
  EXPECT_EQ(e.version_id, id_of(0x100003));
  EXPECT_EQ(e.size, 10);
  EXPECT_EQ(e.sha256, kSha);
  EXPECT_EQ(e.hydrated_version, 3);
  EXPECT_EQ(e.hydrated_sha256, kSha);
  EXPECT_EQ(e.local_journal_id, id_of(0x62));
  EXPECT_EQ(e.local_sha256, kOtherSha);
  EXPECT_EQ(e.local_size, 7);
  EXPECT_TRUE(e.pinned);
  EXPECT_EQ(e.session_change_id, id_of(0x63));
  EXPECT_FALSE(e.local_only);
  auto by_session = by_session_change(c, id_of(0x63));
  VESK_ASSERT_OK(by_session);
  EXPECT_EQ(*by_session, e);

  auto live = all_live(c, kWs);
  VESK_ASSERT_OK(live);
  EXPECT_EQ(live->size(), 5u);
  EXPECT_TRUE(std::is_sorted(live->begin(), live->end(), [](const auto& a, const auto& b) {
    return a.change_no < b.change_no;
  }));
}

TEST_F(Meta, RowThatDoesNotMapFailsTheListRead) {
  server_row(id_of(1), kDir, "fine");
  server_row(id_of(2), kDir, "broken");
  VESK_ASSERT_OK(c.execute("update entries set version_id = 'not a uuid' where id = ?1", id_of(2)));
  auto kids = children(c, kDir);
  ASSERT_FALSE(kids);
  EXPECT_TRUE(kids.error().is<CoreError::Db>());
  EXPECT_NE(kids.error().message().find("version_id"), std::string::npos) << kids.error().message();
}

TEST_F(Meta, SyncingFollowsTheJournalState) {
  const Id f = id_of(1);
  server_row(f, kDir, "f");
  auto o = op(JournalOp::Write, f);
  for (auto [s, want] : {std::pair{JournalState::Pending, true},
                         {JournalState::Uploading, true},
                         {JournalState::Committing, true},
                         {JournalState::Done, false},
                         {JournalState::Branched, false},
                         {JournalState::Failed, false}}) {
    set_state(o.id, s);
    EXPECT_EQ(row(f).syncing, want) << journal::word(s);
  }
}

TEST_F(Meta, WorkspacesAndCursors) {
  const Id second = id_of(0xBBBB);
  VESK_ASSERT_OK(insert_workspace(c, {second, "Second", id_of(0xF001), 4}));
  // Attached in this order (the same millisecond would leave the order open).
  VESK_ASSERT_OK(c.execute("update workspaces set attached_at = 1 where id = ?1", kWs));
  VESK_ASSERT_OK(c.execute("update workspaces set attached_at = 2 where id = ?1", second));
  VESK_ASSERT_OK(set_cursor(c, kWs, 10));
  VESK_ASSERT_OK(set_cursor(c, kWs, 9));  // never backwards
  VESK_ASSERT_OK(insert_workspace(c, {kWs, "Renamed", id_of(0x1), 0}));

  auto all = workspaces(c);
  VESK_ASSERT_OK(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], (WorkspaceInfo{kWs, "Renamed", kRoot, 10}));  // only the name changed
  EXPECT_EQ((*all)[1], (WorkspaceInfo{second, "Second", id_of(0xF001), 4}));

  VESK_ASSERT_OK(reset_cursor(c, kWs, 3));
  auto one = workspace(c, kWs);
  VESK_ASSERT_OK(one);
  EXPECT_EQ((*one)->last_seq, 3);
  auto missing = workspace(c, id_of(0x5));
  VESK_ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(Meta, LocalWrites) {
  const Id f = id_of(1);
  VESK_ASSERT_OK(insert_local(c, f, kWs, kDir, "new.txt", EntryKind::File));
  EntryMeta e = row(f);
  EXPECT_TRUE(e.local_only);
  EXPECT_FALSE(e.version_number);
  EXPECT_FALSE(e.deleted);

  // Inserting an existing id, or into a workspace that is not attached, fails.
  auto again = insert_local(c, f, kWs, kDir, "other", EntryKind::File);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<CoreError::Db>());
  EXPECT_FALSE(insert_local(c, id_of(2), id_of(0x77), kDir, "x", EntryKind::Dir));

  VESK_ASSERT_OK(set_name_parent(c, f, std::nullopt, std::string("renamed.txt")));
  EXPECT_EQ(row(f).parent_id, kDir);
  EXPECT_EQ(row(f).name, "renamed.txt");
  VESK_ASSERT_OK(set_name_parent(c, f, id_of(0xD2), std::nullopt));
  EXPECT_EQ(row(f).parent_id, id_of(0xD2));
  EXPECT_EQ(row(f).name, "renamed.txt");

  VESK_ASSERT_OK(set_local_content(c, f, id_of(3), kSha, 5));
  VESK_ASSERT_OK(set_local_content(c, f, std::nullopt, std::nullopt, std::nullopt));
  e = row(f);
  EXPECT_FALSE(e.local_journal_id || e.local_sha256 || e.local_size);

  // Pinning: unknown id false; a known one keeps updated_at but gets a new change number.
  auto unknown = set_pinned(c, id_of(0x999), true);
  VESK_ASSERT_OK(unknown);
  EXPECT_FALSE(*unknown);
  VESK_ASSERT_OK(c.execute("update entries set updated_at = 42 where id = ?1", f));
  const auto before = row(f).change_no;
  VESK_ASSERT_OK(set_pinned(c, f, true));
  EXPECT_EQ(updated_at(f), 42);
  EXPECT_GT(row(f).change_no, before);
}

// --- aliases and the change feed -------------------------------------------------------------

TEST_F(Meta, AliasesResolveOneStep) {
  const Id local = id_of(1), local2 = id_of(2), server = id_of(0x51), other = id_of(0x52);
  auto same = resolve(c, server);
  VESK_ASSERT_OK(same);
  EXPECT_EQ(*same, server);

  VESK_ASSERT_OK(adopt_server_id(c, local, local));  // equal ids: not even an alias row
  EXPECT_EQ(value("select count(*) from id_aliases where local_id = ?1", local), 0);

  VESK_ASSERT_OK(adopt_server_id(c, local2, server));
  VESK_ASSERT_OK(adopt_server_id(c, local, server));
  auto first = local_alias(c, server);
  VESK_ASSERT_OK(first);
  EXPECT_EQ(*first, local2);  // recorded first
  EXPECT_EQ(resolve(c, local).value_or(Id{}), server);

  VESK_ASSERT_OK(adopt_server_id(c, local, other));  // replaces the alias
  EXPECT_EQ(resolve(c, local).value_or(Id{}), other);
  VESK_ASSERT_OK(adopt_server_id(c, other, id_of(0x53)));
  EXPECT_EQ(resolve(c, local).value_or(Id{}), other);  // not followed further
  auto none = local_alias(c, id_of(0x999));
  VESK_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  // Many at once: the same first-recorded alias, and no row for an id without one.
  const std::vector<Id> asked{server, id_of(0x999), other, server};
  auto many = local_aliases(c, asked);
  VESK_ASSERT_OK(many);
  EXPECT_EQ(*many, (std::unordered_map<Id, Id>{{server, local2}, {other, local}}));
  auto nothing = local_aliases(c, {});
  VESK_ASSERT_OK(nothing);
  EXPECT_TRUE(nothing->empty());
}

TEST_F(Meta, AdoptingReplacesTheServerRowAndMovesChildren) {
  const Id local = id_of(1), server = id_of(0x51), child = id_of(2);
  VESK_ASSERT_OK(insert_local(c, local, kWs, kDir, "mine", EntryKind::Dir));
  VESK_ASSERT_OK(set_local_content(c, local, id_of(9), kSha, 3));
  VESK_ASSERT_OK(insert_local(c, child, kWs, local, "inside", EntryKind::File));
  server_row(server, id_of(0xD9), "theirs", EntryKind::Dir, 1);
  const auto a = anchor();

  VESK_ASSERT_OK(adopt_server_id(c, local, server));
  EXPECT_FALSE(exists(local));
  EntryMeta e = row(server);
  EXPECT_EQ(e.name, "mine");
  EXPECT_EQ(e.parent_id, kDir);
  EXPECT_EQ(e.local_sha256, kSha);
  EXPECT_TRUE(e.local_only);  // cleared only when the landed version is recorded
  EXPECT_EQ(row(child).parent_id, server);
  EXPECT_EQ(value("select count(*) from entries where id = ?1", server), 1);

  auto feed = since(a);
  EXPECT_EQ(feed.removed, std::vector<Id>{server});
  std::vector<Id> changed;
  for (const auto& x : feed.changed) changed.push_back(x.id);
  EXPECT_EQ(changed, (std::vector<Id>{server, child}));

  // Adopting again under another id finds no row under the local id and changes nothing.
  const auto b = anchor();
  VESK_ASSERT_OK(adopt_server_id(c, local, id_of(0x52)));
  EXPECT_EQ(anchor(), b);
  EXPECT_TRUE(exists(server));
}

TEST_F(Meta, ChangeFeedNumbersEveryChange) {
  const Id a = id_of(1), b = id_of(2);
  const auto start = anchor();
  server_row(a, kDir, "a");
  server_row(b, kDir, "b");
  auto feed = since(start);
  ASSERT_EQ(feed.changed.size(), 2u);
  EXPECT_EQ(feed.changed[0].id, a);
  EXPECT_EQ(feed.changed[1].id, b);
  EXPECT_TRUE(since(anchor()).changed.empty());

  // A deletion by the user is a change with `deleted` set, not a removal.
  const auto before_delete = anchor();
  VESK_ASSERT_OK(set_deleted(c, a, true));
  feed = since(before_delete);
  ASSERT_EQ(feed.changed.size(), 1u);
  EXPECT_TRUE(feed.changed[0].deleted);
  EXPECT_TRUE(feed.removed.empty());

  // Changes in another workspace raise the common anchor but not this workspace's feed.
  const Id other_ws = id_of(0xBBBB);
  VESK_ASSERT_OK(insert_workspace(c, {other_ws, "Other", id_of(0xF001), 0}));
  const auto before_other = anchor();
  server_row(id_of(3), id_of(0xF001), "x", EntryKind::File, 1, std::nullopt, other_ws);
  EXPECT_GT(anchor(), before_other);
  EXPECT_TRUE(since(before_other).changed.empty());
  EXPECT_EQ(since(before_other, other_ws).changed.size(), 1u);

  // An update that matches no row hands out no number.
  const auto quiet = anchor();
  VESK_ASSERT_OK(touch(c, id_of(0x999)));
  EXPECT_EQ(anchor(), quiet);

  // From 0: every entry of the workspace in change order.
  feed = since(0);
  ASSERT_EQ(feed.changed.size(), 2u);
  EXPECT_EQ(feed.changed[0].id, b);
  EXPECT_EQ(feed.changed[1].id, a);
}

// --- the service's metadata ------------------------------------------------------------------

TEST_F(Meta, ApplyChangeMergesByVersion) {
  const Id f = id_of(1), d = id_of(2);
  server_row(f, kDir, "f", EntryKind::File, 2, kSha);
  server_row(d, kDir, "d", EntryKind::Dir, 2);

  // Not newer than the stored version: skipped, nothing written.
  const auto a = anchor();
  EXPECT_FALSE(apply(change("write", f, kDir, "f", 2)));
  EXPECT_EQ(anchor(), a);

  // New content of a file: to be stat'ed; the old digest is forgotten.
  EXPECT_TRUE(apply(change("write", f, kDir, "f", 3)));
  EntryMeta e = row(f);
  EXPECT_EQ(e.version_number, 3);
  EXPECT_EQ(e.server_seq, 503);
  EXPECT_EQ(e.version_id, id_of(0x200003));
  EXPECT_FALSE(e.size || e.sha256);
  EXPECT_FALSE(apply(change("write", d, kDir, "d", 3, EntryKind::Dir)));

  // A delete of an unknown entry stores it deleted; of a folder leaves its children be.
  const Id unknown = id_of(3), child = id_of(4);
  EXPECT_FALSE(apply(change("delete", unknown, kDir, "gone", 5)));
  EXPECT_TRUE(row(unknown).deleted);
  server_row(child, d, "child");
  EXPECT_FALSE(apply(change("delete", d, kDir, "d", 4, EntryKind::Dir)));
  EXPECT_TRUE(row(d).deleted);
  EXPECT_FALSE(row(child).deleted);
  EXPECT_FALSE(apply(change("restore", d, kDir, "d", 5, EntryKind::Dir)));
  EXPECT_FALSE(row(d).deleted);
}

TEST_F(Meta, ApplyMoveCarriesTheLocalCopyAndKeepsLocalLocation) {
  const Id f = id_of(1), g = id_of(2);
  server_row(f, kDir, "f", EntryKind::File, 2, kSha);
  VESK_ASSERT_OK(set_hydrated(c, f, 2, kSha));
  server_row(g, kDir, "g", EntryKind::File, 2);  // no digest stored
  VESK_ASSERT_OK(set_hydrated(c, g, 2, kSha));

  EXPECT_FALSE(apply(change("move", f, id_of(0xD2), "f2", 3)));
  EXPECT_FALSE(apply(change("move", g, id_of(0xD2), "g2", 3)));
  EXPECT_EQ(row(f).hydrated_version, 3);
  EXPECT_EQ(row(f).sha256, kSha);  // a move keeps the content
  EXPECT_EQ(row(f).parent_id, id_of(0xD2));
  EXPECT_EQ(row(g).hydrated_version, 2);

  // With a local rename pending, the server's version lands but the local name stays.
  op(JournalOp::Move, f, id_of(0xD2), std::string("f2"));
  VESK_ASSERT_OK(set_name_parent(c, f, std::nullopt, std::string("mine")));
  EXPECT_FALSE(apply(change("move", f, id_of(0xD3), "theirs", 4)));
  EntryMeta e = row(f);
  EXPECT_EQ(e.name, "mine");
  EXPECT_EQ(e.parent_id, id_of(0xD2));
  EXPECT_EQ(e.version_number, 4);
  EXPECT_EQ(e.server_seq, 504);
}

TEST_F(Meta, OwnCreateInFlightIsNotStoredTwice) {
  const Id parent_local = id_of(0xD5), parent_server = id_of(0xD6);
  op(JournalOp::CreateFile, id_of(1), kDir, std::string("new.txt"));
  EXPECT_TRUE(apply(change("create", id_of(0x51), kDir, "new.txt", 1)));
  EXPECT_FALSE(exists(id_of(0x51)));

  // The create names its folder by a local id that is now aliased to the server's.
  op(JournalOp::CreateFolder, id_of(2), parent_local, std::string("sub"));
  VESK_ASSERT_OK(adopt_server_id(c, parent_local, parent_server));
  EXPECT_FALSE(apply(change("create", id_of(0x52), parent_server, "sub", 1, EntryKind::Dir)));
  EXPECT_FALSE(exists(id_of(0x52)));
  VESK_ASSERT_OK(upsert_server(c, entry(id_of(0x52), parent_server, "sub", EntryKind::Dir)));
  EXPECT_FALSE(exists(id_of(0x52)));

  // Another name, or no parent at all, is no creation in flight.
  EXPECT_TRUE(apply(change("create", id_of(0x53), kDir, "other.txt", 1)));
  EXPECT_TRUE(exists(id_of(0x53)));
  auto no_parent = is_own_create_in_flight(c, std::nullopt, "new.txt");
  VESK_ASSERT_OK(no_parent);
  EXPECT_FALSE(*no_parent);
}

TEST_F(Meta, UpsertServerMergesByVersion) {
  const Id f = id_of(1);
  server_row(f, kDir, "f", EntryKind::File, 2, kSha);
  const auto a = anchor();
  server_row(f, kDir, "f", EntryKind::File, 2, kSha);  // equal: written again
  EXPECT_GT(anchor(), a);
  server_row(f, kDir, "older", EntryKind::File, 1, kSha);             // lower: skipped
  server_row(f, kDir, "unversioned", EntryKind::File, std::nullopt);  // none: skipped
  EXPECT_EQ(row(f).name, "f");

  // Without a stored number, an entry without a version clears the version columns.
  const Id g = id_of(2);
  server_row(g, kDir, "g", EntryKind::File, std::nullopt);
  VESK_ASSERT_OK(c.execute(
      "update entries set version_id = ?2, size = 1, sha256 = 'x' where id = ?1", g, id_of(7)));
  server_row(g, kDir, "g", EntryKind::File, std::nullopt);
  EntryMeta e = row(g);
  EXPECT_FALSE(e.version_number || e.version_id || e.size || e.sha256);

  // A new version with the digest of the local copy carries the copy forward.
  VESK_ASSERT_OK(set_hydrated(c, f, 2, kOtherSha));
  server_row(f, kDir, "f", EntryKind::File, 3, kOtherSha);
  EXPECT_EQ(row(f).hydrated_version, 3);
  server_row(f, kDir, "f", EntryKind::File, 4, kSha);
  EXPECT_EQ(row(f).hydrated_version, 3);
  EXPECT_EQ(row(f).sha256, kSha);

  // Deleted on the service: marked, unless a local change is active.
  auto gone = entry(f, kDir, "f", EntryKind::File, 5, kSha);
  gone.deleted_at = types::Timestamp{};
  auto pending = op(JournalOp::Write, f);
  VESK_ASSERT_OK(upsert_server(c, gone));
  EXPECT_FALSE(row(f).deleted);
  EXPECT_EQ(row(f).version_number, 5);
  set_state(pending.id, JournalState::Done);
  VESK_ASSERT_OK(upsert_server(c, gone));
  EXPECT_TRUE(row(f).deleted);
}

TEST_F(Meta, MarkMissingChildrenSparesLocalWork) {
  const Id listed = id_of(1), local = id_of(2), busy = id_of(3), session = id_of(4),
           missing = id_of(5), elsewhere = id_of(6);
  server_row(listed, kDir, "listed");
  VESK_ASSERT_OK(insert_local(c, local, kWs, kDir, "local", EntryKind::File));
  server_row(busy, kDir, "busy");
  op(JournalOp::Write, busy);
  server_row(session, kDir, "session");
  VESK_ASSERT_OK(set_session_change(c, session, id_of(0x99)));
  server_row(missing, kDir, "missing");
  server_row(elsewhere, id_of(0xD2), "elsewhere");

  std::vector<Id> ids{listed, id_of(0x777)};
  VESK_ASSERT_OK(mark_missing_children(c, kDir, ids));
  for (const Id& kept : {listed, local, busy, session, elsewhere}) EXPECT_FALSE(row(kept).deleted);
  EXPECT_TRUE(row(missing).deleted);

  VESK_ASSERT_OK(mark_missing_children(c, kDir, {}));
  EXPECT_TRUE(row(listed).deleted);
  EXPECT_FALSE(row(local).deleted);
  EXPECT_FALSE(row(busy).deleted);
}

// The children are marked, and so numbered in the change feed, in the listing order of
// `children` (lower-case name, then name), whatever order the table holds them in.
TEST_F(Meta, MarkMissingChildrenNumbersInNameOrder) {
  const std::vector<std::string> names = {"zeta", "Alpha", "beta", "alpha", "Gamma", "Beta"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    server_row(id_of(0x50 - i), kDir, names[i]);
  }
  auto listed = children(c, kDir);
  VESK_ASSERT_OK(listed);
  std::vector<std::string> in_order;
  for (const auto& e : *listed) in_order.push_back(e.name);
  EXPECT_EQ(in_order,
            (std::vector<std::string>{"Alpha", "alpha", "Beta", "beta", "Gamma", "zeta"}));

  VESK_ASSERT_OK(mark_missing_children(c, kDir, {}));
  auto marked = c.query_all(
      "select name from entries where parent_id = ?1 and deleted = 1 order by change_no",
      [](const state::Row& r) { return r.get<std::string>(0); }, kDir);
  VESK_ASSERT_OK(marked);
  EXPECT_EQ(*marked, in_order);
}

TEST_F(Meta, MarkMissingChildrenOfALargeFolder) {
  // Far more ids than a statement may bind one by one.
  constexpr int kChildren = 50'000;
  // Children id_of(0x1000000 + i); every tenth is missing from the listing.
  VESK_ASSERT_OK(c.execute(
      "with recursive n(i) as (select 0 union all select i + 1 from n where i + 1 < ?3) "
      "insert into entries (id, workspace_id, parent_id, name, kind, version_number, updated_at) "
      "select printf('0190a000-0000-7000-8000-%012x', 16777216 + i), ?1, ?2, 'f' || i, 'file', "
      "1, 0 from n",
      kWs, kDir, kChildren));
  std::vector<Id> listed;
  for (int i = 0; i < kChildren; ++i) {
    if (i % 10 != 0) listed.push_back(id_of(0x1000000 + static_cast<std::uint64_t>(i)));
  }

  VESK_ASSERT_OK(mark_missing_children(c, kDir, listed));
  auto deleted = c.query_value<std::int64_t>(
      "select count(*) from entries where parent_id = ?1 and deleted = 1", kDir);
  VESK_ASSERT_OK(deleted);
  EXPECT_EQ(*deleted, kChildren / 10);
  EXPECT_TRUE(row(id_of(0x1000000)).deleted);
  EXPECT_FALSE(row(id_of(0x1000001)).deleted);
}

// A listing stored from its staged pages and its last page, however it is split between
// them: this side's creates in flight (under the folder's id or a local id aliased to it) are
// not stored twice, every listed child is kept, a child no longer listed is marked deleted.
TEST_F(Meta, ApplyListedStoresStagedPagesAndTheLastAlike) {
  const std::vector<std::string> order = {"mine.txt", "a", "kept", "sub", "b"};
  for (std::size_t staged_count : {0, 2, 4, 5}) {
    SCOPED_TRACE(staged_count);
    const auto n = static_cast<std::uint64_t>(staged_count);
    const Id folder = id_of(0xF000 + n), local_folder = id_of(0xF100 + n);
    op(JournalOp::CreateFile, id_of(0xF200 + n), folder, std::string("mine.txt"));
    op(JournalOp::CreateFolder, id_of(0xF300 + n), local_folder, std::string("sub"));
    VESK_ASSERT_OK(adopt_server_id(c, local_folder, folder));
    op(JournalOp::CreateFile, id_of(0xF700 + n), id_of(0xF800 + n), std::string("a"));  // elsewhere
    const Id kept = id_of(0xF400 + n), vanished = id_of(0xF500 + n);
    server_row(kept, folder, "kept");
    server_row(vanished, folder, "vanished");

    std::vector<types::Entry> listing;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const Id id = order[i] == "kept" ? kept : id_of(0xF600 + n * 16 + i);
      listing.push_back(entry(id, folder, order[i], EntryKind::File, 1));
    }
    const std::int64_t number = 70 + static_cast<std::int64_t>(n);
    const auto split = listing.begin() + static_cast<std::ptrdiff_t>(staged_count);
    std::optional<std::int64_t> staged;
    if (staged_count > 0) {
      VESK_ASSERT_OK(stage_listed(c, number, std::span(listing.begin(), split)));
      staged = number;
    }
    VESK_ASSERT_OK(apply_listed(c, staged, folder, std::span(split, listing.end())));
    VESK_ASSERT_OK(drop_listing(c, number));

    auto kids = children(c, folder);
    VESK_ASSERT_OK(kids);
    EXPECT_EQ(names(*kids), (std::vector<std::string>{"a", "b", "kept"}));
    EXPECT_FALSE(exists(listing[0].id));  // mine.txt
    EXPECT_FALSE(exists(listing[3].id));  // sub
    EXPECT_TRUE(row(vanished).deleted);
  }
}

TEST_F(Meta, SetServerVersionNeverGoesBack) {
  const Id f = id_of(1);
  VESK_ASSERT_OK(insert_local(c, f, kWs, kDir, "f", EntryKind::File));
  VESK_ASSERT_OK(set_server_version(c, f, 3, id_of(0x33), Content{5, kSha}));
  EntryMeta e = row(f);
  EXPECT_FALSE(e.local_only);
  EXPECT_EQ(e.version_number, 3);
  EXPECT_EQ(e.size, 5);

  VESK_ASSERT_OK(set_server_version(c, f, 2, id_of(0x22), Content{6, kOtherSha}));
  EXPECT_EQ(row(f), e);

  VESK_ASSERT_OK(c.execute("update entries set local_only = 1 where id = ?1", f));
  VESK_ASSERT_OK(set_server_version(c, f, 3, std::nullopt, std::nullopt));  // keeps id, content
  e = row(f);
  EXPECT_FALSE(e.local_only);
  EXPECT_EQ(e.version_id, id_of(0x33));
  EXPECT_EQ(e.sha256, kSha);
  VESK_ASSERT_OK(set_server_version(c, f, 3, id_of(0x34), Content{7, kOtherSha}));
  e = row(f);
  EXPECT_EQ(e.version_id, id_of(0x34));
  EXPECT_EQ(e.size, 7);
  EXPECT_EQ(e.sha256, kOtherSha);
}

TEST_F(Meta, KnownFoldersAndDeletedMainFile) {
  const Id d = id_of(1), gone = id_of(2), local = id_of(3);
  server_row(d, kRoot, "d", EntryKind::Dir);
  server_row(gone, kRoot, "gone", EntryKind::Dir);
  VESK_ASSERT_OK(set_deleted(c, gone, true));
  VESK_ASSERT_OK(insert_local(c, local, kWs, kRoot, "local", EntryKind::Dir));
  server_row(id_of(4), kRoot, "file");
  auto folders = known_folders(c, kWs);
  VESK_ASSERT_OK(folders);
  EXPECT_EQ(*folders, std::vector<Id>{d});

  // Of two deleted files of the name whose deletes are pending, the one updated last; a
  // file whose delete landed does not count.
  const Id older = id_of(5), newer = id_of(6), landed = id_of(7);
  for (auto [id, at] : {std::pair{older, 100}, {newer, 200}, {landed, 300}}) {
    server_row(id, kDir, "doc.txt");
    auto o = op(JournalOp::Delete, id);
    VESK_ASSERT_OK(set_deleted(c, id, true));
    VESK_ASSERT_OK(c.execute("update entries set updated_at = ?2 where id = ?1", id, at));
    if (id == landed) set_state(o.id, JournalState::Done);
  }
  auto found = deleted_main_file(c, kDir, "doc.txt");
  VESK_ASSERT_OK(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, newer);
  auto none = deleted_main_file(c, kDir, "other.txt");
  VESK_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace vesk::core::meta
