#pragma once

// A small extension over an in-memory tree, for driving the replica without the core: items
// carry a content and a metadata version, every change is a numbered row of a change log
// (the sync anchor is the last row's number), and a modification whose base metadata version
// is not the current one keeps the current contents and files the sent ones as a new item
// named "<name> (conflict)". Remote edits are made with the service's own methods, which
// signal the working set as the core's listener would.

#include <fmt/core.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vesk/platform/file_provider.hpp"

namespace vesk::driver::testing {

namespace fs = std::filesystem;
using namespace vesk::platform;

struct MemoryEntry {
  std::string id;
  std::string parent;  // the root container's identifier at the top
  std::string name;
  bool dir = false;
  std::string content;
  std::int64_t version = 1;
  bool deleted = false;
  // The change-log number of its latest change made on the service's side (another device).
  std::int64_t remote_change = 0;
};

class MemoryItem final : public ProviderItem {
 public:
  explicit MemoryItem(MemoryEntry e) : e_(std::move(e)) {}
  ItemIdentifier itemIdentifier() const override { return {e_.id}; }
  ItemIdentifier parentItemIdentifier() const override { return {e_.parent}; }
  std::string filename() const override { return e_.name; }
  std::optional<UTType> contentType() const override {
    return e_.dir ? UTType::folder() : UTType::data();
  }
  ItemVersion itemVersion() const override {
    return {dataOf(fmt::format("c{}", std::hash<std::string>{}(e_.content))),
            dataOf(fmt::format("v{}", e_.version))};
  }
  std::optional<std::int64_t> documentSize() const override {
    if (e_.dir) return std::nullopt;
    return static_cast<std::int64_t>(e_.content.size());
  }

 private:
  MemoryEntry e_;
};

class MemoryService : public std::enable_shared_from_this<MemoryService> {
 public:
  std::string root() const { return ItemIdentifier::rootContainer().rawValue; }

  // ---- the service's side (remote edits); each signals the working set
  std::string add(std::string parent, std::string name, bool dir, std::string content = {}) {
    std::string id;
    {
      std::lock_guard lock(mu_);
      id = add_locked(std::move(parent), std::move(name), dir, std::move(content));
    }
    signal();
    return id;
  }
  void write(const std::string& id, std::string content) {
    {
      std::lock_guard lock(mu_);
      write_locked(id, std::move(content));
    }
    signal();
  }
  void rename(const std::string& id, std::string parent, std::string name) {
    {
      std::lock_guard lock(mu_);
      rename_locked(id, std::move(parent), std::move(name));
    }
    signal();
  }
  void erase(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      mark_deleted(id);
    }
    signal();
  }
  // Several remote changes made at once, under one lock and with one signal: the replica
  // sees them all in one change report.
  class Batch {
   public:
    std::string add(std::string parent, std::string name, bool dir, std::string content = {}) {
      return s_.add_locked(std::move(parent), std::move(name), dir, std::move(content));
    }
    void write(const std::string& id, std::string content) {
      s_.write_locked(id, std::move(content));
    }
    void rename(const std::string& id, std::string parent, std::string name) {
      s_.rename_locked(id, std::move(parent), std::move(name));
    }
    void erase(const std::string& id) { s_.mark_deleted(id); }
    // What the item holds as the batch begins its change: read and written under one lock.
    const std::string& content(const std::string& id) const { return s_.entries_.at(id).content; }

