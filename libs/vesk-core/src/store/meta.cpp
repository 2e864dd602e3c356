/*
 * Keeps the local SQLite rows of entries and workspaces, where one row holds both what the service
 * last reported and what was changed here. Service data arrives as single changes, whole entries
 * or listings staged page by page and applied at the end. Those paths skip older version numbers,
 * leave name, parent and deletion alone while has_active_op holds, and don't insert an entry that
 * matches a create still active in the journal. Once a local entry has a server id,
 * adopt_server_id renames its row and keeps an alias. Readers get entries by id, by folder, or as
 * a feed of changes after a number.
 */
#include "vesk/core/meta.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "vesk/types/json.hpp"

namespace vesk::core::meta {
namespace {

// A macro rather than a constant, so that it joins neighbouring string literals into one statement
// text at compile time.
#define VESK_ACTIVE "('pending', 'uploading', 'committing')"
// The journal's active creates under the parent ?1, named by its own id or by the server id of
// a local one. The alias test looks each candidate's parent up by its key rather than listing
// the aliases of the server id (id_aliases has no index on server_id).
#define VESK_CREATES_UNDER_1                                                             \
  "from journal where op in ('create_file', 'create_folder') and state in " VESK_ACTIVE \
  " and (parent_id = ?1 or exists (select 1 from id_aliases "                            \
  "where id_aliases.local_id = journal.parent_id and id_aliases.server_id = ?1))"

// The order is a contract with from_row, which reads by position: id is 0, session_change_id 19
// and the computed syncing 20. The names are not qualified, so a table joined to entries must not
// have a column of the same name.
constexpr std::string_view kColumns =
    "id, workspace_id, parent_id, name, kind, version_number, version_id, size, sha256, "
    "server_seq, deleted, local_only, hydrated_version, hydrated_sha256, local_journal_id, "
    "local_sha256, local_size, pinned, change_no, session_change_id, "
    "exists (select 1 from journal where journal.entry_id = entries.id and journal.state "
    "in " VESK_ACTIVE ") as syncing";

// `rest` follows directly after "from entries", so it may begin with a join as well as with a
// where clause.
std::string select_entries(std::string_view rest) {
  return std::string("select ").append(kColumns).append(" from entries ").append(rest);
}

const std::string kGet = select_entries("where id = ?1");
// Names that differ only in case tie on lower(name), and the second key settles their order.
// mark_missing and note_children sort the same way, so a change here belongs there too.
const std::string kChildren =
    select_entries("where parent_id = ?1 and deleted = 0 order by lower(name), name");
const std::string kAllLive =
    select_entries("where workspace_id = ?1 and deleted = 0 order by change_no");
// Deleted rows are found as well, unlike in the two selects above.
const std::string kBySessionChange = select_entries("where session_change_id = ?1");
// At most ?3 of them (all for -1).
const std::string kChangedEntries =
    select_entries("where workspace_id = ?1 and change_no > ?2 order by change_no limit ?3");
// Takes the same three parameters as kChangedEntries and sorts by the same counter, which lets
// feed_after merge the two results in one pass.
constexpr std::string_view kRemovals =
    "select change_no, entry_id from entry_removals where workspace_id = ?1 and change_no > ?2 "
    "order by change_no limit ?3";
// Finds a file the service knows (local_only = 0) that is deleted here by a change still under
// way: either a session change is set on it or an active delete waits in the journal. Once neither
// holds, the row no longer matches. If several files of that name qualify, the one updated last is
// taken.
const std::string kDeletedMainFile = select_entries(
    "where parent_id = ?1 and name = ?2 and deleted = 1 and local_only = 0 and kind = 'file' "
    "and (session_change_id is not null or exists (select 1 from journal where "
    "journal.entry_id = entries.id and journal.op = 'delete' and journal.state in " VESK_ACTIVE
    ")) order by updated_at desc limit 1");

constexpr std::string_view kWorkspaceColumns =
    "select id, name, root_entry_id, last_seq from workspaces";

// Moves the hydrated version forward when the local copy is known to equal the new
// version's content: ?2 the new number, ?3 the stored number, ?4 the digest the copy must
// have.
constexpr std::string_view kHydratedForward =
    "update entries set hydrated_version = ?2 "
    "where id = ?1 and hydrated_version = ?3 and hydrated_sha256 = ?4";

std::string_view kind_word(types::EntryKind k) { return types::json::to_word(k); }

// The number is needed only to merge removals with changed entries in feed_after; the id alone
// goes out to the caller.
struct Removal {
  std::int64_t change_no = 0;
  Id id;
};

Result<Removal> removal_row(const state::Row& row) {
  Removal r;
  state::RowReader in(row);
  in.read(0, r.change_no).read(1, r.id);
  if (auto ok = std::move(in).result(); !ok) return std::unexpected(std::move(ok.error()));
  return r;
}

// Positions follow kWorkspaceColumns. A failed read is kept by the reader and reported once, after
// the chain.
Result<WorkspaceInfo> workspace_row(const state::Row& row) {
  WorkspaceInfo w;
  state::RowReader in(row);
  in.read(0, w.id).read(1, w.name).read(2, w.root_entry_id).read(3, w.last_seq);
  if (auto r = std::move(in).result(); !r) return std::unexpected(std::move(r.error()));
  return w;
}

}  // namespace

const std::string_view kEntryColumns = kColumns;

// Needs a row selected with exactly kEntryColumns, in that order, since the fields are found by
// index.
Result<EntryMeta> from_row(const state::Row& row) {
  EntryMeta e;
  std::string kind;
  state::RowReader in(row);
  // Read in this order so that the first broken column is the one reported.
  in.read(4, kind)
      .read(0, e.id)
      .read(1, e.workspace_id)
      .read(2, e.parent_id)
      .read(3, e.name)
      .read(5, e.version_number)
      .read(6, e.version_id)
      .read(7, e.size)
      .read(8, e.sha256)
      .read(9, e.server_seq)
      .read(10, e.deleted)
      .read(11, e.local_only)
      .read(12, e.hydrated_version)
      .read(13, e.hydrated_sha256)
      .read(14, e.local_journal_id)
      .read(15, e.local_sha256)
      .read(16, e.local_size)
      .read(17, e.pinned)
      .read(18, e.change_no)
      .read(20, e.syncing)
      .read(19, e.session_change_id);
  if (auto r = std::move(in).result(); !r) return std::unexpected(std::move(r.error()));
  // Only the word "dir" gives a folder; another word reads as a file and raises no error.
  e.kind = kind == "dir" ? types::EntryKind::Dir : types::EntryKind::File;
  return e;
}

// --- entries and workspaces ----------------------------------------------------------------

Result<std::optional<EntryMeta>> get(Connection& c, const Id& id) {
  // Looks up the id as given: deleted rows are returned too, and an id that has an alias is not
  // translated, which is what resolve does.
  return c.query_optional(kGet, from_row, id);
}

Result<std::vector<EntryMeta>> children(Connection& c, const Id& folder_id) {
  return c.query_all(kChildren, from_row, folder_id);
}

Result<std::vector<EntryMeta>> all_live(Connection& c, const Id& workspace_id) {
  return c.query_all(kAllLive, from_row, workspace_id);
}

Result<std::optional<EntryMeta>> by_session_change(Connection& c, const Id& session_change_id) {
  return c.query_optional(kBySessionChange, from_row, session_change_id);
}

Result<std::vector<WorkspaceInfo>> workspaces(Connection& c) {
  static const std::string sql = std::string(kWorkspaceColumns) + " order by attached_at";
  return c.query_all(sql, workspace_row);
}

Result<std::optional<WorkspaceInfo>> workspace(Connection& c, const Id& id) {
  static const std::string sql = std::string(kWorkspaceColumns) + " where id = ?1";
  return c.query_optional(sql, workspace_row, id);
}

Result<void> insert_workspace(Connection& c, const WorkspaceInfo& ws) {
  return c.run(
      "insert into workspaces (id, name, root_entry_id, last_seq, attached_at) "
      "values (?1, ?2, ?3, ?4, ?5) "
      "on conflict (id) do update set name = excluded.name",
      ws.id, ws.name, ws.root_entry_id, ws.last_seq, state::now_ms());
}

// The row starts with no version number and with local_only set. Without a number the version
// checks in apply_change and upsert_with never hold service data back, and local_only keeps
// mark_missing from deleting an entry the service has not heard of.
Result<void> insert_local(Connection& c, const Id& id, const Id& workspace_id, const Id& parent_id,
                          std::string_view name, types::EntryKind kind) {
  return c.run(
      "insert into entries (id, workspace_id, parent_id, name, kind, local_only, "
      "updated_at) values (?1, ?2, ?3, ?4, ?5, 1, ?6)",
      id, workspace_id, parent_id, name, kind_word(kind), state::now_ms());
}

// An absent argument leaves its column alone through coalesce, so a rename passes only the name
// and a move within the same name only the parent. It follows that this function can't set the
// parent to null.
Result<void> set_name_parent(Connection& c, const Id& id, const std::optional<Id>& parent_id,
                             const std::optional<std::string>& name) {
  return c.run(
      "update entries set parent_id = coalesce(?2, parent_id), name = coalesce(?3, name), "
      "updated_at = ?4 where id = ?1",
      id, parent_id, name, state::now_ms());
}

// The row stays in the table with a flag, so it still shows up in the change feed; children and
// all_live leave it out.
Result<void> set_deleted(Connection& c, const Id& id, bool deleted) {
  return c.run("update entries set deleted = ?2, updated_at = ?3 where id = ?1", id, deleted,
               state::now_ms());
}

// False means that no entry has this id. Setting the value it already has still gives true,
// because SQLite counts the rows matched, not the values changed.
Result<bool> set_pinned(Connection& c, const Id& id, bool pinned) {
  auto n = c.execute("update entries set pinned = ?2 where id = ?1", id, pinned);
  if (!n) return std::unexpected(std::move(n.error()));
  return *n == 1;
}

// Version and digest are written together because kHydratedForward tests both before it moves the
// copy to a newer version.
Result<void> set_hydrated(Connection& c, const Id& id, std::int64_t version,
                          std::string_view sha256) {
  return c.run(
      "update entries set hydrated_version = ?2, hydrated_sha256 = ?3, updated_at = ?4 "
      "where id = ?1",
      id, version, sha256, state::now_ms());
}

// All three columns are replaced at once, and an absent argument writes null, so passing none of
// them clears the local content.
Result<void> set_local_content(Connection& c, const Id& id, const std::optional<Id>& journal_id,
                               const std::optional<std::string>& sha256,
                               std::optional<std::int64_t> size) {
  return c.run(
      "update entries set local_journal_id = ?2, local_sha256 = ?3, local_size = ?4, "
      "updated_at = ?5 where id = ?1",
      id, journal_id, sha256, size, state::now_ms());
}

Result<void> touch(Connection& c, const Id& id) {
  return c.run("update entries set updated_at = ?2 where id = ?1", id, state::now_ms());
}

// While this column is set, has_active_op is true for the entry, so service data no longer changes
// its name, parent or deletion, and mark_missing passes it by.
Result<void> set_session_change(Connection& c, const Id& id, const Id& session_change_id) {
  return c.run("update entries set session_change_id = ?2, updated_at = ?3 where id = ?1", id,
               session_change_id, state::now_ms());
}

// The cursor only moves forward: with 120 stored, a call with 100 matches no row and changes
// nothing.
Result<void> set_cursor(Connection& c, const Id& workspace_id, std::int64_t seq) {
  return c.run("update workspaces set last_seq = ?2 where id = ?1 and last_seq <= ?2", workspace_id,
               seq);
}

// Has no such guard, so it is the way to move a cursor back.
Result<void> reset_cursor(Connection& c, const Id& workspace_id, std::int64_t seq) {
  return c.run("update workspaces set last_seq = ?2 where id = ?1", workspace_id, seq);
}

// --- identifier aliases and the local change feed ------------------------------------------

Result<Id> resolve(Connection& c, const Id& id) {
  // Follows one alias only: the server id found is not looked up again.
  auto server = c.query_optional(
      "select server_id from id_aliases where local_id = ?1",
      [](const state::Row& r) { return r.get<Id>(0); }, id);
  if (!server) return std::unexpected(std::move(server.error()));
  // An id without an alias comes back unchanged, so a caller may pass a local or a server id
  // without knowing which it has.
  return server->value_or(id);
}

namespace {
// Ids as one JSON array of texts, for a statement that reads them with json_each.
std::string json_ids(std::span<const Id> ids) {
  std::string out;
  // Each id takes 36 characters, two quotes and a comma, which makes 39, and the brackets add 2.
  // Two ids reserve 80 bytes and use 79, as the first has no comma. No ids give "[]", which
  // json_each reads as no rows.
  out.reserve(ids.size() * 39 + 2);
  out += '[';
  char buf[36];
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    ids[i].write_to(buf);
    out += '"';
    // The buffer has no terminating zero, so its length is passed. The text of an id needs no JSON
    // escaping.
    out.append(buf, sizeof buf);
    out += '"';
  }
  out += ']';
  return out;
}
}  // namespace

