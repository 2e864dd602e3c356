#pragma once

// The replica's state and its work, shared by the files that define it: replica.cpp (the
// index and its store, the start and the stop), replica_watch.cpp (watching the folder, the
// worker and its queue), replica_local.cpp (local changes going up) and replica_remote.cpp
// (remote changes coming down, and the listings).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "replica_files.hpp"
#include "replica_store.hpp"
#include "vesk/driver/replica.hpp"
#include "vesk/platform/file_manager.hpp"

namespace vesk::driver {

using platform::Domain;
using platform::Error;
using platform::ItemIdentifier;
using platform::ItemPtr;
using platform::ItemVersion;

// Helpers the files of the replica share.
namespace detail {

// What the framework's codes mean, for an error that comes without a text of its own.
inline std::optional<std::string_view> meaning(const Error& e) {
  using C = platform::FileProviderErrorCode;
  using K = platform::CocoaErrorCode;
  if (e.is(C::NotAuthenticated)) return "not signed in";
  if (e.is(C::FilenameCollision)) return "the name is taken";
  if (e.is(C::SyncAnchorExpired)) return "the sync anchor expired";
  if (e.is(C::InsufficientQuota)) return "no storage left";
  if (e.is(C::ServerUnreachable)) return "the service can't be reached";
  if (e.is(C::NoSuchItem)) return "no such item";
  if (e.is(C::CannotSynchronize)) return "can't sync";
  if (e.is(K::FileWriteUnknown)) return "can't write";
  if (e.is(K::FileWriteNoPermission)) return "not allowed";
  if (e.is(K::FeatureUnsupported)) return "not supported";
  return std::nullopt;
}

inline std::string describe(const Error& e) {
  if (auto text = e.localizedDescription())
    return fmt::format("{} {}: {}", e.domain, e.code, *text);
  if (auto text = meaning(e)) return fmt::format("{} {}: {}", e.domain, e.code, *text);
  return fmt::format("{} {}", e.domain, e.code);
}

// Waits for one completion of the extension.
template <class... A>
struct Reply {
  std::function<void(A...)> callback() {
    auto p = std::make_shared<std::promise<std::tuple<A...>>>();
    future = p->get_future();
    return [p](A... a) { p->set_value(std::tuple<A...>(std::move(a)...)); };
  }
  std::tuple<A...> get() { return future.get(); }
  std::future<std::tuple<A...>> future;
};

// Collects a listing.
struct Listing final : platform::EnumerationObserver {
  std::vector<ItemPtr> items;
  std::promise<std::optional<Error>> done;
  void didEnumerateItems(std::vector<ItemPtr> more) override {
    items.insert(items.end(), more.begin(), more.end());
  }
  void finishEnumeratingUpToPage(std::optional<platform::Page> page) override {
    next = std::move(page);
    done.set_value(std::nullopt);
  }
  void finishEnumeratingWithError(Error error) override { done.set_value(std::move(error)); }
  std::optional<platform::Page> next;
};

}  // namespace detail

using namespace files;
using namespace detail;

struct Replica::Impl : std::enable_shared_from_this<Replica::Impl> {
  // A file its writer closed: (domain index, folder id, name).
  using ClosedFile = std::tuple<std::size_t, std::string, std::string>;
  using Holders = std::unordered_multimap<std::uint64_t, std::string>;  // inode → record id

  enum class Side { Local, Service };
  struct LeftOut {
    std::string where;
    std::string why;
  };

