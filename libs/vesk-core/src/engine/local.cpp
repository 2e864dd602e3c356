// Local changes: saves of file contents, new folders, moves and renames, deletes, pins,
// acknowledged conflicts and dismissed failures.
//
// Journal states: every change writes a "pending" journal entry (a save of new contents for
// a pending "create_file" or "write" that no pass has claimed rewrites that entry in place);
// `dismiss` removes a "failed" one; `keep_newer_below` replaces a "pending" folder delete by
// "pending" deletes of what lay in the folder. Nothing here moves an entry from one state to
// another.
//
// Locks: a save stages its copy with no lock, then takes the content cache's lock (at once on
// the same blocking thread when it is free) and, inside it, the database lock for the one
// durable transaction that registers the body, and then for the cache's trimming; every other
// change is one transaction under the database lock alone. The journal runner is woken only
// after a commit.

#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <variant>

#include "base/text.hpp"
#include "engine/inner.hpp"
#include "vesk/core/log.hpp"
#include "vesk/domain/text.hpp"

namespace vesk::core::engine {
namespace {

using state::Connection;
using types::EntryKind;

CoreError invalid(std::string text) { return CoreError::Invalid{std::move(text)}; }

CoreError entry_not_found(const Id& id) { return CoreError::NotFound{fmt::format("entry {}", id)}; }

// --- saves --------------------------------------------------------------------------------

struct Body {
  std::string sha256;
  std::int64_t size = 0;
};

// A new local-only file under the folder.
Result<LocalChange> save_new_file(Connection& c, const Body& body, const Id& workspace_id,
                                  const EntryMeta& folder, const std::string& name) {
  const Id id = state::new_v7();
  if (auto r = meta::insert_local(c, id, workspace_id, folder.id, name, EntryKind::File); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto op = journal::insert(c, JournalOp::CreateFile,
                            NewOp{.workspace_id = workspace_id,
                                  .entry_id = id,
                                  .parent_id = folder.id,
                                  .name = name,
                                  .content_sha256 = body.sha256,
                                  .size = body.size});
  if (!op) return std::unexpected(std::move(op.error()));
  if (auto r = meta::set_local_content(c, id, op->id, body.sha256, body.size); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return LocalChange{op->id, id};
}

// A file an editor's safe save deleted a moment ago comes back with the new contents, after
// its delete, instead of becoming a second file of the same name.
Result<LocalChange> save_revived_file(Connection& c, const Body& body, const EntryMeta& deleted) {
  auto active = journal::latest_active_for(c, deleted.id);
  if (!active) return std::unexpected(std::move(active.error()));
  std::optional<std::int64_t> base_version = deleted.version_number;
  std::optional<Id> base_journal_id;
  if (*active) {
    if ((*active)->base_version) base_version = (*active)->base_version;
    base_journal_id = (*active)->id;
  }
  if (auto r = meta::set_deleted(c, deleted.id, false); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto op = journal::insert(c, JournalOp::Write,
                            NewOp{.workspace_id = deleted.workspace_id,
                                  .entry_id = deleted.id,
                                  .base_version = base_version,
                                  .base_journal_id = base_journal_id,
                                  .content_sha256 = body.sha256,
                                  .size = body.size});
  if (!op) return std::unexpected(std::move(op.error()));
  if (auto r = meta::set_local_content(c, deleted.id, op->id, body.sha256, body.size); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return LocalChange{op->id, deleted.id};
}

Result<LocalChange> save_new(Connection& c, const Body& body, const SaveTarget::New& target,
                             const std::optional<Id>& session) {
  if (auto r = check_name(target.name); !r) return std::unexpected(std::move(r.error()));
  auto folder = live_folder(c, target.parent_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (session) {
    auto deleted = meta::deleted_main_file(c, folder->id, target.name);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (*deleted) return save_revived_file(c, body, **deleted);
  }
  return save_new_file(c, body, target.workspace_id, *folder, target.name);
}

// Whether the entry's versions after `base` were all made by this device's own changes, each
// on the one before (true when `base` is the entry's version). A caller saving against such a
// version missed only its own changes landing, as after a crash between a save and its record
// of the answer; a version another device made since makes the save a conflict.
Result<bool> only_own_changes_since(Connection& c, const EntryMeta& entry, std::int64_t base) {
  if (!entry.version_number || base > *entry.version_number) return false;
  for (std::int64_t at = base; at != *entry.version_number;) {
    auto next = c.query_optional(
        "select result_version_number from journal where entry_id = ?1 and state = 'done' and "
        "base_version = ?2 and result_version_number > ?2 order by ord desc limit 1",
        [](const state::Row& r) { return r.get<std::int64_t>(0); }, entry.id, at);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next || **next > *entry.version_number) return false;
    at = **next;
  }
  return true;
}

Result<LocalChange> save_existing(Connection& c, const Body& body,
                                  const SaveTarget::Existing& target) {
  auto resolved = meta::resolve(c, target.id);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto found = meta::get(c, *resolved);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(entry_not_found(target.id));
  const EntryMeta& entry = **found;
  if (entry.kind == EntryKind::Dir) return std::unexpected(invalid(entry.name + " is a folder"));
  if (entry.deleted) return std::unexpected(invalid(entry.name + " is deleted"));

  auto active = journal::latest_active_for(c, entry.id);
  if (!active) return std::unexpected(std::move(active.error()));
  const auto* version = std::get_if<SaveBase::Version>(&target.base.value);
  // Contents that go on from this device's own changes: the hydrated copy, or an explicit
  // version this device's changes alone have moved on from since.
  bool continues = !version;
  if (version) {
    auto own = only_own_changes_since(c, entry, version->number);
    if (!own) return std::unexpected(std::move(own.error()));
    continues = *own;
  }

  // Contents saved again before a pass claimed the pending upload replace what it would send;
  // the new idempotency key keeps the service from taking it for the earlier request. The
  // state condition leaves an entry alone that a pass claimed meanwhile.
  if (continues && *active && (*active)->state == JournalState::Pending &&
      journal::is_content((*active)->op)) {
    const Id& op_id = (*active)->id;
    auto r = c.run(
        "update journal set content_sha256 = ?2, size = ?3, idempotency_key = ?4, "
        "updated_at = ?5 where id = ?1 and state = 'pending'",
        op_id, body.sha256, body.size, state::new_v7(), state::now_ms());
    if (!r) return std::unexpected(std::move(r.error()));
    if (auto s = meta::set_local_content(c, entry.id, op_id, body.sha256, body.size); !s) {
      return std::unexpected(std::move(s.error()));
    }
    return LocalChange{op_id, entry.id};
  }

  std::optional<std::int64_t> base_version;
  std::optional<Id> base_journal_id;
  if (version && !continues) {
    base_version = version->number;
  } else if (*active) {
    // Settling fills in the version once the earlier entry lands.
    base_version = (*active)->base_version;
    base_journal_id = (*active)->id;
  } else if (version) {
    base_version = entry.version_number;
  } else {
    base_version = entry.hydrated_version;
  }
  const bool accepted =
      base_version || base_journal_id || (entry.local_only && entry.session_change_id);
  if (!accepted) {
    return std::unexpected(
        invalid(entry.name + " was never hydrated on this device: pass SaveBase::Version"));
  }
  auto op = journal::insert(c, JournalOp::Write,
                            NewOp{.workspace_id = entry.workspace_id,
                                  .entry_id = entry.id,
                                  .base_version = base_version,
                                  .base_journal_id = base_journal_id,
                                  .content_sha256 = body.sha256,
                                  .size = body.size});
  if (!op) return std::unexpected(std::move(op.error()));
  if (auto s = meta::set_local_content(c, entry.id, op->id, body.sha256, body.size); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return LocalChange{op->id, entry.id};
}

// The save transaction: the body is registered together with the journal entry that needs
// it, so no committed journal entry points at a body the cache does not know.
Result<LocalChange> save_tx(Connection& c, const Body& body, const SaveTarget& target,
                            const std::optional<Id>& session) {
  if (auto r = cache::register_object(c, body.sha256, static_cast<std::uint64_t>(body.size)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (const auto* n = std::get_if<SaveTarget::New>(&target.value)) {
    return save_new(c, body, *n, session);
  }
  return save_existing(c, body, std::get<SaveTarget::Existing>(target.value));
}

CoreError task_failure(std::string_view what) { return CoreError::Io{{}, std::string(what)}; }

// Installs the staged body and records the save in one durable transaction, under the cache
// lock `held`; then wakes the journal runner and trims the cache while the lock is still held.
// Blocking work, for the blocking pool.
Result<LocalChange> record_save(const std::shared_ptr<Inner>& inner, const cache::Blob& blob,
                                const SaveTarget& target, const cache::ContentCache::Guard& held) {
  if (auto installed = inner->cache.install(blob); !installed) {
    return std::unexpected(std::move(installed.error()));
  }
  const Body body{blob.sha256(), static_cast<std::int64_t>(blob.size())};
  auto saved = inner->db.tx_durable(
      [&](Connection& c) { return save_tx(c, body, target, inner->session); });
  if (!saved) return saved;
  inner->journal_wake.notify();
  if (auto trimmed = inner->cache.evict_locked(inner->db, held); !trimmed) {
    log::emit(log::Level::Warn, kTarget, "cache eviction failed",
              {{"error", trimmed.error().message()}});
  }
  return saved;
}

Result<cache::Blob> checked_size(Result<cache::Blob> blob) {
  if (blob && blob->size() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(invalid("file too large"));
  }
  return blob;
}

runtime::Task<Result<LocalChange>> save_local_in(Engine engine, std::filesystem::path source,
                                                 SaveTarget target) {
  const std::shared_ptr<Inner>& inner = engine.inner();
  const auto tmp = inner->cache.tmp_path();

  // Copy and hash off the workers: several saves may stage at once. When the cache lock is
  // free once the copy is staged, the same trip installs and records it; otherwise the staged
  // copy comes back and waits for the lock without blocking.
  // (Asio hands a blocking result over default-constructed first, which a Blob can't be. The
  // work is a named task before it is awaited: g++ 12 destroys a closure that is a temporary
  // of the co_await expression twice.)
  struct Staged {
    std::optional<Result<cache::Blob>> blob;
    std::optional<Result<LocalChange>> saved;
  };
  auto stage = runtime::run_blocking([inner, source, tmp, target] {
    Staged out;
    auto blob = checked_size(inner->cache.stage_file(source, tmp));
    std::optional<cache::ContentCache::Guard> held;
    if (blob) held = inner->cache.try_lock();
    if (!held) {
      out.blob.emplace(std::move(blob));
      return out;
    }
    out.saved.emplace(record_save(inner, *blob, target, *held));
    return out;
  });
  Staged staged;
  try {
    staged = co_await std::move(stage);
  } catch (const std::exception& e) {
    // A temporary file left behind goes with the next start's sweep.
    co_return std::unexpected(task_failure(e.what()));
  }
  if (staged.saved) co_return std::move(*staged.saved);
  // A failed staging has removed its temporary file.
  if (!*staged.blob) co_return std::unexpected(std::move(staged.blob->error()));
  cache::Blob blob = std::move(**staged.blob);  // removes the temporary file unless installed

  auto held = co_await inner->cache.lock_async();
  if (!held) co_return std::unexpected(task_failure("the save was cancelled"));

  // Install and the durable transaction wait on the disk: they run on the blocking pool too,
  // still under the cache lock, which goes back as soon as the work has ended.
  auto record = runtime::run_blocking([inner, blob = std::move(blob), target = std::move(target),
                                       held = std::move(*held)]() mutable {
    auto done = record_save(inner, blob, target, held);
    held.release();
    return done;
  });
  std::optional<Result<LocalChange>> saved;
  try {
    saved.emplace(co_await std::move(record));
  } catch (const std::exception& e) {
    co_return std::unexpected(task_failure(e.what()));
  }
  co_return std::move(*saved);
}

// --- structural changes -------------------------------------------------------------------

// The journal runner learns of a committed change.
template <class T>
Result<T> woken(const std::shared_ptr<Inner>& inner, Result<T> r) {
  if (r) inner->journal_wake.notify();
  return r;
}

// A workspace's root entry stays where the service put it.
Result<void> refuse_root(Connection& c, const EntryMeta& entry, std::string_view change) {
  auto root = c.query_optional(
      "select 1 from workspaces where root_entry_id = ?1",
      [](const state::Row& r) { return r.get<std::int64_t>(0); }, entry.id);
  if (!root) return std::unexpected(std::move(root.error()));
  if (*root) {
    return std::unexpected(invalid(fmt::format("a workspace's root folder can't be {}", change)));
  }
  return {};
}

// A folder can't go into itself or below itself, and nothing leaves its workspace: the rows
// would otherwise hold a parent cycle, or a parent of another workspace, until the old
// parent is listed again.
Result<void> check_destination(Connection& c, const EntryMeta& entry, const EntryMeta& folder) {
  if (folder.workspace_id != entry.workspace_id) {
    return std::unexpected(
        invalid(fmt::format("{} can't be moved into another workspace", entry.name)));
  }
  if (folder.id == entry.id) {
    return std::unexpected(invalid(fmt::format("{} can't be moved into itself", entry.name)));
  }
  // Walk up from the destination; a chain that loops already stops the walk.
  std::unordered_set<Id> seen{folder.id};
  std::optional<Id> up = folder.parent_id;
  while (up && seen.insert(*up).second) {
    if (*up == entry.id) {
      return std::unexpected(
          invalid(fmt::format("{} can't be moved into a folder below itself", entry.name)));
    }
    auto parent = meta::get(c, *up);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) break;
    up = (*parent)->parent_id;
  }
  return {};
}

// --- a folder delete that would take what the user never saw --------------------------------

// An entry (the row `entries`) changed after the local change numbered ?2 by something other
// than this device: it is not local-only, has no change of its own on the way, and its
// version is not one this device's own change made.
#define VESK_NEWER_THAN_2                                                                  \
  "entries.change_no > ?2 and entries.local_only = 0 and not exists (select 1 from journal " \
  "where journal.entry_id = entries.id and (journal.state in ('pending', 'uploading', "     \
  "'committing') or (journal.state = 'done' and journal.result_version_number = "          \
  "entries.version_number)))"

Result<bool> is_newer(Connection& c, const Id& id, std::int64_t position) {
  return c.query_value<bool>(
      "select exists (select 1 from entries where id = ?1 and " VESK_NEWER_THAN_2 ")", id,
      position);
}

// Whether a live entry below the folder, at any depth, is newer than `position`.
Result<bool> holds_newer(Connection& c, const Id& folder_id, std::int64_t position) {
  return c.query_value<bool>(
      "with recursive below(id) as (select id from entries where parent_id = ?1 and deleted = 0 "
      "union all select entries.id from entries join below on entries.parent_id = below.id "
      "where entries.deleted = 0) "
      "select exists (select 1 from below join entries on entries.id = below.id where "
      VESK_NEWER_THAN_2 ")",
      folder_id, position);
}

#undef VESK_NEWER_THAN_2

// Journals the deletes of the folder's live children that are not newer than `position`; a
// child folder holding newer entries stays and loses its older children the same way. A child
// with no known version stays too: there is nothing to base its delete on.
Result<void> delete_older_children(Connection& c, const EntryMeta& folder,
                                   std::int64_t position) {
  auto kids = meta::children(c, folder.id);
  if (!kids) return std::unexpected(std::move(kids.error()));
  for (const EntryMeta& kid : *kids) {
    auto newer = is_newer(c, kid.id, position);
    if (!newer) return std::unexpected(std::move(newer.error()));
    if (*newer) continue;
    if (kid.kind == EntryKind::Dir) {
      auto holds = holds_newer(c, kid.id, position);
      if (!holds) return std::unexpected(std::move(holds.error()));
      if (*holds) {
        if (auto r = delete_older_children(c, kid, position); !r) return r;
        continue;
      }
    }
    auto base = base_for_metadata(c, kid);
    if (!base) continue;
    auto op = journal::insert(c, JournalOp::Delete,
                              NewOp{.workspace_id = kid.workspace_id,
                                    .entry_id = kid.id,
                                    .base_version = base->first,
                                    .base_journal_id = base->second});
    if (!op) return std::unexpected(std::move(op.error()));
    if (auto r = meta::set_deleted(c, kid.id, true); !r) return r;
  }
  return {};
}

// `name` with " <n>" before its extension ("dup 2.txt"; ".profile 2"), as a copy made beside
// its original is named.
std::string numbered(std::string_view name, int n) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} {}", name, n);
  return fmt::format("{} {}{}", name.substr(0, dot), n, name.substr(dot));
}

// Whether another live entry of the folder has the name, letters compared without case.
Result<bool> name_held(Connection& c, const Id& folder_id, const Id& self, std::string_view name) {
  return c.query_value<bool>(
      "select exists (select 1 from entries where parent_id = ?1 and id != ?2 and deleted = 0 "
      "and lower(name) = lower(?3))",
      folder_id, self, name);
}

// A local-only entry kept by a dismissal takes the first free numbered name when another entry
// of its folder holds its own (the service's, which took the name first): a folder never
// lists two items under one name.
Result<void> keep_beside(Connection& c, const EntryMeta& entry) {
  if (!entry.parent_id || entry.deleted) return {};
  std::string name = entry.name;
  for (int n = 2;; ++n) {
    auto held = name_held(c, *entry.parent_id, entry.id, name);
    if (!held) return std::unexpected(std::move(held.error()));
    if (!*held) break;
    name = numbered(entry.name, n);
  }
  if (name == entry.name) return {};
  return meta::set_name_parent(c, entry.id, std::nullopt, name);
}

}  // namespace

Result<bool> keep_newer_below(Connection& c, const Id& journal_id) {
  auto op = journal::get(c, journal_id);
  if (!op) return std::unexpected(std::move(op.error()));
  if (!*op || (*op)->op != JournalOp::Delete || (*op)->state != JournalState::Pending) {
    return false;
  }
  auto id = meta::resolve(c, (*op)->entry_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto folder = meta::get(c, *id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!*folder || (*folder)->kind != EntryKind::Dir || !(*folder)->deleted) return false;
  // The folder's own delete mark was the last change of its row when the user deleted it.
  const std::int64_t position = (*folder)->change_no;
  auto holds = holds_newer(c, (*folder)->id, position);
  if (!holds || !*holds) return holds;

  if (auto r = delete_older_children(c, **folder, position); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = c.run("delete from journal where id = ?1", (*op)->id); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = journal::resolve_dependents(c, (*op)->id, std::nullopt); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = meta::set_deleted(c, (*folder)->id, false); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return true;
}

Result<void> check_name(std::string_view name) {
  const auto refuse = [&] {
    return std::unexpected(invalid("invalid name " + text::quoted(name)));
  };
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return refuse();
  std::size_t pos = 0;
  bool valid = true;
  while (pos < name.size()) {
    const char32_t ch = domain::text::next(name, pos, valid);
    if (!valid || ch == U'/' || domain::text::is_control(ch)) return refuse();
  }
  return {};
}

Result<EntryMeta> live_entry(Connection& c, const Id& id) {
  auto resolved = meta::resolve(c, id);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto found = meta::get(c, *resolved);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(entry_not_found(id));
  if ((*found)->deleted) return std::unexpected(invalid((*found)->name + " is deleted"));
  return std::move(**found);
}

Result<EntryMeta> live_folder(Connection& c, const Id& id) {
  auto entry = live_entry(c, id);
  if (entry && entry->kind != EntryKind::Dir) {
    return std::unexpected(invalid(entry->name + " is not a folder"));
  }
  return entry;
}

Result<std::pair<std::optional<std::int64_t>, std::optional<Id>>> base_for_metadata(
    Connection& c, const EntryMeta& entry) {
  using Base = std::pair<std::optional<std::int64_t>, std::optional<Id>>;
  auto active = journal::latest_active_for(c, entry.id);
  if (!active) return std::unexpected(std::move(active.error()));
  if (*active) {
    return Base{(*active)->base_version ? (*active)->base_version : entry.version_number,
                (*active)->id};
  }
  if (entry.local_only && entry.session_change_id) return Base{};
  if (entry.version_number) return Base{entry.version_number, std::nullopt};
  return std::unexpected(invalid(entry.name + " has no known version yet"));
}

// A file, or an empty folder, that only this device holds because the service refused its
// creation (its name was taken there, say), with nothing of it queued: there is nothing to
// delete at the service, so it goes here, its failed changes with it. None for any other
// entry.
Result<std::pair<std::optional<std::int64_t>, std::optional<Id>>> base_for_request(
    Connection& c, const EntryMeta& entry, std::optional<std::int64_t> shown) {
  if (shown) {
    auto own = only_own_changes_since(c, entry, *shown);
    if (!own) return std::unexpected(std::move(own.error()));
    // A version another device made came after the one the user acted on: the service
    // keeps the change as a branch, as it does a save based on that version.
    if (!*own) return std::pair{shown, std::optional<Id>()};
  }
  return base_for_metadata(c, entry);
}

Result<std::optional<LocalChange>> forget_refused_creation(Connection& c, const EntryMeta& entry) {
  if (!entry.local_only || entry.session_change_id) return std::nullopt;
  auto active = journal::latest_active_for(c, entry.id);
  if (!active) return std::unexpected(std::move(active.error()));
  if (*active) return std::nullopt;
  auto held =
      c.query_value<std::int64_t>("select count(*) from entries where parent_id = ?1", entry.id);
  if (!held) return std::unexpected(std::move(held.error()));
  if (*held > 0) return std::nullopt;
  auto creation = c.query_optional(
      "select id from journal where entry_id = ?1 and state = 'failed' and "
      "op in ('create_file', 'create_folder') order by ord desc limit 1",
      [](const state::Row& r) { return r.get<Id>(0); }, entry.id);
  if (!creation) return std::unexpected(std::move(creation.error()));
  if (!*creation) return std::nullopt;
  if (auto r = c.run("delete from journal where entry_id = ?1 and state = 'failed'", entry.id);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = c.run("delete from entries where id = ?1 and local_only = 1", entry.id); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return LocalChange{**creation, entry.id};
}

runtime::Task<Result<LocalChange>> Engine::save_local(std::filesystem::path source,
                                                      SaveTarget target) const {
  return save_local_in(*this, std::move(source), std::move(target));
}

Result<void> Engine::wake_journal() const {
  return woken(inner_, inner_->db.tx([](Connection& c) { return journal::wake_all(c); }));
}

Result<LocalChange> Engine::create_folder(const Id& workspace_id, const Id& parent_id,
                                          std::string_view name) const {
  if (auto r = check_name(name); !r) return std::unexpected(std::move(r.error()));
  return woken(inner_, inner_->db.tx([&](Connection& c) -> Result<LocalChange> {
    auto folder = live_folder(c, parent_id);
    if (!folder) return std::unexpected(std::move(folder.error()));
    const Id id = state::new_v7();
    if (auto r = meta::insert_local(c, id, workspace_id, folder->id, name, EntryKind::Dir); !r) {
      return std::unexpected(std::move(r.error()));
    }
    auto op = journal::insert(c, JournalOp::CreateFolder,
                              NewOp{.workspace_id = workspace_id,
                                    .entry_id = id,
                                    .parent_id = folder->id,
                                    .name = std::string(name)});
    if (!op) return std::unexpected(std::move(op.error()));
    return LocalChange{op->id, id};
  }));
}

Result<LocalChange> Engine::move_entry(const Id& id, const std::optional<Id>& new_parent_id,
                                       const std::optional<std::string>& new_name,
                                       std::optional<std::int64_t> shown) const {
  if (new_name) {
    if (auto r = check_name(*new_name); !r) return std::unexpected(std::move(r.error()));
  }
  return woken(inner_, inner_->db.tx([&](Connection& c) -> Result<LocalChange> {
    auto entry = live_entry(c, id);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (auto r = refuse_root(c, *entry, "moved"); !r) return std::unexpected(std::move(r.error()));
    std::optional<Id> destination;
    if (new_parent_id) {
      auto folder = live_folder(c, *new_parent_id);
      if (!folder) return std::unexpected(std::move(folder.error()));
      if (auto r = check_destination(c, *entry, *folder); !r) {
        return std::unexpected(std::move(r.error()));
      }
      destination = folder->id;
    }
    auto base = base_for_request(c, *entry, shown);
    if (!base) return std::unexpected(std::move(base.error()));
    auto op = journal::insert(c, JournalOp::Move,
                              NewOp{.workspace_id = entry->workspace_id,
                                    .entry_id = entry->id,
                                    .new_parent_id = destination,
                                    .new_name = new_name,
                                    .base_version = base->first,
                                    .base_journal_id = base->second});
    if (!op) return std::unexpected(std::move(op.error()));
    if (auto r = meta::set_name_parent(c, entry->id, destination, new_name); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return LocalChange{op->id, entry->id};
  }));
}

Result<LocalChange> Engine::delete_entry(const Id& id, std::optional<std::int64_t> shown) const {
  return woken(inner_, inner_->db.tx([&](Connection& c) -> Result<LocalChange> {
    auto entry = live_entry(c, id);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (auto r = refuse_root(c, *entry, "deleted"); !r) {
      return std::unexpected(std::move(r.error()));
    }
    auto refused = forget_refused_creation(c, *entry);
    if (!refused) return std::unexpected(std::move(refused.error()));
    if (*refused) return std::move(**refused);
    auto base = base_for_request(c, *entry, shown);
    if (!base) return std::unexpected(std::move(base.error()));
    auto op = journal::insert(c, JournalOp::Delete,
                              NewOp{.workspace_id = entry->workspace_id,
                                    .entry_id = entry->id,
                                    .base_version = base->first,
                                    .base_journal_id = base->second});
    if (!op) return std::unexpected(std::move(op.error()));
    if (auto r = meta::set_deleted(c, entry->id, true); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return LocalChange{op->id, entry->id};
  }));
}

Result<void> Engine::pin(const Id& id) const { return set_pin(id, true); }

Result<void> Engine::unpin(const Id& id) const { return set_pin(id, false); }

Result<void> Engine::set_pin(const Id& id, bool pinned) const {
  return inner_->db.tx([&](Connection& c) -> Result<void> {
    auto resolved = meta::resolve(c, id);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    auto changed = meta::set_pinned(c, *resolved, pinned);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (!*changed) return std::unexpected(entry_not_found(id));
    return {};
  });
}

Result<void> Engine::acknowledge_conflict(const Id& journal_id) const {
  return inner_->db.tx([&](Connection& c) -> Result<void> {
    auto done = journal::acknowledge(c, journal_id);
    if (!done) return std::unexpected(std::move(done.error()));
    if (!*done) {
      return std::unexpected(CoreError::NotFound{
          fmt::format("no open conflict notice for journal op {}", journal_id)});
    }
    return {};
  });
}

Result<void> Engine::dismiss(const Id& journal_id) const {
  return inner_->db.tx([&](Connection& c) -> Result<void> {
    auto op = journal::get(c, journal_id);
    if (!op) return std::unexpected(std::move(op.error()));
    if (!*op) {
      return std::unexpected(CoreError::NotFound{fmt::format("journal op {}", journal_id)});
    }
    const JournalEntry& failed = **op;
    if (failed.state != JournalState::Failed) {
      return std::unexpected(invalid("only failed ops can be dismissed"));
    }
    const bool creation =
        failed.op == JournalOp::CreateFile || failed.op == JournalOp::CreateFolder;
    auto id = meta::resolve(c, failed.entry_id);
    if (!id) return std::unexpected(std::move(id.error()));
    auto found = meta::get(c, *id);
    if (!found) return std::unexpected(std::move(found.error()));
    const std::optional<EntryMeta>& entry = *found;

    // The unsynced bytes the change left, when their body is gone from the cache: there is
    // nothing to keep, and an entry that claims them fails every read.
    bool body_gone = false;
    if (entry && entry->local_sha256 && (creation || entry->local_journal_id == failed.id)) {
      auto body = inner_->cache.present(c, *entry->local_sha256);
      if (!body) return std::unexpected(std::move(body.error()));
      body_gone = !*body;
    }
    if (body_gone && creation) {
      // A new file of which nothing is left goes, as it would have had the user deleted it.
      auto forgotten = forget_refused_creation(c, *entry);
      if (!forgotten) return std::unexpected(std::move(forgotten.error()));
      if (*forgotten) return {};
    }

    if (auto r = c.run("delete from journal where id = ?1", failed.id); !r) return r;
    if (body_gone) {
      return c.run(
          "update entries set local_journal_id = null, local_sha256 = null, local_size = null "
          "where local_journal_id = ?1",
          failed.id);
    }
    // Otherwise the entry stays as the device shows it, its unsynced bytes included: taking
    // them away (or a new file's entry) would make the system put the service's bytes in their
    // place, or delete the user's file.
    if (auto r = c.run("update entries set local_journal_id = null where local_journal_id = ?1",
                       failed.id);
        !r) {
      return r;
    }
    if (creation && entry && entry->local_only) return keep_beside(c, *entry);
    return {};
  });
}

}  // namespace vesk::core::engine