// Several local ids may share one server id; the lowest rowid picks the one recorded first, the
// same choice local_aliases makes.
Result<std::optional<Id>> local_alias(Connection& c, const Id& server_id) {
  return c.query_optional(
      "select local_id from id_aliases where server_id = ?1 order by rowid limit 1",
      [](const state::Row& r) { return r.get<Id>(0); }, server_id);
}

// Asks for all ids in one query. A server id without an alias is simply absent from the map, and
// emplace ignores a later row for a key already there.
Result<std::unordered_map<Id, Id>> local_aliases(Connection& c, std::span<const Id> server_ids) {
  struct Alias {
    Id server_id, local_id;
  };
  auto rows = c.query_all(
      "select server_id, local_id from id_aliases "
      "where server_id in (select value from json_each(?1)) order by rowid",
      [](const state::Row& r) -> Result<Alias> {
        auto server = r.get<Id>(0);
        if (!server) return std::unexpected(std::move(server.error()));
        auto local = r.get<Id>(1);
        if (!local) return std::unexpected(std::move(local.error()));
        return Alias{*server, *local};
      },
      json_ids(server_ids));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::unordered_map<Id, Id> out;
  for (const auto& a : *rows) out.emplace(a.server_id, a.local_id);  // the first recorded
  return out;
}