   private:
    friend class MemoryService;
    explicit Batch(MemoryService& s) : s_(s) {}
    MemoryService& s_;
  };
  // Unsignalled (`tell` false), the replica learns of them at its next report only.
  void batch(const std::function<void(Batch&)>& changes, bool tell = true) {
    {
      std::lock_guard lock(mu_);
      Batch b(*this);
      changes(b);
    }
    if (tell) signal();
  }
  // The contents of every create and modify request that carried contents, in order.
  struct Sent {
    std::string kind;  // "create" or "modify"
    std::string id;
    std::string name;
    std::string content;
  };
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // How many items a page of a listing holds, in name order; 0 (at first) lists a container
  // in one page.
  void set_page_size(std::size_t n) {
    std::lock_guard lock(mu_);
    page_size_ = n;
  }
  std::size_t page_size() const {
    std::lock_guard lock(mu_);
    return page_size_;
  }
  // The next `times` listings of the folder `id` fail as if the service could not be reached.
  void fail_listing(const std::string& id, int times) {
    std::lock_guard lock(mu_);
    failing_[id] = times;
  }
  // The next `times` creations fail as when the disk where the core keeps bodies is full.
  void fail_creates(int times) {
    std::lock_guard lock(mu_);
    creates_failing_ = times;
  }
  // While set, fetches fail as when the disk the bytes go to is full.
  void fill_disk(bool full) {
    std::lock_guard lock(mu_);
    disk_full_ = full;
  }
  bool disk_full() const {
    std::lock_guard lock(mu_);
    return disk_full_;
  }
  // The next `times` change reports, and fetches, fail as if the service could not be reached.
  void fail_changes(int times) {
    std::lock_guard lock(mu_);
    changes_failing_ = times;
  }
  void fail_fetches(int times) {
    std::lock_guard lock(mu_);
    fetches_failing_ = times;
  }
  // Whether the request of that kind fails now, counting it.
  bool changes_fail() { return take(changes_failing_); }
  bool fetch_fails() { return take(fetches_failing_); }
  // Drops the change log, so every anchor given out so far is expired.
  void forget_changes() {
    std::lock_guard lock(mu_);
    expired_below_ = seq_ + 1;
  }