  struct DomainState {
    Domain domain;
    fs::path folder;
    fs::path temporary;
    std::shared_ptr<platform::ReplicatedExtension> ext;
    std::map<std::string, Record> records;                               // by id
    std::map<std::string, std::map<std::string, std::string>> children;  // parent → name → id
    std::optional<platform::SyncAnchor> anchor;
    // A first listing that brought nothing, told once a change report that follows it is read.
    bool listing_untold = false;
    // A change report is queued and not yet started: further signals add nothing.
    std::atomic<bool> changes_queued{false};
    // Local files a request refused, with what they were then: not tried again until they
    // change.
    std::map<fs::path, Fingerprint> refused;
    // Local entries whose change waits for the next change report, with their folders: new
    // ones refused because the service has an item of that name this device doesn't show yet
    // (the report brings that item and makes room for it, or frees the name), and moves of
    // items the service no longer has (the report brings the delete; then they go up as new).
    std::map<fs::path, std::string> after_report;
    // Files the service deleted that were not where their records had them (moved here with
    // a folder), by inode, as they were: found elsewhere unchanged, they go as they would
    // have; a placeholder's zeros are no one's bytes.
    std::map<std::uint64_t, Fingerprint> deleted_away;
    // Local files and folders that can't be read, with the reason.
    std::map<fs::path, std::string> unreadable;
    // Local changes that could not go up for a reason that can pass, with the reason.
    std::map<fs::path, std::string> waiting;
    // Local entries the replica doesn't send and items of the service it can't show, by
    // (side, path or item id), with where they are or would be and why: each told once, and
    // counted until it goes, or is sent or shown.
    std::map<std::pair<Side, std::string>, LeftOut> left_out;
    // Items whose remote change could not be applied yet: the file was edited, moved or held
    // open for writing here, or its bytes could not be had. Tried again after local changes
    // went up. They are also in the store (`held_stored`), so that a restart tries them
    // again: the report that brought the change is behind the anchor by then.
    std::set<std::string> held;
    std::set<std::string> held_stored;
  };

  // What the report being applied changes as a whole: the items it deletes and the known
  // items it moves; a known item that stood in the way of another's move waits under a name
  // of the replica's own until its own move.
  struct Report {
    std::unordered_set<std::string> deleted;
    std::unordered_set<std::string> moving;
    std::map<std::string, fs::path> displaced;
  };
  Report* report = nullptr;
  // Applies `r` as the report being applied until it goes out of scope, and then ends it.
  struct Applying {
    Impl& self;
    std::size_t di;
    Applying(Impl& s, std::size_t d, Report& r) : self(s), di(d) { self.report = &r; }
    Applying(const Applying&) = delete;
    Applying& operator=(const Applying&) = delete;
    ~Applying() { self.end_report(di); }
  };

  explicit Impl(ReplicaOptions o);

  ReplicaOptions options;
  // The replica's folder, held open from the start: every path beneath it is reached from
  // there one name at a time, never through a link.
  files::Tree tree;
  std::vector<std::unique_ptr<DomainState>> domains;  // fixed once started
  std::unique_ptr<ReplicaStore> store;

  // The worker.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  // The scan waiting in the queue, and the folders and the known files it is to look at
  // (scan_later).
  bool scan_queued = false;
  std::set<std::pair<std::size_t, std::string>> scan_dirs;
  std::set<ClosedFile> scan_files;
  bool scan_all = false;
  std::thread worker;
  // Set once the crash hook stopped the worker: nothing more is done.
  bool dead = false;
  // Folders to scan again once a pause is over, for changes that failed for a reason that can
  // pass; the pause doubles with each retry until something goes through. Guarded by mu; the
  // watcher keeps the time, woken through retry_fd when a retry is asked for.
  std::set<std::pair<std::size_t, std::string>> retry_dirs;
  std::chrono::steady_clock::time_point retry_at;
  int retries_in_a_row = 0;
  int retry_fd = -1;
  // Why the latest request failed, when it did.
  std::optional<Error> last_error;

  // inotify: watch descriptor → the folder watched (domain index, folder id, its path when
  // watched); guarded by watch_mu. The path only tells the watcher how large a closed file
  // is, which decides no more than how soon it is looked at.
  struct Watched {
    std::size_t di;
    std::string id;
    fs::path path;
  };
  int inotify_fd = -1;
  int wake_fd = -1;
  std::thread watcher;
  std::mutex watch_mu;
  std::map<int, Watched> watches;

  // ---------------------------------------------------------------------------------------
  // Plumbing: what a scan sent is told from replica_local.cpp; the crash hook, the worker and
  // its queue are in replica_watch.cpp.

  void say(std::string_view line) { options.say(line); }

