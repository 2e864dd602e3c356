// The service's view of a workspace brought into the local store: attaching a workspace at
// the end of its change feed, listing one folder, fetching one entry, following the change
// feed page by page, and re-listing a workspace whose cursor the service no longer accepts.
//
// Each operation makes its requests first, holding no engine lock, and then stores what it
// received in one transaction of the state database (one per feed page and one per stat
// group when following the feed); a failure before or inside a transaction leaves the stored
// state as it was. A folder listing stages its pages but the last in temporary tables as they
// come, which the stored state does not see until the one transaction that applies them. No journal
// state moves here: entries with a change in flight keep their local parent, name and deleted
// flag (the store's merge rules). Locks: the state database's only, for each transaction and
// for the read of the workspace row and the known folders.

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

#include "engine/inner.hpp"
#include "vesk/core/log.hpp"
#include "vesk/core/meta.hpp"

namespace vesk::core::engine {
namespace {

constexpr std::uint32_t kFeedPage = 1000;

template <class T>
std::unexpected<CoreError> error_of(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// Stores every entry of a stat answer or a listing, in the order given.
Result<void> upsert_all(state::Connection& c, const std::vector<types::Entry>& entries) {
  for (const auto& e : entries) {
    if (auto r = meta::upsert_server(c, e); !r) return r;
  }
  return {};
}

}  // namespace

runtime::Task<Result<WorkspaceInfo>> Engine::attach_workspace(Id workspace_id) const {
  return [](Engine self, Id id) -> runtime::Task<Result<WorkspaceInfo>> {
    auto& inner = *self.inner_;
    auto stored = inner.db.read([&](state::Connection& c) { return meta::workspace(c, id); });
    if (!stored) co_return error_of(stored);
    // An attached workspace is answered as stored, its name included.
    if (*stored) co_return std::move(**stored);

    auto ws = co_await inner.api.workspace(id);
    if (!ws) co_return error_of(ws);
    // The workspace starts at the end of its feed: earlier changes are never replayed.
    auto head = co_await inner.api.changes(id, 0, 1);
    if (!head) co_return error_of(head);
    // (A braced list inside co_await trips g++ 12: the vector is built first.)
    std::vector<Id> root_id(1, ws->workspace.root_entry_id);
    auto root = co_await inner.api.stat(std::move(root_id));
    if (!root) co_return error_of(root);

    WorkspaceInfo info{ws->workspace.id, ws->workspace.name, ws->workspace.root_entry_id,
                       head->last_seq};
    auto stored_now = inner.db.tx([&](state::Connection& c) -> Result<void> {
      if (auto r = meta::insert_workspace(c, info); !r) return r;
      return upsert_all(c, root->entries);
    });
    if (!stored_now) co_return error_of(stored_now);
    inner.attach_wake.notify();
    co_return info;
  }(*this, workspace_id);
}

runtime::Task<Result<void>> Engine::refresh_children(Id folder_id, ChildSlices each_slice) const {
  return [](Engine self, Id folder, ChildSlices each) -> runtime::Task<Result<void>> {
    auto& inner = *self.inner_;
    auto id = self.resolve_id(folder);
    if (!id) co_return error_of(id);
    const std::int64_t listing = ++inner.listings;
    auto listed = co_await self.list_staged(*id, listing, std::move(each));
    // What was staged and noted under the listing's number goes, however the listing ended.
    auto dropped =
        inner.db.tx([&](state::Connection& c) { return meta::drop_listing(c, listing); });
    if (!listed) co_return listed;
    co_return dropped;
  }(*this, folder_id, std::move(each_slice));
}

runtime::Task<Result<void>> Engine::list_staged(Id folder_id, std::int64_t listing,
                                                ChildSlices each_slice) const {
  return [](Engine self, Id folder, std::int64_t listing,
            ChildSlices each) -> runtime::Task<Result<void>> {
    auto& inner = *self.inner_;
    // Every page first, each staged when the next one comes, so the last page (for most
    // folders the only one) is stored from memory; a failed page stores nothing. (The
    // consumer is made before the co_await: a temporary with a capture inside it trips
    // g++ 12.)
    struct Pages {
      std::vector<types::Entry> last;
      bool staged = false;
    };
    auto pages = std::make_shared<Pages>();
    api::ApiClient::PageConsumer stage = [db = inner.db, listing,
                                          pages](std::vector<types::Entry> page) -> Result<void> {
      if (!pages->last.empty()) {
        auto staged = db.tx(
            [&](state::Connection& c) { return meta::stage_listed(c, listing, pages->last); });
        if (!staged) return staged;
        pages->staged = true;
      }
      pages->last = std::move(page);
      return {};
    };
    auto listed = co_await inner.api.children(folder, std::move(stage));
    if (!listed) co_return listed;
    auto noted = inner.db.tx([&](state::Connection& c) -> Result<std::int64_t> {
      const auto staged = pages->staged ? std::optional(listing) : std::nullopt;
      if (auto r = meta::apply_listed(c, staged, folder, pages->last); !r) {
        return std::unexpected(std::move(r.error()));
      }
      if (!each) return 0;
      return meta::note_children(c, listing, folder);
    });
    if (!noted) co_return error_of(noted);
    for (std::int64_t from = 0; from < *noted; from += kChildrenSlice) {
      auto slice = inner.db.read([&](state::Connection& c) {
        return meta::noted_children(c, listing, from, kChildrenSlice);
      });
      if (!slice) co_return error_of(slice);
      if (auto taken = each(std::move(*slice), *noted); !taken) co_return taken;
    }
    co_return Result<void>{};
  }(*this, folder_id, listing, std::move(each_slice));
}

runtime::Task<Result<std::vector<EntryMeta>>> Engine::refresh_children(Id folder_id) const {
  auto kids = std::make_shared<std::vector<EntryMeta>>();
  auto gather = [kids](std::vector<EntryMeta> slice, std::int64_t all) -> Result<void> {
    kids->reserve(static_cast<std::size_t>(all));
    std::move(slice.begin(), slice.end(), std::back_inserter(*kids));
    return {};
  };
  return [](runtime::Task<Result<void>> listing, std::shared_ptr<std::vector<EntryMeta>> kids)
             -> runtime::Task<Result<std::vector<EntryMeta>>> {
    auto listed = co_await std::move(listing);
    if (!listed) co_return error_of(listed);
    co_return std::move(*kids);
  }(refresh_children(folder_id, std::move(gather)), kids);
}

runtime::Task<Result<std::optional<EntryMeta>>> Engine::refresh_entry(Id entry_id) const {
  return [](Engine self, Id entry) -> runtime::Task<Result<std::optional<EntryMeta>>> {
    auto& inner = *self.inner_;
    auto id = self.resolve_id(entry);
    if (!id) co_return error_of(id);
    std::vector<Id> ids(1, *id);
    auto found = co_await inner.api.stat(std::move(ids));
    if (!found) co_return error_of(found);
    co_return inner.db.tx([&](state::Connection& c) -> Result<std::optional<EntryMeta>> {
      if (auto r = upsert_all(c, found->entries); !r) return std::unexpected(std::move(r.error()));
      return meta::get(c, *id);
    });
  }(*this, entry_id);
}

runtime::Task<Result<ChangesApplied>> Engine::apply_changes(Id workspace_id) const {
  return [](Engine self, Id ws) -> runtime::Task<Result<ChangesApplied>> {
    auto& inner = *self.inner_;
    ChangesApplied applied;
    while (true) {
      // Each page starts from the stored cursor: a pull running beside this one only moves
      // it forward.
      auto info = self.workspace(ws);
      if (!info) co_return error_of(info);
      if (!*info) {
        co_return std::unexpected(
            CoreError::NotFound{fmt::format("workspace {} not attached", ws)});
      }
      std::int64_t since = (*info)->last_seq;

      auto page = co_await inner.api.changes(ws, since, kFeedPage);
      if (!page) {
        const auto* api = page.error().get<CoreError::Api>();
        if (api && api->status == types::Status::StaleCursor) {
          co_return std::unexpected(CoreError::StaleCursor{ws});
        }
        co_return error_of(page);
      }

      std::vector<Id> to_stat;
      auto stored = inner.db.tx([&](state::Connection& c) -> Result<void> {
        for (const auto& change : page->changes) {
          auto content_changed = meta::apply_change(c, ws, change);
          if (!content_changed) return std::unexpected(std::move(content_changed.error()));
          if (*content_changed) to_stat.push_back(change.entry_id);
        }
        return meta::set_cursor(c, ws, page->next_since);
      });
      if (!stored) co_return error_of(stored);
      applied.received += page->changes.size();
      applied.cursor = page->next_since;

      // Sorted by id, each id once, kMaxIds a request.
      for (auto& group : types::StatMany::split(std::move(to_stat))) {
        auto found = co_await inner.api.stat(std::move(group.ids));
        if (!found) {
          // The entries keep no size and digest until a later stat or change fills them.
          log::emit(log::Level::Debug, kTarget, "stat after changes failed",
                    {{"error", found.error().message()}});
          continue;
        }
        auto upserted =
            inner.db.tx([&](state::Connection& c) { return upsert_all(c, found->entries); });
        if (!upserted) co_return error_of(upserted);
      }

      if (!page->has_more) co_return applied;
      // A page that says more follows but does not move past the cursor would be asked
      // for again and again; the next pull tries anew.
      if (page->next_since <= since) {
        log::emit(log::Level::Warn, kTarget, "change feed did not advance; ending this pull",
                  {{"workspace", ws.to_string()}, {"cursor", std::to_string(since)}});
        co_return applied;
      }
    }
  }(*this, workspace_id);
}

runtime::Task<Result<void>> Engine::resync(Id workspace_id) const {
  return [](Engine self, Id ws) -> runtime::Task<Result<void>> {
    auto& inner = *self.inner_;
    auto record = co_await inner.api.workspace(ws);
    if (!record) co_return error_of(record);
    auto head = co_await inner.api.changes(ws, 0, 1);
    if (!head) co_return error_of(head);
    std::int64_t cursor = head->last_seq;
    std::vector<Id> root_id(1, record->workspace.root_entry_id);
    auto root = co_await inner.api.stat(std::move(root_id));
    if (!root) co_return error_of(root);
    auto stored = inner.db.tx([&](state::Connection& c) { return upsert_all(c, root->entries); });
    if (!stored) co_return error_of(stored);

    // Read once: folders that the listings below discover wait for a later pass.
    auto folders = inner.db.read([&](state::Connection& c) { return meta::known_folders(c, ws); });
    if (!folders) co_return error_of(folders);
    for (const Id& folder : *folders) {
      ChildSlices no_slices;
      auto listed = co_await self.refresh_children(folder, std::move(no_slices));
      if (listed) continue;
      const auto* api = listed.error().get<CoreError::Api>();
      if (!api || api->status != types::Status::NotFound) co_return error_of(listed);
      // The folder is gone on the service.
      auto gone =
          inner.db.tx([&](state::Connection& c) { return meta::set_deleted(c, folder, true); });
      if (!gone) co_return error_of(gone);
    }

    auto reset =
        inner.db.tx([&](state::Connection& c) { return meta::reset_cursor(c, ws, cursor); });
    if (!reset) co_return error_of(reset);
    log::emit(log::Level::Info, kTarget, "workspace resynced",
              {{"workspace", ws.to_string()}, {"cursor", std::to_string(cursor)}});
    co_return Result<void>{};
  }(*this, workspace_id);
}

}  // namespace vesk::core::engine
