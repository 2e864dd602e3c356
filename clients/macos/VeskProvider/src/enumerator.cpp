/*
 * Answers the framework's requests to list a container page by page and to report what changed
 * since a sync anchor. Each request runs as a coroutine that resolves the workspace, reads from
 * the shared client and ends by finishing its observer, or returns a failure that the callback
 * passed beside it turns into the observer's error. Between page requests the unserved rest of a
 * listing waits in a shared, mutex-guarded state, and the page token says which listing it belongs
 * to and how far that has gone. Sync anchors are the core's change positions written as decimal
 * text.
 */
#include "vesk/provider/enumerator.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string>

namespace vesk::provider {

using platform::Error;
using platform::FileProviderErrorCode;
using platform::ItemIdentifier;
using platform::ItemPtr;

std::int64_t Enumerator::position(const platform::SyncAnchor& anchor) {
  // Ill-formed UTF-8 would decode to U+FFFD, which is no digit either: reading the bytes
  // as they stand gives the same answer.
  std::string_view text(reinterpret_cast<const char*>(anchor.data()), anchor.size());
  // std::from_chars takes a leading minus but no plus, so the plus is stripped here, and "+-5" has
  // to be refused by hand or it would read as -5. "+7" gives 7; "12a", an empty anchor and a
  // number too large for 64 bits all give -1, which listChanges treats as expired.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return -1;
  std::string_view digits = text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return -1;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return -1;
  return value;
}

platform::SyncAnchor Enumerator::anchor(std::int64_t position) {
  return platform::dataOf(fmt::format("{}", position));
}

// With the kept rest gone, no outstanding page token matches, so the next listItems reads the
// container afresh.
void Enumerator::invalidate() {
  std::lock_guard lock(kept_->mu);
  kept_->listing.reset();
}

void Enumerator::enumerateItems(std::shared_ptr<platform::EnumerationObserver> observer,
                                platform::Page page) {
  run(listItems(ext_, container_, kept_, observer, std::move(page)),
      [observer](Error error) { observer->finishEnumeratingWithError(std::move(error)); });
}

namespace {

// A page names the listing and how many of its items went out before it: "<listing>:<count>".
platform::Page pageAfter(std::uint64_t listing, std::size_t handed) {
  return platform::dataOf(fmt::format("{}:{}", listing, handed));
}

}  // namespace

// The working set is every entry of the workspace, the trash is always empty, and the root
// container has to be turned back into the workspace's root id before the core can look up its
// children.
asio::awaitable<std::expected<std::vector<Item>, AnyError>> Enumerator::readItems(
    ItemIdentifier container, WorkspaceRecord ws) {
  auto client = EngineHost::client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  if (container == ItemIdentifier::workingSet()) {
    auto all = (*client)->allItems(ws.id);
    if (!all) co_return std::unexpected(anyError(all.error()));
    co_return std::move(*all);
  }
  if (container == ItemIdentifier::trashContainer()) co_return std::vector<Item>{};
  const std::string parent =
      container == ItemIdentifier::rootContainer() ? ws.rootId : container.rawValue;
  auto children = co_await (*client)->children(parent);
  if (!children) co_return std::unexpected(anyError(children.error()));
  co_return std::move(*children);
}

asio::awaitable<Outcome> Enumerator::listItems(
    Ext ext, ItemIdentifier container, std::shared_ptr<Kept> kept,
    std::shared_ptr<platform::EnumerationObserver> observer, platform::Page page) {
  auto ws = co_await ext->workspace();
  if (!ws) co_return std::unexpected(std::move(ws.error()));

  std::optional<Listing> listing;
  {
    std::lock_guard lock(kept->mu);
    // Both numbers must match: after "3:200" was served, asking for it again finds "3:" with a
    // higher count and starts a new listing from its first item. The rest is taken out under the
    // lock, so two requests can't serve the same items, and the lock isn't held across a co_await.
    if (kept->listing && page == pageAfter(kept->listing->number, kept->listing->handed)) {
      listing = std::move(kept->listing);
      // A moved-from optional still counts as holding a value, so without the reset an emptied
      // listing would stay behind under a valid token.
      kept->listing.reset();
    }
  }
  if (!listing) {
    auto records = co_await readItems(container, *ws);
    if (!records) co_return std::unexpected(std::move(records.error()));
    listing.emplace();
    {
      std::lock_guard lock(kept->mu);
      listing->number = ++kept->listings;
    }
    // Moved across an item at a time, so the list and the queue never both hold the items'
    // texts.
    for (auto& record : *records) listing->rest.push_back(std::move(record));
  }

  std::vector<ItemPtr> items;
  // Deleted records count towards the page size and towards the handed count but aren't passed on,
  // so a page can hold fewer than kPageItems items, or none, and still have a successor.
  for (std::size_t n = 0; n < kPageItems && !listing->rest.empty(); ++n) {
    Item& record = listing->rest.front();
    if (!record.deleted) items.push_back(FileProviderExtension::wrap(std::move(record), *ws));
    listing->rest.pop_front();
    ++listing->handed;
  }
  std::optional<platform::Page> next;
  // The rest is put back before the observer is told of the next page, since the framework may ask
  // for that page at once. The token is made first because the move empties the listing.
  if (!listing->rest.empty()) {
    next = pageAfter(listing->number, listing->handed);
    std::lock_guard lock(kept->mu);
    kept->listing = std::move(listing);
  }
  observer->didEnumerateItems(std::move(items));
  observer->finishEnumeratingUpToPage(std::move(next));
  co_return Outcome{};
}

void Enumerator::enumerateChanges(std::shared_ptr<platform::ChangeObserver> observer,
                                  platform::SyncAnchor from) {
  run(listChanges(ext_, container_, observer, std::move(from)),
      [observer](Error error) { observer->finishEnumeratingWithError(std::move(error)); });
}

asio::awaitable<Outcome> Enumerator::listChanges(Ext ext, ItemIdentifier container,
                                                 std::shared_ptr<platform::ChangeObserver> observer,
                                                 platform::SyncAnchor from) {
  auto ws = co_await ext->workspace();
  if (!ws) co_return std::unexpected(std::move(ws.error()));
  auto client = EngineHost::client();
  if (!client) co_return std::unexpected(std::move(client.error()));

  const std::int64_t since = position(from);
  auto current = (*client)->anchor();
  if (!current) co_return std::unexpected(anyError(current.error()));
  // A position beyond the current one, say 50 when the core stands at 40, can't be answered from
  // this core's history.
  if (since < 0 || since > *current) {
    // Handed over as it is: the system lists the container afresh.
    observer->finishEnumeratingWithError(
        Error::fileProvider(FileProviderErrorCode::SyncAnchorExpired));
    // Returned as a success because the observer is already finished; an error here would finish
    // it a second time.
    co_return Outcome{};
  }

  const bool workingSet = container == ItemIdentifier::workingSet();
  // Only the working set fetches from the service first; other containers report what the core
  // already knows.
  if (workingSet) {
    auto pulled = co_await (*client)->pull(ws->id);
    if (!pulled) co_return std::unexpected(anyError(pulled.error()));
  }
  auto changes = (*client)->changes(ws->id, since);
  if (!changes) co_return std::unexpected(anyError(changes.error()));
  // The core gives a page of changes at a time: an anchor short of the current one leaves
  // more to report.
  auto now = (*client)->anchor();
  // Read again because the pull may have moved the position past the one checked above. With
  // changes up to 120 and the core now at 150, more is coming.
  if (!now) co_return std::unexpected(anyError(now.error()));
  const bool moreComing = changes->anchor < *now;

  // Outside the working set only the container's direct entries count.
  std::optional<std::string> parent;
  if (!workingSet) {
    parent = container == ItemIdentifier::rootContainer() ? ws->rootId : container.rawValue;
  }
  auto inContainer = [&](const Item& record) {
    return !parent || (record.parentId && *record.parentId == *parent);
  };

  std::vector<ItemPtr> updated;
  std::vector<ItemIdentifier> deleted;
  for (auto& record : changes->items) {
    if (!inContainer(record)) continue;
    if (record.deleted) {
      deleted.push_back(FileProviderItem::identifier(record.id, ws->rootId));
    } else {
      updated.push_back(FileProviderExtension::wrap(std::move(record), *ws));
    }
  }
  // These entries come as bare ids with no parent, so they can't be matched to a single container
  // and only the working set reports them.
  if (workingSet) {
    for (const auto& id : changes->removed) {
      deleted.push_back(FileProviderItem::identifier(id, ws->rootId));
    }
  }
  if (!updated.empty()) observer->didUpdateItems(std::move(updated));
  if (!deleted.empty()) observer->didDeleteItemsWithIdentifiers(std::move(deleted));
  // The anchor is that of the reported changes, not the newest one, which would skip whatever lies
  // between the two.
  observer->finishEnumeratingChangesUpToSyncAnchor(anchor(changes->anchor), moreComing);
  co_return Outcome{};
}

// Without a client or a readable position the answer is "0", from which a later listChanges
// reports changes from the start.
void Enumerator::currentSyncAnchor(
    std::function<void(std::optional<platform::SyncAnchor>)> completion) {
  std::int64_t position = 0;
  if (auto client = EngineHost::client()) {
    if (auto current = (*client)->anchor()) position = *current;
  }
  completion(anchor(position));
}

}  // namespace vesk::provider