  // What a scan of local changes sent: told line by line while it is a few changes, else
  // summed up once the scan ends, so that a large copy into the folder is one line.
  enum class Sent { New, Change, Move, Delete };
  static constexpr std::size_t kSentLines = 10;
  int scanning = 0;
  std::vector<std::tuple<std::size_t, Sent, std::string>> sent_lines;

  void sent(const DomainState& d, Sent kind, std::string line);

  void tell_sent();

  // Where a crash would leave the folder and the store apart: the test hook may stop the
  // replica here.
  void crash_point(std::string_view point);

  // Where a test may change what the replica just looked at (see ReplicaOptions::meanwhile).
  void test_point(std::string_view point) {
    if (options.meanwhile) options.meanwhile(point);
  }

  bool stopping_now();

  void post(std::function<void()> work);

  // Scans the folders (every one with `all`) once the work in hand is done. While a scan waits
  // its turn, the folders asked for meanwhile join it: a long listing, whose writes bring a
  // batch of local events every half second, is followed by one scan, not one per batch.
  void scan_later(std::set<std::pair<std::size_t, std::string>> dirs, bool all,
                  std::set<ClosedFile> files = {});

  void run_worker();

  // ---------------------------------------------------------------------------------------
  // Files beneath the folder, by path, each reached through `tree`. Where a check guards what
  // follows, the two act on the entry's folder opened once (files::At).

  Seen look(const fs::path& p) const { return files::look(tree.at(p)); }
  bool open_for_writing(const fs::path& p) const { return files::open_for_writing(tree.at(p)); }
  bool rename_no_replace(const fs::path& from, const fs::path& to) const {
    return files::rename_no_replace(tree.at(from), tree.at(to));
  }
  bool remove_file(const fs::path& p) const { return files::remove_file(tree.at(p)); }
  // The record of `was` after this device moved it, from the service's answer `item`.
  Record moved_as(const Record& was, const ItemPtr& item);
  // Notes the file `fp` as one the service deleted, not where its record had it; and drops
  // the note once it is found.
  void deleted_away_at(DomainState& d, const Fingerprint& fp);
  void found_deleted_away(DomainState& d, std::uint64_t ino);
  // Whether the file `fp` is one the service deleted, unchanged since.
  static bool deleted_away(const DomainState& d, const Fingerprint& fp) {
    auto it = d.deleted_away.find(fp.ino);
    return it != d.deleted_away.end() && it->second == fp;
  }
  // A placeholder appended to before its bytes came gets them under what was appended;
  // false when they can't be had now.
  bool filled_under_append(DomainState& d, Record& r, const fs::path& path);
  bool untouched_placeholder(const fs::path& p, std::int64_t size) const {
    return files::untouched_placeholder(tree.at(p), size);
  }
  std::optional<Fingerprint> placeholder_file(const fs::path& p, std::int64_t size) const {
    return files::placeholder_file(tree.at(p), size);
  }

  // ---------------------------------------------------------------------------------------
  // Paths and the index (replica.cpp)

  static std::string root() { return ItemIdentifier::rootContainer().rawValue; }

  // The path of an item, or none when a parent is unknown or a folder on the way (the item's
  // own, when it is one) is a link: the replica never reads, writes or deletes through one.
  std::optional<fs::path> path_of(const DomainState& d, const std::string& id) const;

  std::optional<std::string> child(const DomainState& d, const std::string& parent,
                                   const std::string& name) const;

  // Takes `r` into the index and, unless `write` is false (the caller writes it later), into
  // the store.
  void put(DomainState& d, Record r, bool write = true);

  // Writes what the replica now holds of an item, before anything else happens.
  void persist(const DomainState& d, const Record& r);

  void persist_anchor(const DomainState& d);

  void remember_failed(const DomainState& d, const std::string& why);

  // Forgets an item and everything below it.
  void forget(DomainState& d, const std::string& id);

  // Gives each domain a folder of its own, kept in the store for good: the one it had, or its
  // display name (its identifier when the name can't name a folder) with " 2", " 3"... added
  // while another domain, of this run or an earlier one, has that folder.
  std::vector<std::expected<std::string, std::string>> folder_names(
      const std::vector<Domain>& list, const std::map<std::string, ReplicaStore::DomainRow>& stored);

