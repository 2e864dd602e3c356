#pragma once

// Observers of the framework's enumeration calls that record what they receive and let the
// test wait for the end of the listing.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "vesk/platform/file_provider.hpp"

namespace vesk::provider::testing {

struct Observed {
  // Every call, in order: "items:<n>", "page", "update:<n>", "delete:<n>", "anchor:<text>",
  // "error:<code>".
  std::vector<std::string> calls;
  std::vector<platform::ItemPtr> items;
  std::vector<platform::ItemIdentifier> deleted;
  std::optional<platform::SyncAnchor> anchor;
  std::optional<platform::Page> next;  // the page a listing goes on from
  std::optional<platform::Error> error;
};

class Recorder final : public platform::EnumerationObserver, public platform::ChangeObserver {
 public:
  void didEnumerateItems(std::vector<platform::ItemPtr> items) override {
    std::lock_guard lock(mu_);
    seen_.calls.push_back("items:" + std::to_string(items.size()));
    seen_.items.insert(seen_.items.end(), items.begin(), items.end());
  }
  void finishEnumeratingUpToPage(std::optional<platform::Page> page) override {
    {
      std::lock_guard lock(mu_);
      seen_.next = page;
    }
    finish(page ? "page:more" : "page");
  }
  void didUpdateItems(std::vector<platform::ItemPtr> items) override {
    std::lock_guard lock(mu_);
    seen_.calls.push_back("update:" + std::to_string(items.size()));
    seen_.items.insert(seen_.items.end(), items.begin(), items.end());
  }
  void didDeleteItemsWithIdentifiers(std::vector<platform::ItemIdentifier> ids) override {
    std::lock_guard lock(mu_);
    seen_.calls.push_back("delete:" + std::to_string(ids.size()));
    seen_.deleted.insert(seen_.deleted.end(), ids.begin(), ids.end());
  }
  void finishEnumeratingChangesUpToSyncAnchor(platform::SyncAnchor anchor,
                                              bool moreComing) override {
    {
      std::lock_guard lock(mu_);
      seen_.anchor = anchor;
    }
    finish("anchor:" + platform::textOf(anchor) + (moreComing ? "+more" : ""));
  }
  void finishEnumeratingWithError(platform::Error error) override {
    {
      std::lock_guard lock(mu_);
      seen_.error = error;
    }
    finish("error:" + std::to_string(error.code));
  }

  // What was seen once the enumeration has finished.
  Observed wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return finished_; });
    return seen_;
  }

 private:
  void finish(std::string call) {
    std::lock_guard lock(mu_);
    seen_.calls.push_back(std::move(call));
    finished_ = true;
    done_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable done_;
  bool finished_ = false;
  Observed seen_;
};

}  // namespace vesk::provider::testing
