#pragma once

// What the core knows of the attached workspaces and their entries: the stored rows, the
// identifier aliases of entries created on this device, the local change feed, and the
// merging of the service's metadata into the rows.
//
// Free functions over the connection that a StateDb::read or StateDb::tx closure hands
// out: they never lock, and every write joins the caller's transaction.
//
//   auto e = db.read([&](state::Connection& c) { return meta::get(c, id); });
//   auto r = db.tx([&](state::Connection& c) -> Result<bool> {
//     return meta::apply_change(c, workspace_id, change);
//   });

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vesk/core/error.hpp"
#include "vesk/core/state.hpp"
#include "vesk/types/changes.hpp"
#include "vesk/types/fs.hpp"

namespace vesk::core::meta {

using state::Connection;
using state::Id;

// One row of `entries` with the computed `syncing` flag.
struct EntryMeta {
  Id id;
  Id workspace_id;
  std::optional<Id> parent_id;
  std::string name;
  types::EntryKind kind = types::EntryKind::File;
  std::optional<std::int64_t> version_number;
  std::optional<Id> version_id;
  std::optional<std::int64_t> size;
  std::optional<std::string> sha256;
  std::optional<std::int64_t> server_seq;
  bool deleted = false;
  bool local_only = false;
  std::optional<std::int64_t> hydrated_version;
  std::optional<std::string> hydrated_sha256;
  std::optional<Id> local_journal_id;
  std::optional<std::string> local_sha256;
  std::optional<std::int64_t> local_size;
  bool pinned = false;
  std::int64_t change_no = 0;
  std::optional<Id> session_change_id;
  // An operation of the entry is pending, uploading or committing in the journal.
  bool syncing = false;

  friend bool operator==(const EntryMeta&, const EntryMeta&) = default;
};

// One row of `workspaces`.
struct WorkspaceInfo {
  Id id;
  std::string name;
  Id root_entry_id;
  std::int64_t last_seq = 0;  // the change-feed cursor