  // The longest name a folder can have, in bytes.
  static constexpr std::size_t kLongestName = 255;

  // `name` with its control characters replaced by "_".
  static std::string folder_name(std::string name);

  // `base` shortened so that with `suffix` it fits a folder's name, cut between characters.
  static std::string fitted(std::string base, std::string_view suffix);

  // Empties the temporary directory: what a run left there is of no further use.
  void empty_temporary();

  // Whether a stored record can name a file inside its domain's folder: stored names are
  // checked as the service's are, so that a damaged or planted index can't reach outside.
  static bool sound(const Record& r);

  // Reads what the store holds of a domain; an index file of an earlier version is moved
  // into the store first.
  void load(DomainState& d, const std::optional<std::string>& anchor);

  void migrate(DomainState& d, std::vector<Record>& records);

  // ---------------------------------------------------------------------------------------
  // Watching, and the pause before a retry (replica_watch.cpp)

  void watch(std::size_t di, const std::string& id, const fs::path& dir);

  // What the watcher gathers until it hands a batch to the worker.
  struct Gathered {
    std::set<std::pair<std::size_t, std::string>> dirs;  // folders to scan
    std::set<ClosedFile> closed;                         // files their writers closed
    bool everything = false;                             // events were lost
    // Whether every event gathered is a writer closing a file it wrote and left non-empty.
    bool closes_only = true;
    bool empty() const { return dirs.empty() && closed.empty() && !everything; }
  };

  void run_watcher();

  // Scans the folder again once a pause is over.
  void retry_later(std::pair<std::size_t, std::string> dir);

  // How long until the retry asked for is due, in milliseconds; none when none is asked for.
  std::optional<int> retry_due();

  // Reads the events the system holds and takes them into `gathered`. Whether a change was
  // among them.
  bool read_events(char* buf, std::size_t size, Gathered& gathered);

  // ---------------------------------------------------------------------------------------
  // Requests (replica_local.cpp)

  std::optional<ItemPtr> create(DomainState& d, const std::string& parent, const std::string& name,
                                bool dir, std::optional<fs::path> contents);

  std::optional<ItemPtr> modify(DomainState& d, const Record& r,
                                std::optional<std::string> new_parent,
                                std::optional<std::string> new_name,
                                std::optional<fs::path> contents);

  bool remove(DomainState& d, const Record& r);


  // A copy of the local file `file`, reached at `at`, taken while nobody wrote to it, and what
  // the file was then; none while it changes under the copy, or while it can't be read (which
  // is told).
  std::optional<std::pair<fs::path, Fingerprint>> snapshot(DomainState& d, const fs::path& file,
                                                           const files::At& at);

  // Local files and folders the replica can't read, with the reason; told when they become
  // so, and counted for the status.
  void unreadable(DomainState& d, const fs::path& p, std::string reason);

  // Whether `p` was unreadable until now.
  bool readable(DomainState& d, const fs::path& p);

  void count_unreadable();

  // Whether a request's error can pass by itself (the disk or the service comes back, the
  // user signs in): the change then waits and is tried again; any other is a refusal.
  static bool passing(const Error& e);

  // A local change in the folder `dir` that could not go up for a reason that can pass:
  // counted, told once, and tried again after a pause.
  void wait_for(std::size_t di, const std::string& dir, const fs::path& path,
                const std::optional<Error>& why);

  // A local change that went up: no longer waiting.
  void went_up(DomainState& d, const fs::path& path);

  void count_waiting();

  // A local entry the replica doesn't send, or an item of the service it can't show (by its
  // path or id `key`): told when it is first left out, or for another reason, and counted.
  void leave_out(DomainState& d, Side side, const std::string& key, std::string where,
                 std::string why);

  // Sent or shown after all, or gone: no longer counted.
  void taken_in(DomainState& d, Side side, const std::string& key);

  void count_left_out();

  Record record_of(const ItemPtr& item);

  // ---------------------------------------------------------------------------------------
  // Local changes (replica_local.cpp)