// The order matters: the alias is recorded, a row already stored under the server id is removed,
// and only then does the local row take that id, since ids are unique. A failed step skips the
// rest, and no transaction is opened here, so undoing the earlier steps is up to the caller.
// Journal rows are not touched; journal::rewrite_id does that for them.
Result<void> adopt_server_id(Connection& c, const Id& local_id, const Id& server_id) {
  // With equal ids the delete below would find the row itself as its own local counterpart and
  // remove it.
  if (local_id == server_id) return {};
  auto r = c.run(
      "insert into id_aliases (local_id, server_id) values (?1, ?2) "
      "on conflict (local_id) do update set server_id = excluded.server_id",
      local_id, server_id);
  // A row stored from the service's metadata gives way to the local row, which keeps the
  // local name, parent and content.
  if (r) {
    // The exists test matters when the call is repeated. The local row then already bears the
    // server id, nothing is left under local_id, and without the test the only row would be
    // deleted.
    r = c.run("delete from entries where id = ?1 and exists (select 1 from entries where id = ?2)",
              server_id, local_id);
  }
  if (r) r = c.run("update entries set id = ?2 where id = ?1", local_id, server_id);
  // Children refer to their parent by id, so they must follow the rename or they would drop out of
  // the folder.
  if (r) r = c.run("update entries set parent_id = ?2 where parent_id = ?1", local_id, server_id);
  return r;
}

