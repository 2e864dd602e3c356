// The client's synchronous reads of local state, and the conversions of entries and plan
// states into exported records that the operations and the notice forwarding share.

#include <cctype>
#include <optional>
#include <unordered_map>

#include "vesk/core/plan.hpp"
#include "vesk/ffi/client.hpp"

namespace vesk::ffi {
namespace {

using core::engine::EntryMeta;
using core::plan::PlanState;

// Carries the error of any core result into any FfiResult return type. The result must hold an
// error, since error() is read unchecked.
template <class T>
std::unexpected<FfiError> fail(const core::Result<T>& r) {
  return std::unexpected(FfiError::from(r.error()));
}

// The hold a busy entry shows under the plan state.
std::optional<PlanHold> hold_of(PlanState state) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when PlanState grows. The return after the switch covers values outside the enumerators.
  switch (state) {
    case PlanState::Active:
      return std::nullopt;
    case PlanState::ReadOnly:
    case PlanState::Inactive:
      return PlanHold::NoActivePlan;
    case PlanState::StorageFull:
      return PlanHold::StorageFull;
  }
  return std::nullopt;
}

// Ids become text for export. A notice without a conflict_id keeps that field empty.
ConflictRecord conflict_record(const core::engine::ConflictNotice& n) {
  return ConflictRecord{
      .journal_id = n.journal_id.to_string(),
      .workspace_id = n.workspace_id.to_string(),
      .entry_id = n.entry_id.to_string(),
      .name = n.name,
      .base_version = n.base_version,
      .conflict_id = n.conflict_id ? std::optional(n.conflict_id->to_string()) : std::nullopt,
  };
}

}  // namespace

// Builds the exported plan from a status that was either cached or just refreshed, so both routes
// give the same record.
PlanRecord plan_record(const core::engine::PlanStatus& status, std::string_view web_url) {
  std::string headline(core::plan::pause_text(status.state));
  if (!headline.empty()) {
    // The cast matters: toupper is undefined for negative char values. The emptiness test above
    // ensures there is a letter to replace.
    headline[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(headline[0])));
  }
  while (!web_url.empty() && web_url.back() == '/') web_url.remove_suffix(1);
  // With trailing slashes already trimmed, the link has exactly one slash before "dashboard",
  // however the configured address ended.
  PlanRecord r{
      .state = std::string(core::plan::word(status.state)),
      .headline = std::move(headline),
      .message = status.message,
      .held = status.held,
      .plan = std::nullopt,
      .deletion_at = std::nullopt,
      .billing_url = fmt::format("{}/dashboard/billing", web_url),
  };
  // Without an entitlement both fields stay empty, as initialised.
  if (status.entitlement) {
    r.plan = status.entitlement->plan;
    r.deletion_at = status.entitlement->deletion_at;
  }
  return r;
}

// Separates two outcomes: a malformed id or a failed read is an error, while an id the engine does
// not know is a success with an empty optional.
FfiResult<std::optional<EntryMeta>> VeskClient::entry(std::string_view id) const {
  auto parsed = parse_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  auto e = engine_.entry(*parsed);
  if (!e) return fail(e);
  return std::move(*e);
}

// Reads the plan state at the moment of the call. A caller that has the hold already uses
// item_held.
FfiResult<Item> VeskClient::item(const EntryMeta& entry) const {
  return item_held(entry, hold_of(engine_.plan_state()));
}

namespace {

// Reads that the items of one list share: each workspace is looked up once per list, and the
// adapter ids of every entry and parent in one read (a lone item asks for its own).
struct Lookups {
  // The value is optional so that a workspace the engine does not have is remembered too and not
  // looked up again.
  std::unordered_map<types::Uuid, std::optional<core::meta::WorkspaceInfo>> workspaces;
  std::unordered_map<types::Uuid, types::Uuid> adapters;  // every id the list names, when read