  struct Found {
    std::size_t di;
    std::string parent;
    std::string name;
    fs::path path;
    Seen seen;
  };

  void reconcile(const std::set<std::pair<std::size_t, std::string>>& batch, bool all,
                 const std::set<ClosedFile>& closed = {});

  // While set, a scan sends no delete of a folder: it notes the folder's parent here instead.
  std::set<std::pair<std::size_t, std::string>>* deferring = nullptr;

  // The item whose inode the new name `f` holds while its recorded path no longer does
  // (nothing there, or something of another kind): moved there from a folder the scan
  // doesn't cover.
  std::optional<std::string> left_for(const DomainState& d, const Found& f,
                                      const Holders& holders) const;

  // The ids of the records that hold `ino` now, out of `holders`.
  static std::vector<std::string> still_holding(const DomainState& d, const Holders& holders,
                                                std::uint64_t ino);

  // Whether the file of inode `ino` found under the name of `id` is another known file moved
  // there: a record other than `id` holds that inode, which its own path no longer holds.
  bool moved_here(const DomainState& d, const std::string& id, std::uint64_t ino,
                  const Holders& holders) const;

  // Moves a known item to a name of the replica's own at the service, out of the way of
  // another's move to its name; its own move follows in the same scan.
  void step_aside(DomainState& d, const std::string& id);

  // Whether `r`'s kind is at `path`; for a file, the file with inode `ino`.
  bool still_there(const fs::path& path, const Record& r, std::uint64_t ino) const;

  // Every inode in the domain's folder with what is there; links are not followed
  // and the replica's own names are left out.
  std::map<std::uint64_t, Seen> inodes(const DomainState& d) const;

  // Whether the missing item `r` is still in the domain's folder (`on_disk`) under a name the
  // index doesn't know: moved to a place this scan doesn't cover, whose own scan sends the
  // move. An inode the index has under another item too is a second link, which stays.
  static bool moved_unseen(const DomainState& d, const Record& r,
                           const std::map<std::uint64_t, Seen>& on_disk, const Holders& holders);

  // Before the folder `dir` deleted here is deleted at the service: the items held because
  // the service moved them into it, which this device still shows elsewhere, are moved back
  // at the service, and those it never showed (they could not be made in the folder) go
  // beside the folder, so that the delete does not take them. Under a free name where theirs
  // is taken there. False when one of them could not be moved: the delete waits.
  bool keep_out(DomainState& d, const std::string& dir);

  // Sends a new local file or folder (and a folder's contents) to the extension.
  void create_local(const Found& f);

  // ---------------------------------------------------------------------------------------
  // Remote changes (replica_remote.cpp)

  void opened(std::size_t di, const std::string& dir, const std::string& name);

  // Fetches a file's contents: the file they are in and the item they are of.
  std::optional<std::pair<fs::path, ItemPtr>> fetch(DomainState& d, const std::string& id);

  // Takes what a fetch brought, and the file it left, into the record of its item.
  static void fetched(Record& r, const ItemPtr& item, const Fingerprint& placed);

  // Fetches a file's contents and puts them in place of what the replica left there.
  void hydrate(DomainState& d, const std::string& id);

  // Moves `file` to `target` when `target` is still what the replica left there (`expected`)
  // and no process has it open for writing: a writer's further bytes would go to the file
  // taken away. Gives what it left. The exchange is undone when the file was edited between
  // the check and the exchange.
  std::optional<Fingerprint> put_in_place(DomainState& d, const fs::path& file,
                                          const fs::path& target, const Fingerprint& expected);

  // A placeholder of `size` bytes in place of the file the replica left at `target`.
  std::optional<Fingerprint> placeholder(DomainState& d, const fs::path& target, std::int64_t size,
                                         const Fingerprint& expected);

  // Brings the new file `file` to `target`, where nothing is yet: it is moved beside its
  // place under a name of the replica's own, the record of item `id` takes what it is there
  // (`fill`) and is written, and only then does the file take its name; a crash between the
  // two leaves a record that knows its file (the next scan puts it in place). False, with
  // the item forgotten, when it can't be moved, or when the name was taken meanwhile: what
  // took it is kept and the item comes in beside it.
  bool bring_in(std::size_t di, const std::string& id, const fs::path& file,
                const fs::path& target, const std::function<void(Record&, const Fingerprint&)>& fill);