// The counter has one row and takes no workspace, so an anchor read here is not tied to one.
Result<std::int64_t> feed_anchor(Connection& c) {
  return c.query_value<std::int64_t>("select value from feed_counter where id = 1");
}

namespace {

// The changes after `anchor`, changed and removed entries merged by change number; with a
// limit, the first `limit` of them.
Result<FeedChanges> feed_after(Connection& c, const Id& workspace_id, std::int64_t anchor,
                               std::optional<std::int64_t> limit) {
  // One more of each than the limit tells whether it leaves any out; -1 reads them all.
  const std::int64_t rows = limit ? *limit + 1 : -1;
  // Deleted entries are among the changed ones, with their flag set. The removals are kept in a
  // table of their own, as ids.
  auto changed = c.query_all(kChangedEntries, from_row, workspace_id, anchor, rows);
  if (!changed) return std::unexpected(std::move(changed.error()));
  auto removed = c.query_all(kRemovals, removal_row, workspace_id, anchor, rows);
  if (!removed) return std::unexpected(std::move(removed.error()));
  // The first of both by change number: i changed and j removed ones.
  std::size_t i = 0, j = 0;
  std::int64_t last = anchor;
  // With limit 2, changed 5, 9 and 12 and removed 7, the loop takes 5 and then 7 and stops. One
  // entry and one removal go out and cut is 7, so the next call with anchor 7 begins at 9.
  while ((!limit || static_cast<std::int64_t>(i + j) < *limit) &&
         (i < changed->size() || j < removed->size())) {
    if (j == removed->size() ||
        (i < changed->size() && (*changed)[i].change_no < (*removed)[j].change_no)) {
      last = (*changed)[i++].change_no;
    } else {
      last = (*removed)[j++].change_no;
    }
  }
  FeedChanges out;
  // Set only when something was left out. The value is the number of the last change taken, so it
  // serves as the next anchor with neither a gap nor a repeat.
  if (i < changed->size() || j < removed->size()) out.cut = last;
  changed->resize(i);
  out.changed = std::move(*changed);
  out.removed.reserve(j);
  for (std::size_t k = 0; k < j; ++k) out.removed.push_back((*removed)[k].id);
  return out;
}

}  // namespace