  // An empty map means that no batch was read, as for a lone item, and an id missing from a filled
  // map is also read singly. Callers therefore need not know whether the batch was complete.
  core::Result<types::Uuid> adapter_id(const core::engine::Engine& engine,
                                       const types::Uuid& id) const {
    if (adapters.empty()) return engine.adapter_id(id);
    auto it = adapters.find(id);
    return it == adapters.end() ? engine.adapter_id(id) : core::Result<types::Uuid>(it->second);
  }
};

// Converts one entry, filling the shared lookups as it goes. Any failed read fails the whole item.
FfiResult<Item> make_item(const core::engine::Engine& engine, const EntryMeta& entry,
                          std::optional<PlanHold> hold, Lookups& seen) {
  auto workspace = seen.workspaces.find(entry.workspace_id);
  if (workspace == seen.workspaces.end()) {
    auto read = engine.workspace(entry.workspace_id);
    if (!read) return fail(read);
    workspace = seen.workspaces.emplace(entry.workspace_id, std::move(*read)).first;
  }

  Item item;
  // An entry counts as root if it has no parent or if its workspace names it as root. When the
  // workspace is unknown, only the first test can apply.
  item.is_root =
      !entry.parent_id || (workspace->second && workspace->second->root_entry_id == entry.id);
  if (!item.is_root) {
    // The dereference relies on is_root being true for every entry without a parent.
    auto parent = seen.adapter_id(engine, *entry.parent_id);
    if (!parent) return fail(parent);
    item.parent_id = parent->to_string();
  }
  // The first value present wins: local hash, then the other hash, then the version number. An
  // entry with local_sha256 set and version 7 shows the local hash; with neither hash it shows
  // "v7".
  if (entry.local_sha256) {
    item.content_version = *entry.local_sha256;
  } else if (entry.sha256) {
    item.content_version = *entry.sha256;
  } else if (entry.version_number) {
    item.content_version = fmt::format("v{}", *entry.version_number);
  } else {
    item.content_version = "none";
  }
  auto id = seen.adapter_id(engine, entry.id);
  if (!id) return fail(id);
  item.id = id->to_string();
  item.workspace_id = entry.workspace_id.to_string();
  item.name = entry.name;
  item.is_dir = entry.kind == types::EntryKind::Dir;
  // The local size takes precedence, matching the order used for the content version.
  item.size = entry.local_size ? entry.local_size : entry.size;
  item.deleted = entry.deleted;

  const bool busy = entry.syncing || entry.local_only;
  item.syncing = busy;
  // A settled entry at version 7 gives "v7", which parse_base_version reads back as 7. A busy
  // entry, or one without a version, gives "pending", which it reads as no base.
  item.metadata_version =
      entry.version_number && !busy ? fmt::format("v{}", *entry.version_number) : "pending";
  // The hold explains why a change is waiting, so settled items carry none even while the plan is
  // paused.
  if (busy) item.held = hold;
  return item;
}

}  // namespace

FfiResult<Item> VeskClient::item_held(const EntryMeta& entry, std::optional<PlanHold> hold) const {
  Lookups seen;
  return make_item(engine_, entry, hold, seen);
}