  // The new file `aside` could not take the name `there` (`target`) of item `id`: both go. What took
  // the name meanwhile is kept and the item comes in beside it; any other reason leaves the
  // item out.
  void not_in_place(std::size_t di, const std::string& id, const files::At& aside,
                    const files::At& there, const fs::path& target);

  // A new file of the report being applied, recorded in the index only, and where it goes.
  struct Arrival {
    std::string id;
    std::string parent;
    std::string name;
    fs::path target;
  };

  // What a listing keeps while it applies its pages one by one.
  struct Relisting {
    // What the replica held before that no page has listed yet: gone once the listing ends.
    std::unordered_set<std::string> unlisted;
    // New items held back to the end: their parent is not known yet, or an item the replica
    // holds has their name, and may leave it in a later page.
    std::vector<Record> deferred;
    // New files recorded in the index and not laid out yet: a listing writes and lays out its
    // new files a thousand at a time, as each write of the store costs the pages it touches,
    // while the folders listed ahead come in.
    std::vector<Arrival> arrivals;
  };
  static constexpr std::size_t kArrivalsAtOnce = 1000;

  // Applies the items the extension reported, parents before children. Within a listing, new
  // items whose parent or name has to wait go to the listing's deferred ones.
  void apply(std::size_t di, std::vector<Record> pending, std::vector<ItemIdentifier> deleted,
             Relisting* listing = nullptr);

  // Whether what the service says of an item (`r`) moves or renames it from where the
  // replica has it.
  static bool moves(const DomainState& d, const Record& r);

  // The records of reported items; each item is let go once read.
  std::vector<Record> records_of(std::vector<ItemPtr> items);

  // Puts back what waits under a name of the replica's own at the end of a report, and lets
  // go of the report.
  void end_report(std::size_t di);

  // The item `id`, moved out of the way to `aside`, takes its recorded name back, or a free
  // one beside it when that was taken meanwhile (its record follows, and the service's name
  // is applied again later).
  void put_back(std::size_t di, const std::string& id, const fs::path& aside);

  // Moves the known item that holds `name` in the folder `parent` out of the way of
  // `mover`'s move, when the report being applied moves it too.
  bool make_room(std::size_t di, const std::string& parent, const std::string& name,
                 const std::string& mover);

  // The service moved the folder at `path` into `parent`, which the user moved into that
  // folder here meanwhile (itself or a folder holding it). That move can't go up, as no folder
  // holds itself: the folder the user moved goes back where the service has it, so that this
  // one can move in. Whether it went back.
  bool unnest(std::size_t di, const fs::path& path, const std::string& parent);

  // Where the folder with inode `ino` is beneath `top`, or none.
  std::optional<fs::path> folder_below(const fs::path& top, std::uint64_t ino) const;

  // A local file the service doesn't know yet that holds the name a known item moves to:
  // it takes a free name beside it, and goes up from there as an item of its own.
  bool local_steps_aside(std::size_t di, const std::string& parent, const fs::path& target);

  // The current item `id` as the extension has it; none when it is gone or can't be read.
  std::optional<ItemPtr> current_item(DomainState& d, const std::string& id);

  // Applies again the remote changes that were held back (see `held`).
  void retry_held();

  void retry_held_once(std::size_t di);

  void hold(DomainState& d, const std::string& id);
  // No longer held: applied, or void.
  void unhold(DomainState& d, const std::string& id);

  // Holds an item whose bytes could not be had, and asks for a retry after a pause.
  void hold_and_retry(DomainState& d, const std::string& id);

  // The index of a domain in `domains`.
  std::size_t index_of(const DomainState& d) const;

  // `folder`, when given, is the path of the item's parent, looked up already.
  void apply_one(std::size_t di, Record r, bool retrying = false,
                 const std::optional<fs::path>* folder = nullptr);

