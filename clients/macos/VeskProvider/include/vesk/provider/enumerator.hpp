#pragma once

// The enumerator of one container of a domain: the working set (every item of the
// workspace), the trash (always empty), the root container or a folder. It lists the
// container's items from the core's cache in one page, reports the changes since a sync
// anchor and tells the current anchor. The anchor is the core's one local change-feed
// position, carried as its decimal text; an anchor that can't be read, is negative or lies
// beyond the current position is refused as expired, and the system then lists afresh.
//
//   auto e = ext->enumerator(ItemIdentifier::workingSet(), {});
//   (*e)->enumerateChanges(observer, anchor);   // answers later, through the observer

#include <cstdint>
#include <memory>

#include "vesk/platform/file_provider.hpp"
#include "vesk/provider/extension.hpp"

namespace vesk::provider {

class Enumerator final : public platform::Enumerator {
 public:
  Enumerator(std::shared_ptr<FileProviderExtension> ext, platform::ItemIdentifier container)
      : ext_(std::move(ext)), container_(std::move(container)) {}

  void invalidate() override {}
  // The page is not read: every listing is one page.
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
  static asio::awaitable<Outcome> listItems(
      Ext ext, platform::ItemIdentifier container,
      std::shared_ptr<platform::EnumerationObserver> observer);
  static asio::awaitable<Outcome> listChanges(Ext ext, platform::ItemIdentifier container,
                                              std::shared_ptr<platform::ChangeObserver> observer,
                                              platform::SyncAnchor from);

  const Ext ext_;
  const platform::ItemIdentifier container_;
};

}  // namespace vesk::provider