// Converts a list under one plan hold read at the start, so its items agree with each other. The
// first failure drops the whole list.
FfiResult<std::vector<Item>> VeskClient::items(const std::vector<EntryMeta>& entries) const {
  const std::optional<PlanHold> hold = hold_of(engine_.plan_state());
  Lookups seen;
  std::vector<types::Uuid> ids;
  // Each entry contributes its own id and at most one parent id.
  ids.reserve(entries.size() * 2);
  for (const auto& e : entries) {
    ids.push_back(e.id);
    if (e.parent_id) ids.push_back(*e.parent_id);
  }
  auto adapters = engine_.adapter_ids(ids);
  if (!adapters) return fail(adapters);
  // Pairs ids with results by position, so adapter_ids must answer in the order asked, one result
  // per id. Repeated ids are harmless, as emplace keeps the first: three children of one folder
  // give six ids but four map entries.
  for (std::size_t i = 0; i < ids.size(); ++i) seen.adapters.emplace(ids[i], (*adapters)[i]);
  std::vector<Item> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    auto item = make_item(engine_, e, hold, seen);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

FfiResult<std::int64_t> VeskClient::anchor() const {
  auto a = engine_.local_anchor();
  if (!a) return fail(a);
  return *a;
}

FfiResult<std::vector<Item>> VeskClient::all_items(std::string_view workspace_id) const {
  auto ws = parse_id(workspace_id);
  if (!ws) return std::unexpected(ws.error());
  auto entries = engine_.cached_entries(*ws);
  if (!entries) return fail(entries);
  auto all = items(*entries);
  if (!all) return all;
  // Roots are removed after the conversion because make_item is what decides is_root.
  std::erase_if(*all, [](const Item& i) { return i.is_root; });
  return all;
}

// Returns at most what the engine gives for one kChangesPage request, together with the anchor
// that belongs to it.
FfiResult<Changes> VeskClient::changes(std::string_view workspace_id, std::int64_t since) const {
  auto ws = parse_id(workspace_id);
  if (!ws) return std::unexpected(ws.error());
  auto local = engine_.local_changes(*ws, since, kChangesPage);
  if (!local) return fail(local);
  Changes out;
  out.anchor = local->anchor;
  out.removed.reserve(local->removed.size());
  for (const auto& id : local->removed) {
    // Removed ids are translated as well, so that they match the ids under which the items were
    // exported.
    auto adapter = engine_.adapter_id(id);
    if (!adapter) return fail(adapter);
    out.removed.push_back(adapter->to_string());
  }
  auto changed = items(local->entries);
  if (!changed) return std::unexpected(std::move(changed.error()));
  out.items = std::move(*changed);
  return out;
}

FfiResult<std::vector<std::uint64_t>> VeskClient::queue_counts() const {
  auto pending = engine_.pending();
  if (!pending) return fail(pending);
  auto failed = engine_.failed();
  if (!failed) return fail(failed);
  // The order is the contract: pending first, failed second.
  return std::vector<std::uint64_t>{pending->size(), failed->size()};
}

FfiResult<std::vector<ConflictRecord>> VeskClient::conflicts() const {
  auto notices = engine_.conflicts();
  if (!notices) return fail(notices);
  std::vector<ConflictRecord> out;
  out.reserve(notices->size());
  for (const auto& n : *notices) out.push_back(conflict_record(n));
  return out;
}

// Tries the conflict notice first and then, only on NotFound, a failed journal entry with the same
// id.
FfiResult<void> VeskClient::acknowledge_conflict(std::string_view journal_id) const {
  auto id = parse_id(journal_id);
  if (!id) return std::unexpected(id.error());
  auto r = engine_.acknowledge_conflict(*id);
  if (r) return {};
  // A failed change has no conflict notice: the user acknowledging it dismisses it.
  if (r.error().kind() == core::CoreError::Kind::NotFound) {
    auto op = engine_.journal_entry(*id);
    // Requires a successful read, an existing entry and the Failed state. Otherwise control falls
    // through and the caller gets the original NotFound, even if the journal read itself failed.
    if (op && *op && (*op)->state == core::journal::JournalState::Failed) {
      auto dismissed = engine_.dismiss(*id);
      if (!dismissed) return fail(dismissed);
      return {};
    }
  }
  return fail(r);
}

FfiResult<PlanRecord> VeskClient::plan() const {
  auto status = engine_.plan_status();
  if (!status) return fail(status);
  return plan_record(*status, web_url_);
}

// Combines the queue status, the paused flag and the plan. If the queue or the plan can't be read
// there is no partial record.
FfiResult<StatusRecord> VeskClient::status() const {
  StatusRecord s;
  // One read for the cache, the queue and the conflicts: a status is read after every change.
  auto queue = engine_.queue_status();
  if (!queue) return fail(queue);
  s.cache_bytes = queue->cache.total_bytes;
  s.cache_max_bytes = queue->cache.max_bytes;
  s.queued = queue->active;
  s.failed = queue->failed;
  s.conflicts.reserve(queue->conflicts.size());
  for (const auto& n : queue->conflicts) s.conflicts.push_back(conflict_record(n));
  s.paused = is_paused();
  // The explicit this is required: the new local variable hides the method of the same name within
  // its own initialiser.
  auto plan = this->plan();
  if (!plan) return std::unexpected(std::move(plan.error()));
  s.plan = std::move(*plan);
  return s;
}

}  // namespace vesk::ffi