  friend bool operator==(const WorkspaceInfo&, const WorkspaceInfo&) = default;
};

// The select list every query returning EntryMeta embeds: the twenty stored columns, then
// `syncing`. Queries name the table `entries` (not an alias).
extern const std::string_view kEntryColumns;

// Maps a row whose select list starts with kEntryColumns (columns after them are ignored).
Result<EntryMeta> from_row(const state::Row& row);

// --- entries and workspaces ----------------------------------------------------------------

Result<std::optional<EntryMeta>> get(Connection& c, const Id& id);  // deleted or not
// Live children ordered by lower(name) (ASCII folding), then name.
Result<std::vector<EntryMeta>> children(Connection& c, const Id& folder_id);
// Live entries of a workspace by change number.
Result<std::vector<EntryMeta>> all_live(Connection& c, const Id& workspace_id);
Result<std::optional<EntryMeta>> by_session_change(Connection& c, const Id& session_change_id);

// Ordered by the time each was attached.
Result<std::vector<WorkspaceInfo>> workspaces(Connection& c);
Result<std::optional<WorkspaceInfo>> workspace(Connection& c, const Id& id);

// Attaches a workspace; an attached one only takes the new name.
Result<void> insert_workspace(Connection& c, const WorkspaceInfo& ws);
// A new entry created on this device (`local_only`); an existing id fails.
Result<void> insert_local(Connection& c, const Id& id, const Id& workspace_id, const Id& parent_id,
                          std::string_view name, types::EntryKind kind);
// Sets what is given, keeps what is not.
Result<void> set_name_parent(Connection& c, const Id& id, const std::optional<Id>& parent_id,
                             const std::optional<std::string>& name);
Result<void> set_deleted(Connection& c, const Id& id, bool deleted);
// True when the entry exists. Leaves `updated_at` alone (the change number still moves).
Result<bool> set_pinned(Connection& c, const Id& id, bool pinned);
Result<void> set_hydrated(Connection& c, const Id& id, std::int64_t version,
                          std::string_view sha256);
// The unsynced local content; all absent clears it.
Result<void> set_local_content(Connection& c, const Id& id, const std::optional<Id>& journal_id,
                               const std::optional<std::string>& sha256,
                               std::optional<std::int64_t> size);
// Re-enters the entry in the local change feed.
Result<void> touch(Connection& c, const Id& id);
Result<void> set_session_change(Connection& c, const Id& id, const Id& session_change_id);
// Moves the cursor forward only.
Result<void> set_cursor(Connection& c, const Id& workspace_id, std::int64_t seq);
// Sets the cursor whatever it was (after a workspace is listed afresh).
Result<void> reset_cursor(Connection& c, const Id& workspace_id, std::int64_t seq);

// --- identifier aliases and the local change feed ------------------------------------------

// The server id of an adopted local id; any other id unchanged (one step, not followed).
Result<Id> resolve(Connection& c, const Id& id);
// The local id recorded first for a server id.
Result<std::optional<Id>> local_alias(Connection& c, const Id& server_id);
// The local id recorded first for each of the server ids that has one, in one statement.
Result<std::unordered_map<Id, Id>> local_aliases(Connection& c, std::span<const Id> server_ids);
// The entry created under `local_id` now has the service's `server_id`: records the alias,
// drops a row stored under the server id meanwhile, renames the local row and moves its
// children. Equal ids change nothing.
Result<void> adopt_server_id(Connection& c, const Id& local_id, const Id& server_id);
// The feed counter's current value.
Result<std::int64_t> feed_anchor(Connection& c);

struct FeedChanges {
  std::vector<EntryMeta> changed;  // by change number, deleted ones included
  std::vector<Id> removed;         // ids of removed rows, by change number
  // When a limit left changes out: the change number of the last one given.
  std::optional<std::int64_t> cut;
};
// What changed in a workspace after `anchor`.
Result<FeedChanges> changed_since(Connection& c, const Id& workspace_id, std::int64_t anchor);
// The first `limit` of them (at least one), changed and removed entries counted together by
// change number.
Result<FeedChanges> changed_since(Connection& c, const Id& workspace_id, std::int64_t anchor,
                                  std::int64_t limit);

// --- the service's metadata ------------------------------------------------------------------

// Applies one change-feed record; true when the entry is a file whose new content is not
// known yet (to be stat'ed).
Result<bool> apply_change(Connection& c, const Id& workspace_id, const types::Change& change);
// Stores an entry of a stat answer or a listing.
Result<void> upsert_server(Connection& c, const types::Entry& entry);
// Marks deleted the live children of `folder_id` that a listing no longer holds, sparing
// local-only ones and those with a local change in flight. Any number of ids.
Result<void> mark_missing_children(Connection& c, const Id& folder_id, std::span<const Id> listed);

// --- listings staged in temporary tables ----------------------------------------------------
// A folder's listing is staged page by page under a number of its own, all but its last page,
// which stays in memory; it is applied in one transaction, and the children stored afterwards
// are noted in order, to be read in slices; so no listing is held in memory whole. The tables are
// the connection's temporary ones: they are made on first use and vanish with the connection.
// Listings under different numbers never meet.

// Adds one page of a listing, after the pages staged before it.
Result<void> stage_listed(Connection& c, std::int64_t listing, std::span<const types::Entry> page);
// Stores a listing (upsert_server): the entries staged under `staged` in staging order, when
// its earlier pages were staged, then `last`, its final page, which is not; then marks
// missing the folder's children the listing does not hold (mark_missing_children's rule).
// A listing of one page is stored from `last` alone, without staging.
Result<void> apply_listed(Connection& c, std::optional<std::int64_t> staged, const Id& folder_id,
                          std::span<const types::Entry> last);
// Notes the folder's live children under the listing, in the order of `children`; how many.
Result<std::int64_t> note_children(Connection& c, std::int64_t listing, const Id& folder_id);
// The noted children from position `from` (counted from 0), at most `limit`, in noted order,
// as stored now; one no longer stored is left out.
Result<std::vector<EntryMeta>> noted_children(Connection& c, std::int64_t listing,
                                              std::int64_t from, std::int64_t limit);
// Forgets what was staged and noted under the listing.
Result<void> drop_listing(Connection& c, std::int64_t listing);

struct Content {
  std::int64_t size = 0;
  std::string sha256;
};
// Records a version of the entry unless a newer one is stored; clears `local_only`.
Result<void> set_server_version(Connection& c, const Id& id, std::int64_t number,
                                const std::optional<Id>& version_id,
                                const std::optional<Content>& content);
// An active journal operation exists for the entry, or it belongs to an agent-session change.
Result<bool> has_active_op(Connection& c, const Id& id);
// An active create of `name` under the parent (or under a local id aliased to it) exists.
Result<bool> is_own_create_in_flight(Connection& c, const std::optional<Id>& parent_id,
                                     std::string_view name);
// The workspace's folders known to the service.
Result<std::vector<Id>> known_folders(Connection& c, const Id& workspace_id);
// The file of that name under the parent whose deletion has not landed, updated last.
Result<std::optional<EntryMeta>> deleted_main_file(Connection& c, const Id& parent_id,
                                                   std::string_view name);

}  // namespace vesk::core::meta