  // ---- looking
  std::optional<MemoryEntry> find(const std::string& parent, const std::string& name) const {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : entries_)
      if (!e.deleted && e.parent == parent && e.name == name) return e;
    return std::nullopt;
  }
  std::optional<MemoryEntry> entry(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t live() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [id, e] : entries_) n += e.deleted ? 0 : 1;
    return n;
  }
  int requests(const std::string& kind) const {
    std::lock_guard lock(mu_);
    auto it = requests_.find(kind);
    return it == requests_.end() ? 0 : it->second;
  }

  // ---- what the extension calls
  void count(const std::string& kind) {
    std::lock_guard lock(mu_);
    ++requests_[kind];
  }
  bool listing_fails(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = failing_.find(id);
    return it != failing_.end() && it->second-- > 0;
  }
  std::optional<Error> create(const ItemPtr& t, const std::optional<fs::path>& contents,
                              MemoryEntry& out) {
    std::lock_guard lock(mu_);
    if (creates_failing_ > 0) {
      --creates_failing_;
      return Error::posix(std::make_error_code(std::errc::no_space_on_device));
    }
    // Nothing is made in a folder deleted meanwhile.
    if (auto parent = entries_.find(t->parentItemIdentifier().rawValue);
        t->parentItemIdentifier().rawValue != root() &&
        (parent == entries_.end() || parent->second.deleted))
      return Error::fileProvider(FileProviderErrorCode::NoSuchItem);
    for (const auto& [id, e] : entries_)
      if (!e.deleted && e.parent == t->parentItemIdentifier().rawValue && e.name == t->filename())
        return Error::fileProvider(FileProviderErrorCode::FilenameCollision);
    MemoryEntry e;
    e.id = fmt::format("e{}", ++next_id_);
    e.parent = t->parentItemIdentifier().rawValue;
    e.name = t->filename();
    e.dir = t->contentType() && t->contentType()->conformsTo(UTType::folder());
    if (!e.dir && contents) e.content = slurp(*contents);
    if (!e.dir && contents) sent_.push_back({"create", e.id, e.name, e.content});
    entries_[e.id] = e;
    log(e.id);
    out = e;
    return std::nullopt;
  }
  std::optional<Error> modify(const ItemPtr& item, const ItemVersion& base,
                              OptionSet<ItemFields> fields, const std::optional<fs::path>& contents,
                              MemoryEntry& out) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(item->itemIdentifier().rawValue);
    if (it == entries_.end() || it->second.deleted)
      return Error::fileProvider(FileProviderErrorCode::NoSuchItem);
    auto& e = it->second;
    // As the service, a move or rename into a name another item holds is refused.
    const std::string parent = fields.contains(ItemFields::ParentItemIdentifier)
                                   ? item->parentItemIdentifier().rawValue
                                   : e.parent;
    const std::string name = fields.contains(ItemFields::Filename) ? item->filename() : e.name;
    if (parent != e.parent || name != e.name) {
      for (const auto& [id, other] : entries_)
        if (id != e.id && !other.deleted && other.parent == parent && other.name == name)
          return Error::fileProvider(FileProviderErrorCode::FilenameCollision);
    }
    // Nor is a folder moved into itself or a folder it holds (moved there meanwhile), which
    // the extension tells as an error of the write.
    if (parent != e.parent && (parent == e.id || (entries_.contains(parent) && below(parent, e.id))))
      return Error::cocoa(platform::CocoaErrorCode::FileWriteUnknown,
                          {{std::string(platform::localizedDescriptionKey),
                            e.name + " can't be moved into itself"}});
    if (fields.contains(ItemFields::Contents) && contents)
      sent_.push_back({"modify", e.id, item->filename(), slurp(*contents)});
    const bool stale = textOf(base.metadataVersion) != fmt::format("v{}", e.version);
    if (fields.contains(ItemFields::Contents) && contents && stale) {
      // Both sides changed: the current contents stay, the sent ones become a new item. As
      // the core does, the answer is the item as this device left it; the next change report
      // brings the service's side again.
      MemoryEntry branch = e;
      branch.id = fmt::format("e{}", ++next_id_);
      branch.name = e.name + " (conflict)";
      branch.content = slurp(*contents);
      branch.version = 1;
      entries_[branch.id] = branch;
      log(branch.id);
      ++conflicts_;
      out = e;
      out.content = branch.content;
      ++e.version;
      log(e.id);
      return std::nullopt;
    }
    if (fields.contains(ItemFields::Filename)) e.name = item->filename();
    if (fields.contains(ItemFields::ParentItemIdentifier))
      e.parent = item->parentItemIdentifier().rawValue;
    if (fields.contains(ItemFields::Contents) && contents) e.content = slurp(*contents);
    ++e.version;
    log(e.id);
    out = e;
    return std::nullopt;
  }
  // A delete of a file whose version moved on since `base` keeps the file, as the core keeps
  // such a delete as a branch: the file is told again, and comes back to the device.
  std::optional<Error> remove(const std::string& id, const std::optional<ItemVersion>& base = {}) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return Error::fileProvider(FileProviderErrorCode::NoSuchItem);
    if (base && !it->second.dir && !it->second.deleted &&
        textOf(base->metadataVersion) != fmt::format("v{}", it->second.version)) {
      log(id);
      ++kept_deletes_;
      return std::nullopt;
    }
    // A folder's delete takes only what the device was told of: what changed elsewhere since
    // its last change report stays, with the folders holding it, and is told again.
    std::set<std::string> keep;
    if (base && it->second.dir) {
      for (const auto& [kid, k] : entries_) {
        if (k.deleted || k.remote_change <= told_ || !below(kid, id)) continue;
        for (std::string at = kid; at != id; at = entries_.at(at).parent) keep.insert(at);
      }
    }
    if (keep.empty()) {
      mark_deleted(id);
    } else {
      delete_except(id, keep);
    }
    return std::nullopt;
  }
  std::vector<MemoryEntry> all(bool deleted_too = false) const {
    std::lock_guard lock(mu_);
    std::vector<MemoryEntry> out;
    for (const auto& [id, e] : entries_)
      if (deleted_too || !e.deleted) out.push_back(e);
    return out;
  }
  std::int64_t anchor() const {
    std::lock_guard lock(mu_);
    return seq_;
  }
  // The entries changed after `since`, and the anchor they bring the reader to, read at once;
  // none when `since` is no longer covered by the log.
  std::optional<std::pair<std::vector<MemoryEntry>, std::int64_t>> since(std::int64_t since) const {
    std::lock_guard lock(mu_);
    if (since < expired_below_ || since > seq_) return std::nullopt;
    std::map<std::string, MemoryEntry> changed;
    for (const auto& [seq, id] : log_)
      if (seq > since) changed[id] = entries_.at(id);
    std::vector<MemoryEntry> out;
    for (auto& [id, e] : changed) out.push_back(e);
    told_ = seq_;
    return std::pair{std::move(out), seq_};
  }
  // The device is told the service as it is now (a listing, or the anchor it starts from).
  void told() const {
    std::lock_guard lock(mu_);
    told_ = seq_;
  }
  int kept_deletes() const {
    std::lock_guard lock(mu_);
    return kept_deletes_;
  }
  int conflicts() const {
    std::lock_guard lock(mu_);
    return conflicts_;
  }

  // While held, every fetch waits in `fetch_gate` until released.
  void hold_fetches(bool hold) {
    std::lock_guard lock(mu_);
    held_ = hold;
    gate_.notify_all();
  }
  int fetches_waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  void fetch_gate() {
    std::unique_lock lock(mu_);
    ++waiting_;
    gate_.wait(lock, [&] { return !held_; });
    --waiting_;
  }

  // Tells every registered domain's system that the working set changed.
  void signal() {
    FileProviderManager::getDomains([](std::vector<Domain> domains, std::optional<Error>) {
      for (const auto& d : domains)
        if (auto m = FileProviderManager::forDomain(d))
          m->signalEnumerator(ItemIdentifier::workingSet(), [](auto) {});
    });
  }

 private:
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void log(const std::string& id) { log_.emplace_back(++seq_, id); }
  bool take(int& failing) {
    std::lock_guard lock(mu_);
    if (failing <= 0) return false;
    --failing;
    return true;
  }
  std::string add_locked(std::string parent, std::string name, bool dir, std::string content) {
    std::string id = fmt::format("e{}", ++next_id_);
    entries_[id] = MemoryEntry{id, std::move(parent), std::move(name), dir, std::move(content)};
    log(id);
    entries_[id].remote_change = seq_;
    return id;
  }
  void write_locked(const std::string& id, std::string content) {
    auto& e = entries_.at(id);
    e.content = std::move(content);
    ++e.version;
    log(id);
    e.remote_change = seq_;
  }
  void rename_locked(const std::string& id, std::string parent, std::string name) {
    auto& e = entries_.at(id);
    e.parent = std::move(parent);
    e.name = std::move(name);
    ++e.version;
    log(id);
    e.remote_change = seq_;
  }
  bool below(std::string id, const std::string& folder) const {
    for (int depth = 0; depth < 1000 && id != root(); ++depth) {
      id = entries_.at(id).parent;
      if (id == folder) return true;
    }
    return false;
  }
  // Deletes what the folder holds but `keep`, which is told again with the folder.
  void delete_except(const std::string& folder, const std::set<std::string>& keep) {
    log(folder);
    std::vector<std::string> kids;
    for (const auto& [kid, k] : entries_)
      if (k.parent == folder && !k.deleted) kids.push_back(kid);
    for (const auto& kid : kids) {
      if (keep.contains(kid)) {
        delete_except(kid, keep);
      } else {
        mark_deleted(kid);
      }
    }
  }
  void mark_deleted(const std::string& id) {
    auto& e = entries_.at(id);
    if (e.deleted) return;
    e.deleted = true;
    log(id);
    for (auto& [kid, k] : entries_)
      if (k.parent == id) mark_deleted(kid);
  }

  mutable std::mutex mu_;
  std::condition_variable gate_;
  bool held_ = false;
  int waiting_ = 0;
  std::map<std::string, MemoryEntry> entries_;
  std::vector<std::pair<std::int64_t, std::string>> log_;
  std::int64_t seq_ = 0;
  std::int64_t expired_below_ = 0;
  int next_id_ = 0;
  int conflicts_ = 0;
  int kept_deletes_ = 0;
  std::size_t page_size_ = 0;
  std::map<std::string, int> requests_;
  std::map<std::string, int> failing_;
  int creates_failing_ = 0;
  bool disk_full_ = false;
  int changes_failing_ = 0;
  int fetches_failing_ = 0;
  // The change-log number the last change report brought the device to.
  mutable std::int64_t told_ = 0;
  std::vector<Sent> sent_;
};