  // A new item whose name this device holds already, for an item the service may not have
  // (a local creation the service refused for the name, or one a crash kept the replica from
  // recording). Both are kept: the new item comes in under a free name, which is sent to the
  // service, and the local one goes up again as an item of its own.
  void collide(std::size_t di, Record r, const std::optional<std::string>& recorded);

  // `name` with " <n>" before its extension, as the system names a copy beside its original.
  static std::string numbered(const std::string& name, int n);

  // The first numbered form of `name` that neither the index nor the disk has in the folder
  // `parent` (at `folder`); none after 98 tries.
  std::optional<std::string> free_name(const DomainState& d, const std::string& parent,
                                       const fs::path& folder, const std::string& name);

  // Sends a local item (and what a folder holds) again as a new one: the service never took
  // it under its name. The extension forgets its copy first.
  void resend(std::size_t di, const std::string& id);

  void materialize(std::size_t di, Record r, const fs::path& target);

  // The new files of the report being applied (of a listing, some pages of it): once the
  // report's other items are applied, their placeholders are made beside their places under
  // names of the replica's own, their records written to the store with where they are in one
  // transaction, and only then do the files take their names (see arrive).
  std::vector<Arrival>* arriving = nullptr;

  // Lays out the files that arrived so far in the report being applied.
  void settle(std::size_t di);

  void arrive(std::size_t di, const std::vector<Arrival>& arrivals);

  // Puts a recorded file that is not on disk yet at `target`: with `hydrate_all` once all its
  // bytes are here (until then nothing shows, and it is tried again after a pause), else as a
  // placeholder.
  void place(std::size_t di, const std::string& id, const fs::path& target);

  // A new item that could not be made at `target` (errno tells why): forgotten, and tried
  // again after the local changes went up when its folder is not where the index has it (moved
  // here meanwhile), else after a pause.
  void cant_make(DomainState& d, const std::string& id, const fs::path& target);

  // A local file made under the name of a new item while the item came down, or before it
  // was laid out: the file is not the item's and its bytes never become the item's, nor do
  // the item's replace them. Both are kept, as when the name was taken before.
  void taken_meanwhile(std::size_t di, const Record& incoming);

  void remove_local(std::size_t di, const std::string& id);

  // Removes the file at `at` (`path`, in the folder `parent`) when it is still `expected` and
  // no process writes it; else it stays, under its name or a free one. Whether it went.
  bool remove_unchanged(const DomainState& d, const std::string& parent, const fs::path& path,
                        const files::At& at, const Fingerprint& expected);

  // ---------------------------------------------------------------------------------------
  // Enumeration (replica_remote.cpp)

  // The listing of a container, its pages asked for one at a time.
  struct Lister {
    std::shared_ptr<platform::Enumerator> e;
    std::shared_ptr<Listing> observer;  // of the page asked for
    std::future<std::optional<Error>> done;

    void ask(platform::Page page) {
      observer = std::make_shared<Listing>();
      done = observer->done.get_future();
      e->enumerateItems(observer, std::move(page));
    }
    // Lets go of a listing not read to its end, once the page asked for is in.
    void abandon() {
      done.wait();
      e->invalidate();
    }
  };

  // Starts listing a container: its first page is asked for.
  std::expected<Lister, Error> start_listing(DomainState& d, const ItemIdentifier& container);

  // Reads a container's listing page by page, handing each page's items to `each_page` as
  // it comes.
  std::optional<Error> list(Lister l, const std::function<void(std::vector<ItemPtr>)>& each_page);

  // How many folders' listings go on, the extension's work, while the replica applies the
  // one before them.
  static constexpr std::size_t kListingsAhead = 8;

  std::optional<platform::SyncAnchor> current_anchor(DomainState& d);

  // Lists the whole tree, folder by folder from the root, as a person browsing it would make
  // the system do; the extension lists each folder on the service. Each page is applied as it
  // comes; what the replica held that the listing left out is gone at the end.
  void enumerate_afresh(std::size_t di);

  void changes(std::size_t di);

  void begin(std::size_t di);
};

}  // namespace vesk::driver
