#pragma once

// The enumerator of one container of a domain: the working set (every item of the
// workspace), the trash (always empty), the root container or a folder. It lists the
// container's items in pages of kPageItems, reports the changes since a sync anchor and tells
// the current anchor. The anchor is the core's one local change-feed position, carried as its
// decimal text; an anchor that can't be read, is negative or lies beyond the current position
// is refused as expired, and the system then lists afresh. A change report that the core cut
// short (it gives at most a page of changes at a time) says more is coming, and the system
// asks again from the anchor it gave.
//
// A listing is read from the core once, at its first page; the enumerator keeps the items
// not handed out yet for the pages that follow and lets each page's items go as it hands
// them out. A page it did not give, or one of a listing it no longer keeps, starts the
// listing afresh.
//
//   auto e = ext->enumerator(ItemIdentifier::workingSet(), {});
//   (*e)->enumerateItems(observer, {});          // the first page; later ones with its page
//   (*e)->enumerateChanges(observer, anchor);   // answers later, through the observer

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "vesk/platform/file_provider.hpp"
#include "vesk/provider/extension.hpp"

namespace vesk::provider {

class Enumerator final : public platform::Enumerator {
 public:
  Enumerator(std::shared_ptr<FileProviderExtension> ext, platform::ItemIdentifier container)
      : ext_(std::move(ext)), container_(std::move(container)) {}

  // Items handed out a page at a time.
  static constexpr std::size_t kPageItems = 1000;

  // Lets the listing kept for its next pages go.
  void invalidate() override;
  void enumerateItems(std::shared_ptr<platform::EnumerationObserver> observer,
                      platform::Page page) override;
  void enumerateChanges(std::shared_ptr<platform::ChangeObserver> observer,
                        platform::SyncAnchor anchor) override;
  // Answers before returning; position 0 when the client or its anchor can't be had.
  void currentSyncAnchor(
      std::function<void(std::optional<platform::SyncAnchor>)> completion) override;

  // The anchor's position: an optional sign and decimal digits that fit 64 bits; -1 for
  // anything else.
  static std::int64_t position(const platform::SyncAnchor& anchor);
  // The anchor of a position: its decimal text.
  static platform::SyncAnchor anchor(std::int64_t position);

 private:
  using Ext = std::shared_ptr<FileProviderExtension>;
  // A listing read from the core, of which `handed` items have gone out; `rest` holds the
  // others, in order.
  struct Listing {
    std::uint64_t number = 0;
    std::size_t handed = 0;
    std::deque<Item> rest;
  };
  struct Kept {
    std::mutex mu;
    std::uint64_t listings = 0;      // the number of the last listing read
    std::optional<Listing> listing;  // the one whose next page was handed out last
  };
  static asio::awaitable<Outcome> listItems(Ext ext, platform::ItemIdentifier container,
                                            std::shared_ptr<Kept> kept,
                                            std::shared_ptr<platform::EnumerationObserver> observer,
                                            platform::Page page);
  // The container's items, read from the core.
  static asio::awaitable<std::expected<std::vector<Item>, AnyError>> readItems(
      platform::ItemIdentifier container, WorkspaceRecord ws);
  static asio::awaitable<Outcome> listChanges(Ext ext, platform::ItemIdentifier container,
                                              std::shared_ptr<platform::ChangeObserver> observer,
                                              platform::SyncAnchor from);

  const Ext ext_;
  const platform::ItemIdentifier container_;
  const std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
};

}  // namespace vesk::provider