class MemoryEnumerator final : public Enumerator {
 public:
  MemoryEnumerator(std::shared_ptr<MemoryService> s, ItemIdentifier container)
      : s_(std::move(s)), container_(std::move(container)) {}
  void invalidate() override {}
  // A page is the position of its first item, as decimal text; the first has none.
  void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) override {
    if (container_ == ItemIdentifier::rootContainer() && page.empty()) s_->count("list");
    s_->count("page");
    s_->told();
    if (page.empty() && s_->listing_fails(container_.rawValue)) {
      observer->finishEnumeratingWithError(
          Error::fileProvider(FileProviderErrorCode::ServerUnreachable));
      return;
    }
    std::vector<MemoryEntry> listed;
    for (auto& e : s_->all())
      if (container_ == ItemIdentifier::workingSet() || e.parent == container_.rawValue)
        listed.push_back(std::move(e));
    std::sort(listed.begin(), listed.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    const std::size_t from = page.empty() ? 0 : std::stoul(textOf(page));
    const std::size_t size = s_->page_size() ? s_->page_size() : listed.size();
    std::vector<ItemPtr> items;
    for (std::size_t i = from; i < listed.size() && i < from + size; ++i)
      items.push_back(std::make_shared<MemoryItem>(listed[i]));
    observer->didEnumerateItems(std::move(items));
    std::optional<Page> next;
    if (from + size < listed.size()) next = dataOf(std::to_string(from + size));
    observer->finishEnumeratingUpToPage(std::move(next));
  }
  void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) override {
    s_->count("changes");
    if (s_->changes_fail()) {
      observer->finishEnumeratingWithError(
          Error::fileProvider(FileProviderErrorCode::ServerUnreachable));
      return;
    }
    auto changed = s_->since(std::stoll("0" + textOf(anchor)));
    if (!changed) {
      observer->finishEnumeratingWithError(
          Error::fileProvider(FileProviderErrorCode::SyncAnchorExpired));
      return;
    }
    const auto now = changed->second;
    std::vector<ItemPtr> updated;
    std::vector<ItemIdentifier> deleted;
    for (auto& e : changed->first) {
      if (e.deleted) {
        deleted.push_back({e.id});
      } else {
        updated.push_back(std::make_shared<MemoryItem>(e));
      }
    }
    if (!updated.empty()) observer->didUpdateItems(std::move(updated));
    if (!deleted.empty()) observer->didDeleteItemsWithIdentifiers(std::move(deleted));
    observer->finishEnumeratingChangesUpToSyncAnchor(dataOf(std::to_string(now)), false);
  }
  void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) override {
    s_->told();
    completion(dataOf(std::to_string(s_->anchor())));
  }

 private:
  std::shared_ptr<MemoryService> s_;
  ItemIdentifier container_;
};