// Without a limit the merge runs to the end of both lists, so cut stays unset.
Result<FeedChanges> changed_since(Connection& c, const Id& workspace_id, std::int64_t anchor) {
  return feed_after(c, workspace_id, anchor, std::nullopt);
}

Result<FeedChanges> changed_since(Connection& c, const Id& workspace_id, std::int64_t anchor,
                                  std::int64_t limit) {
  // A limit of 0 would take nothing and give back the anchor itself as cut, and a caller paging by
  // it would never advance.
  return feed_after(c, workspace_id, anchor, std::max<std::int64_t>(limit, 1));
}

// --- the service's metadata ------------------------------------------------------------------

namespace {

// Either field can be null: the number for an entry made here, the digest also after apply_change
// has stored new content without knowing it.
struct Stored {
  std::optional<std::int64_t> version_number;
  std::optional<std::string> sha256;
};

// The outer optional tells whether the row exists, the inner one whether it has a version number;
// the callers treat the two cases differently.
Result<std::optional<Stored>> stored_version(Connection& c, const Id& id) {
  return c.query_optional(
      "select version_number, sha256 from entries where id = ?1",
      [](const state::Row& r) -> Result<Stored> {
        auto n = r.get<std::optional<std::int64_t>>(0);
        if (!n) return std::unexpected(std::move(n.error()));
        auto sha = r.get<std::optional<std::string>>(1);
        if (!sha) return std::unexpected(std::move(sha.error()));
        return Stored{*n, std::move(*sha)};
      },
      id);
}

}  // namespace

