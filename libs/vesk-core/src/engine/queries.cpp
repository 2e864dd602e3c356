// The engine's reads: entries, children, workspaces, id aliases, the local change feed,
// queue contents, conflicts, cache usage and paths. Each is one StateDb::read: the database
// lock for the whole query, no other lock, no request, no write. Moves no journal state.

#include <algorithm>
#include <optional>
#include <utility>

#include "engine/inner.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/core/meta.hpp"

namespace vesk::core::engine {
namespace {

// The deepest chain of names path_of follows below a workspace root before it takes the
// chain for a loop.
constexpr std::size_t kMaxPathDepth = 4096;

}  // namespace

// An alias and the current id both find the entry, because the id is resolved first. Lookup and
// row read share one read, so no write can change the alias between them. An entry without a row
// comes back as an empty optional, not as an error.
Result<std::optional<EntryMeta>> Engine::entry(const Id& id) const {
  return inner_->db.read([&](state::Connection& c) -> Result<std::optional<EntryMeta>> {
    auto resolved = meta::resolve(c, id);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return meta::get(c, *resolved);
  });
}

// The parent id is resolved before listing because rows store their parents under current ids; an
// alias has to be translated before it can match them.
Result<std::vector<EntryMeta>> Engine::children(const Id& parent) const {
  return inner_->db.read([&](state::Connection& c) -> Result<std::vector<EntryMeta>> {
    auto resolved = meta::resolve(c, parent);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return meta::children(c, *resolved);
  });
}

// The workspace id goes to the query as given, with no alias lookup, unlike the entry ids above.
Result<std::vector<EntryMeta>> Engine::cached_entries(const Id& workspace_id) const {
  return inner_->db.read([&](state::Connection& c) { return meta::all_live(c, workspace_id); });
}

Result<std::optional<WorkspaceInfo>> Engine::workspace(const Id& workspace_id) const {
  return inner_->db.read([&](state::Connection& c) { return meta::workspace(c, workspace_id); });
}

Result<std::vector<WorkspaceInfo>> Engine::workspaces() const {
  return inner_->db.read([](state::Connection& c) { return meta::workspaces(c); });
}

// Opens a read of its own. Code that already holds a connection calls meta::resolve on it instead,
// as the other queries here do.
Result<Id> Engine::resolve_id(const Id& id) const {
  return inner_->db.read([&](state::Connection& c) { return meta::resolve(c, id); });
}

// The opposite direction of resolve_id: from an id to its local alias. An id without an alias is
// returned unchanged, so the caller gets a usable id either way.
Result<Id> Engine::adapter_id(const Id& id) const {
  auto alias = inner_->db.read([&](state::Connection& c) { return meta::local_alias(c, id); });
  if (!alias) return std::unexpected(std::move(alias.error()));
  return alias->value_or(id);
}

// Fetches all aliases in one read, then answers position by position: the result has the length
// and order of the input, repeats included. With only b aliased, to x, the ids a, b, a give a, x,
// a.
Result<std::vector<Id>> Engine::adapter_ids(std::span<const Id> ids) const {
  auto aliases = inner_->db.read([&](state::Connection& c) { return meta::local_aliases(c, ids); });
  if (!aliases) return std::unexpected(std::move(aliases.error()));
  std::vector<Id> out;
  out.reserve(ids.size());
  for (const Id& id : ids) {
    auto it = aliases->find(id);
    out.push_back(it == aliases->end() ? id : it->second);
  }
  return out;
}

Result<std::int64_t> Engine::local_anchor() const {
  return inner_->db.read([](state::Connection& c) { return meta::feed_anchor(c); });
}

namespace {

// The feed counter, then the workspace's changes after `since` (the first `limit` of them,
// when given), in one read: no write can come between the two under its one lock.
Result<LocalChanges> read_local_changes(const StateDb& db, const Id& workspace_id,
                                        std::int64_t since, std::optional<std::int64_t> limit) {
  return db.read([&](state::Connection& c) -> Result<LocalChanges> {
    auto anchor = meta::feed_anchor(c);
    // The counter is read without a workspace, so it can stand beyond the last change of this one.
    // An uncut answer returns it, and the next call then starts after everything already looked
    // at. With the counter at 50, an uncut answer carries 50; a slice cut at 23 carries 23, so
    // that the rest is not skipped.
    if (!anchor) return std::unexpected(std::move(anchor.error()));
    auto changed = limit ? meta::changed_since(c, workspace_id, since, *limit)
                         : meta::changed_since(c, workspace_id, since);
    if (!changed) return std::unexpected(std::move(changed.error()));
    // Cut short, the slice ends at its last change.
    return LocalChanges{changed->cut.value_or(*anchor), std::move(changed->changed),
                        std::move(changed->removed)};
  });
}

}  // namespace

Result<LocalChanges> Engine::local_changes(const Id& workspace_id, std::int64_t since) const {
  return read_local_changes(inner_->db, workspace_id, since, std::nullopt);
}

// To read on after a cut slice, the caller passes the returned anchor as the next since.
Result<LocalChanges> Engine::local_changes(const Id& workspace_id, std::int64_t since,
                                           std::int64_t limit) const {
  return read_local_changes(inner_->db, workspace_id, since, limit);
}

Result<CacheUsage> Engine::cache_usage() const {
  return inner_->db.read([&](state::Connection& c) { return inner_->cache.usage(c); });
}

Result<CacheSize> Engine::cache_size() const {
  return inner_->db.read([&](state::Connection& c) { return inner_->cache.size(c); });
}

// Covers more than the Pending state: entries already claimed by a pass are active too, and this
// is the same set a pass picks its runnable entries from.
Result<std::vector<JournalEntry>> Engine::pending() const {
  return inner_->db.read([](state::Connection& c) { return journal::active(c); });
}

Result<std::vector<JournalEntry>> Engine::failed() const {
  return inner_->db.read(
      [](state::Connection& c) { return journal::with_state(c, JournalState::Failed); });
}

Result<std::optional<JournalEntry>> Engine::journal_entry(const Id& journal_id) const {
  return inner_->db.read([&](state::Connection& c) { return journal::get(c, journal_id); });
}

Result<std::optional<EntryMeta>> Engine::session_change_entry(const Id& session_change_id) const {
  return inner_->db.read(
      [&](state::Connection& c) { return meta::by_session_change(c, session_change_id); });
}

namespace {

// Works on the caller's connection, so that conflicts and queue_status can each run it inside
// their own read. One failed lookup fails the whole list; no shortened list is returned.
Result<std::vector<ConflictNotice>> conflicts_in(state::Connection& c) {
  auto branched = journal::unacknowledged_branched(c);
  if (!branched) return std::unexpected(std::move(branched.error()));
  std::vector<ConflictNotice> notices;
  notices.reserve(branched->size());
  for (auto& op : *branched) {
    auto entry_id = meta::resolve(c, op.entry_id);
    if (!entry_id) return std::unexpected(std::move(entry_id.error()));
    auto row = meta::get(c, *entry_id);
    if (!row) return std::unexpected(std::move(row.error()));
    // The name comes from the entry's row when there is one, otherwise from the journal entry,
    // where it may be absent as well.
    notices.push_back(ConflictNotice{
        .journal_id = op.id,
        .workspace_id = op.workspace_id,
        .entry_id = *entry_id,
        .name = *row ? std::optional((*row)->name) : std::move(op.name),
        .base_version = op.base_version,
        .branch_id = op.branch_id,
        .conflict_id = op.conflict_id,
        .op = op.op,
    });
  }
  return notices;
}

}  // namespace

Result<std::vector<ConflictNotice>> Engine::conflicts() const {
  return inner_->db.read(conflicts_in);
}

// Everything is gathered in one read, so the counts and the conflict list describe the same
// moment. The first failing step returns its error and drops what was filled in before.
Result<QueueStatus> Engine::queue_status() const {
  return inner_->db.read([&](state::Connection& c) -> Result<QueueStatus> {
    QueueStatus out;
    auto cache = inner_->cache.size(c);
    if (!cache) return std::unexpected(std::move(cache.error()));
    out.cache = *cache;
    auto active = journal::count_active(c);
    if (!active) return std::unexpected(std::move(active.error()));
    out.active = *active;
    auto failed = journal::count_with_state(c, JournalState::Failed);
    if (!failed) return std::unexpected(std::move(failed.error()));
    out.failed = *failed;
    // Calling conflicts() here would start a second read inside this one.
    auto conflicts = conflicts_in(c);
    if (!conflicts) return std::unexpected(std::move(conflicts.error()));
    out.conflicts = std::move(*conflicts);
    return out;
  });
}

// Climbs from the entry to its workspace root, collecting names. The outcomes differ: an empty
// optional when a row is missing, an empty string for the root itself, an error when a read fails
// or the chain is too deep.
Result<std::optional<std::string>> Engine::path_of(const Id& id) const {
  return inner_->db.read([&](state::Connection& c) -> Result<std::optional<std::string>> {
    auto current = meta::resolve(c, id);
    if (!current) return std::unexpected(std::move(current.error()));
    std::vector<std::string> names;
    for (Id at = *current;;) {
      auto row = meta::get(c, at);
      if (!row) return std::unexpected(std::move(row.error()));
      // Applies to the entry and to each ancestor: with a gap in the chain no partial path is
      // returned.
      if (!*row) return std::optional<std::string>();
      // The workspace root has no parent, and its own name is no part of the path.
      if (!(*row)->parent_id) break;
      names.push_back(std::move((*row)->name));
      // A loop of parents never reaches a row without one, so the climb would not end and would
      // keep the database lock. 4096 names still pass; the 4097th is refused.
      if (names.size() > kMaxPathDepth) {
        return std::unexpected(CoreError::Integrity{"folder cycle in the cache"});
      }
      // Parents are stored under their current ids: no alias lookup again.
      at = *(*row)->parent_id;
    }
    // Names were collected from the entry upwards, so they are joined in reverse: c.txt, b, a
    // becomes a/b/c.txt, with no leading slash.
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (it != names.rbegin()) path += '/';
      path += *it;
    }
    return std::optional(std::move(path));
  });
}

}  // namespace vesk::core::engine