class MemoryExtension final : public ReplicatedExtension {
 public:
  MemoryExtension(std::shared_ptr<MemoryService> s, fs::path temporary)
      : s_(std::move(s)), temporary_(std::move(temporary)) {}

  void invalidate() override {}
  ProgressPtr item(ItemIdentifier id, Request, ItemCompletion completion) override {
    auto e = s_->entry(id.rawValue);
    if (!e || e->deleted) {
      completion(nullptr, Error::fileProvider(FileProviderErrorCode::NoSuchItem));
    } else {
      completion(std::make_shared<MemoryItem>(*e), std::nullopt);
    }
    return Progress::withTotalUnitCount(1);
  }
  ProgressPtr fetchContents(ItemIdentifier id, std::optional<ItemVersion>, Request,
                            FetchCompletion completion) override {
    s_->count("fetch");
    s_->fetch_gate();
    if (s_->fetch_fails()) {
      completion(std::nullopt, nullptr,
                 Error::fileProvider(FileProviderErrorCode::ServerUnreachable));
      return Progress::withTotalUnitCount(1);
    }
    auto e = s_->entry(id.rawValue);
    if (!e || e->deleted) {
      completion(std::nullopt, nullptr, Error::fileProvider(FileProviderErrorCode::NoSuchItem));
      return Progress::withTotalUnitCount(1);
    }
    if (s_->disk_full()) {
      completion(std::nullopt, nullptr,
                 Error::posix(std::make_error_code(std::errc::no_space_on_device)));
      return Progress::withTotalUnitCount(1);
    }
    fs::create_directories(temporary_);
    auto file = temporary_ / fmt::format("fetch-{}-{}", id.rawValue, ++fetches_);
    std::ofstream(file, std::ios::binary) << e->content;
    completion(file, std::make_shared<MemoryItem>(*e), std::nullopt);
    return Progress::withTotalUnitCount(1);
  }
  ProgressPtr createItem(ItemPtr t, OptionSet<ItemFields>, std::optional<fs::path> contents,
                         OptionSet<CreateItemOptions>, Request,
                         ChangeCompletion completion) override {
    s_->count("create");
    MemoryEntry e;
    if (auto error = s_->create(t, contents, e)) {
      completion(nullptr, {}, false, error);
    } else {
      completion(std::make_shared<MemoryItem>(e), {}, false, std::nullopt);
    }
    return Progress::withTotalUnitCount(1);
  }
  ProgressPtr modifyItem(ItemPtr item, ItemVersion base, OptionSet<ItemFields> fields,
                         std::optional<fs::path> contents, OptionSet<ModifyItemOptions>, Request,
                         ChangeCompletion completion) override {
    s_->count("modify");
    MemoryEntry e;
    const int conflicts = s_->conflicts();
    if (auto error = s_->modify(item, base, fields, contents, e)) {
      completion(nullptr, {}, false, error);
    } else {
      completion(std::make_shared<MemoryItem>(e), {}, false, std::nullopt);
    }
    // A branch is news to the device that made it: the system hears of it, as from the core.
    if (s_->conflicts() != conflicts) s_->signal();
    return Progress::withTotalUnitCount(1);
  }
  ProgressPtr deleteItem(ItemIdentifier id, ItemVersion base, OptionSet<DeleteItemOptions>,
                         Request, DeleteCompletion completion) override {
    s_->count("delete");
    const int kept = s_->kept_deletes();
    completion(s_->remove(id.rawValue, base));
    if (s_->kept_deletes() != kept) s_->signal();
    return Progress::withTotalUnitCount(1);
  }
  std::expected<std::shared_ptr<Enumerator>, Error> enumerator(ItemIdentifier container,
                                                               Request) override {
    return std::make_shared<MemoryEnumerator>(s_, std::move(container));
  }

 private:
  std::shared_ptr<MemoryService> s_;
  fs::path temporary_;
  std::atomic<int> fetches_{0};
};

}  // namespace vesk::driver::testing