// Returns true when the change gives a file new content, for which no size or digest is stored
// here; upsert_server can fill them in later from the full entry. False also covers a change that
// was skipped as already known.
Result<bool> apply_change(Connection& c, const Id& workspace_id, const types::Change& change) {
  auto stored = stored_version(c, change.entry_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // An equal number is skipped too: with 7 stored, change 7 does nothing and change 8 goes on. A
  // row without a number takes whatever comes.
  if (*stored && (*stored)->version_number && *(*stored)->version_number >= change.version_number) {
    return false;
  }
  const auto now = state::now_ms();
  const bool deleted = change.op == "delete";
  const bool content_changed =
      change.op == "create" || change.op == "write" || change.op == "restore";
  // Folders are created and restored as well, but they have no content to ask about.
  const bool stat = content_changed && change.kind == types::EntryKind::File;

  if (!*stored) {
    auto own = is_own_create_in_flight(c, change.parent_id, change.name);
    if (!own) return std::unexpected(std::move(own.error()));
    // The entry is most likely this side's own create reported back while its journal operation is
    // still active. Inserting it would put a second row of the same name beside the local one.
    if (*own) return stat;
    auto r = c.run(
        "insert into entries (id, workspace_id, parent_id, name, kind, version_number, "
        "version_id, server_seq, deleted, updated_at) "
        "values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        change.entry_id, workspace_id, change.parent_id, change.name, kind_word(change.kind),
        change.version_number, change.version_id, change.seq, deleted, now);
    if (!r) return std::unexpected(std::move(r.error()));
    return stat;
  }

  const Stored& row = **stored;
  // Example: version 4 is stored with its digest and the local copy is version 4 with the same
  // digest. A move arrives as version 5, and the copy counts as version 5 without a new download.
  // A copy still at version 3 stays at 3.
  if (change.op == "move" && row.version_number && row.sha256) {
    // A move keeps the content: a copy of the stored version is a copy of the new one.
    auto r = c.run(kHydratedForward, change.entry_id, change.version_number, *row.version_number,
                   *row.sha256);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  // While a local operation is under way, the name, parent and deletion seen here are the user's
  // and stay. The version columns still advance, so the same change is not applied twice.
  auto keep = has_active_op(c, change.entry_id);
  if (!keep) return std::unexpected(std::move(keep.error()));
  auto r = c.run(
      "update entries set "
      "parent_id = case when ?2 then parent_id else ?3 end, "
      "name = case when ?2 then name else ?4 end, "
      "deleted = case when ?2 then deleted else ?5 end, "
      "local_only = case when ?2 then local_only else 0 end, "
      "kind = ?6, version_number = ?7, version_id = ?8, server_seq = ?9, "
      "size = case when ?10 then null else size end, "
      "sha256 = case when ?10 then null else sha256 end, "
      "updated_at = ?11 where id = ?1",
      change.entry_id, *keep, change.parent_id, change.name, deleted, kind_word(change.kind),
      change.version_number, change.version_id, change.seq, content_changed, now);
  if (!r) return std::unexpected(std::move(r.error()));
  return stat;
}

namespace {

// The names of the active creates under each parent asked about: is_own_create_in_flight for
// the many entries that one transaction stores, one query per parent. Valid while the journal
// does not move, which it does not inside the transaction.
class OwnCreates {
 public:
  Result<bool> has(Connection& c, const std::optional<Id>& parent_id, std::string_view name) {
    // An entry without a parent can't match a create under a parent; is_own_create_in_flight
    // answers the same.
    if (!parent_id) return false;
    auto found = names_.find(*parent_id);
    if (found == names_.end()) {
      // Names that are null are left out because they can't be read as a string. The single query
      // in is_own_create_in_flight needs no such test, as null never equals the name asked for.
      auto names = c.query_all(
          "select name " VESK_CREATES_UNDER_1 " and name is not null",
          [](const state::Row& r) { return r.get<std::string>(0); }, *parent_id);
      if (!names) return std::unexpected(std::move(names.error()));
      // An empty set is kept as well, so a parent without active creates is also asked about only
      // once.
      found = names_.emplace(*parent_id, Names(names->begin(), names->end())).first;
    }
    return found->second.contains(name);
  }

 private:
  using Names = std::set<std::string, std::less<>>;
  // The transparent comparison of Names lets has() search with a string_view without building a
  // string for each entry.
  std::unordered_map<Id, Names> names_;
};

// upsert_server, asking `own` whether an entry not stored yet is one of this side's creates.
Result<void> upsert_with(Connection& c, const types::Entry& entry, auto&& own) {
  auto stored = stored_version(c, entry.id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const auto& v = entry.version;
  // Unlike in apply_change, an equal number goes on, since the entry carries the size and digest
  // which a change leaves null. With 5 stored, an entry at 5 is applied, one at 4 is skipped, and
  // so is one without a version.
  if (*stored && (*stored)->version_number && (!v || v->number < *(*stored)->version_number)) {
    return {};
  }
  const auto now = state::now_ms();
  const bool deleted = entry.deleted_at.has_value();
  // These stay null for an entry without a version, which gets past the check above only if the
  // row is new or has no number itself.
  std::optional<std::int64_t> number, size;
  std::optional<Id> version_id;
  std::optional<std::string> sha256;
  if (v) {
    number = v->number;
    version_id = v->id;
    size = v->size;
    sha256 = v->sha256;
  }

  if (!*stored) {
    auto mine = own(entry.parent_id, entry.name);
    if (!mine) return std::unexpected(std::move(mine.error()));
    if (*mine) return {};
    return c.run(
        "insert into entries (id, workspace_id, parent_id, name, kind, version_number, "
        "version_id, size, sha256, deleted, updated_at) "
        "values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        entry.id, entry.workspace_id, entry.parent_id, entry.name, kind_word(entry.kind), number,
        version_id, size, sha256, deleted, now);
  }

  const Stored& row = **stored;
  // The digest is set only together with the number, so *number is present here. Example: the
  // stored version and the local copy are both 5, and entry 6 has the copy's digest, so the copy
  // becomes version 6; with another digest it stays at 5.
  if (row.version_number && sha256) {
    // A copy of the stored version whose digest is the new version's is a copy of it.
    auto r = c.run(kHydratedForward, entry.id, *number, *row.version_number, *sha256);
    if (!r) return r;
  }
  auto keep = has_active_op(c, entry.id);
  if (!keep) return std::unexpected(std::move(keep.error()));
  // Size and digest are always replaced by the entry's own, and server_seq is left alone, since
  // only apply_change has a value for it.
  return c.run(
      "update entries set "
      "parent_id = case when ?2 then parent_id else ?3 end, "
      "name = case when ?2 then name else ?4 end, "
      "deleted = case when ?2 then deleted else ?5 end, "
      "local_only = case when ?2 then local_only else 0 end, "
      "kind = ?6, version_number = ?7, version_id = ?8, size = ?9, sha256 = ?10, "
      "updated_at = ?11 where id = ?1",
      entry.id, *keep, entry.parent_id, entry.name, deleted, kind_word(entry.kind), number,
      version_id, size, sha256, now);
}

}  // namespace

// Asks the journal anew for each entry that is not stored yet, which suits single calls;
// apply_listed shares one OwnCreates instead.
Result<void> upsert_server(Connection& c, const types::Entry& entry) {
  return upsert_with(c, entry, [&](const std::optional<Id>& parent_id, std::string_view name) {
    return is_own_create_in_flight(c, parent_id, name);
  });
}

namespace {

// Marks deleted the live children of ?1 whose ids the select `listed` (reading ?3 on) does
// not give; the conditions are those of the child-by-child rule: live, not local-only, not
// listed, no local change in flight.
Result<void> mark_missing(Connection& c, std::string_view listed, const Id& folder_id,
                          const auto&... listed_args) {
  // An update visits rows in table order, and the feed trigger numbers them as they are
  // visited; an insert from an ordered select whose every row meets its own id and turns
  // into the update visits them in the order of `children` instead.
  const std::string sql = fmt::format(
      "insert into entries (id, workspace_id, name, kind, updated_at) "
      "select id, workspace_id, name, kind, updated_at from entries "
      "where parent_id = ?1 and deleted = 0 and local_only = 0 "
      "and session_change_id is null "
      "and id not in ({}) "
      "and not exists (select 1 from journal where journal.entry_id = entries.id "
      "and journal.state in " VESK_ACTIVE
      ") "
      "order by lower(name), name "
      "on conflict (id) do update set deleted = 1, updated_at = ?2",
      listed);
  // `listed` shares its numbering with the outer statement, so its arguments must come after the
  // folder and the time. It must not yield a null, as "not in" would then match no row and nothing
  // would be marked.
  return c.run(sql, folder_id, state::now_ms(), listed_args...);
}

// The temporary tables of staged listings: the pages' entries as JSON in staging order, and
// the ids of the children noted afterwards by position.
constexpr std::string_view kListingTables = R"sql(
create temp table if not exists listed_entries (
  listing integer not null,
  entry_id text not null,
  entry text not null
);
create index if not exists temp.listed_entries_listing on listed_entries(listing);
create temp table if not exists noted_children (
  listing integer not null,
  position integer not null,
  entry_id text not null,
  primary key (listing, position)
) without rowid;
)sql";

}  // namespace

// An empty list marks every child that meets the conditions, so it must mean a folder known to be
// empty, not a listing that failed.
Result<void> mark_missing_children(Connection& c, const Id& folder_id, std::span<const Id> listed) {
  // The listed ids travel as one JSON array parameter, so a folder of any size needs no more
  // than three parameters (SQLite limits their number per statement).
  return mark_missing(c, "select value from json_each(?3)", folder_id, json_ids(listed));
}

// The tables are temporary and belong to the connection, so staging, applying and dropping one
// listing must all use the same one. The id is stored beside the JSON so that mark_missing can
// compare ids without parsing entries.
Result<void> stage_listed(Connection& c, std::int64_t listing, std::span<const types::Entry> page) {
  if (auto r = c.execute_batch(kListingTables); !r) return r;
  for (const auto& e : page) {
    auto r = c.run("insert into temp.listed_entries (listing, entry_id, entry) values (?1, ?2, ?3)",
                   listing, e.id, types::json::write(e));
    if (!r) return r;
  }
  return {};
}

// Applies the staged pages in staging order and then the last page, and only at the end marks the
// children that neither contained. It belongs inside one transaction, because the names in
// own_creates are read once per parent and must stay true. The staged rows remain until
// drop_listing.
Result<void> apply_listed(Connection& c, std::optional<std::int64_t> staged, const Id& folder_id,
                          std::span<const types::Entry> last) {
  OwnCreates own_creates;
  auto own = [&](const std::optional<Id>& parent_id, std::string_view name) {
    return own_creates.has(c, parent_id, name);
  };
  if (staged) {
    // Makes the select below valid even if this connection has staged nothing yet.
    if (auto r = c.execute_batch(kListingTables); !r) return r;
    auto rows = c.prepare_bound(
        "select entry from temp.listed_entries where listing = ?1 order by rowid", *staged);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Entries are read and stored one at a time, so a long listing is never held in memory as a
    // whole.
    for (;;) {
      auto more = rows->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto text = rows->row().get<std::string>(0);
      if (!text) return std::unexpected(std::move(text.error()));
      auto entry = types::json::read<types::Entry>(*text);
      if (!entry) {
        // Stops before anything is marked missing, but entries already stored in this loop stay
        // unless the caller rolls back.
        return std::unexpected(CoreError::Integrity{
            fmt::format("a staged entry does not read: {}", entry.error().to_string())});
      }
      if (auto r = upsert_with(c, *entry, own); !r) return r;
    }
  }
  std::vector<Id> last_ids;
  last_ids.reserve(last.size());
  for (const auto& e : last) {
    if (auto r = upsert_with(c, e, own); !r) return r;
    last_ids.push_back(e.id);
  }
  if (!staged) return mark_missing_children(c, folder_id, last_ids);
  return mark_missing(c,
                      "select entry_id from temp.listed_entries where listing = ?3 "
                      "union all select value from json_each(?4)",
                      folder_id, *staged, json_ids(last_ids));
}

// Freezes the order of the live children, the first at position 0, and returns how many there are.
// Position is part of the primary key, so a listing that has noted children must be dropped before
// its number is used for another.
Result<std::int64_t> note_children(Connection& c, std::int64_t listing, const Id& folder_id) {
  if (auto r = c.execute_batch(kListingTables); !r) return std::unexpected(std::move(r.error()));
  return c.execute(
      "insert into temp.noted_children (listing, position, entry_id) "
      "select ?1, row_number() over (order by lower(name), name) - 1, id from entries "
      "where parent_id = ?2 and deleted = 0",
      listing, folder_id);
}

// Pages by position: from 100 with limit 50 reads 100 to 149. The tables are not created here, so
// note_children must have run on this connection. Rows are read as they are now: a child deleted
// since is still returned with its flag, and one whose row is gone leaves a gap, so a short page
// does not prove the end.
Result<std::vector<EntryMeta>> noted_children(Connection& c, std::int64_t listing,
                                              std::int64_t from, std::int64_t limit) {
  static const std::string sql = select_entries(
      "join temp.noted_children noted on noted.entry_id = entries.id "
      "where noted.listing = ?1 and noted.position >= ?2 and noted.position < ?2 + ?3 "
      "order by noted.position");
  return c.query_all(sql, from_row, listing, from, limit);
}

Result<void> drop_listing(Connection& c, std::int64_t listing) {
  if (auto r = c.execute_batch(kListingTables); !r) return r;
  auto r = c.run("delete from temp.listed_entries where listing = ?1", listing);
  if (r) r = c.run("delete from temp.noted_children where listing = ?1", listing);
  return r;
}

Result<void> set_server_version(Connection& c, const Id& id, std::int64_t number,
                                const std::optional<Id>& version_id,
                                const std::optional<Content>& content) {
  std::optional<std::int64_t> size;
  std::optional<std::string_view> sha256;
  if (content) {
    size = content->size;
    sha256 = content->sha256;
  }
  // The guard ignores an answer that comes late: with 8 stored, number 7 changes nothing, not even
  // local_only. The flag ?6 tells absent content, which keeps the stored size and digest, from
  // content to be written.
  return c.run(
      "update entries set version_number = ?2, version_id = coalesce(?3, version_id), "
      "size = case when ?6 then ?4 else size end, "
      "sha256 = case when ?6 then ?5 else sha256 end, "
      "local_only = 0, updated_at = ?7 "
      "where id = ?1 and (version_number is null or version_number <= ?2)",
      id, number, version_id, size, sha256, content.has_value(), state::now_ms());
}

// A change can be under way in two places, as an active journal operation or as a session change
// on the row, and either is enough. The id is compared as given, without looking at aliases.
Result<bool> has_active_op(Connection& c, const Id& id) {
  return c.query_value<bool>(
      "select exists (select 1 from journal where entry_id = ?1 and state in " VESK_ACTIVE
      ") or exists (select 1 from entries where id = ?1 and session_change_id is not null)",
      id);
}

Result<bool> is_own_create_in_flight(Connection& c, const std::optional<Id>& parent_id,
                                     std::string_view name) {
  if (!parent_id) return false;
  // Shares its conditions with OwnCreates through the macro, so both give the same answer for the
  // same journal.
  return c.query_value<bool>("select exists (select 1 " VESK_CREATES_UNDER_1 " and name = ?2)",
                             *parent_id, name);
}

#undef VESK_CREATES_UNDER_1

// Folders created here and not yet known to the service are left out.
Result<std::vector<Id>> known_folders(Connection& c, const Id& workspace_id) {
  return c.query_all(
      "select id from entries where workspace_id = ?1 and kind = 'dir' and deleted = 0 "
      "and local_only = 0",
      [](const state::Row& r) { return r.get<Id>(0); }, workspace_id);
}

Result<std::optional<EntryMeta>> deleted_main_file(Connection& c, const Id& parent_id,
                                                   std::string_view name) {
  return c.query_optional(kDeletedMainFile, from_row, parent_id, name);
}

}  // namespace vesk::core::meta
