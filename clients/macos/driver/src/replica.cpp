#include "vesk/driver/replica.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vesk/driver/status_line.hpp"
#include "replica_store.hpp"
#include "vesk/platform/file_manager.hpp"
#include "vesk/types/json.hpp"

namespace vesk::driver {

namespace fs = std::filesystem;
namespace json = types::json;
using platform::Domain;
using platform::Error;
using platform::ItemIdentifier;
using platform::ItemPtr;
using platform::ItemVersion;

namespace {

// Names the replica uses for its own files; never taken for the user's.
constexpr std::string_view kOwnPrefix = ".vesk";

// The local changes of a batch are gathered until none came for kQuietBatch, but for no
// longer than kLongestBatch while further changes keep coming.
constexpr std::chrono::milliseconds kQuietBatch{100};
constexpr std::chrono::milliseconds kLongestBatch{500};

// A file the replica brings into a folder is made there under a name of its own beginning
// so, and takes its name once where it is has been written down.
constexpr std::string_view kIncoming = ".vesk-in-";

bool own_name(std::string_view name) { return name.starts_with(kOwnPrefix); }

// Whether `name` names one entry of a folder, and not one of the replica's own.
bool usable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
         !own_name(name);
}

std::string describe(const Error& e) {
  if (auto text = e.localizedDescription())
    return fmt::format("{} {}: {}", e.domain, e.code, *text);
  return fmt::format("{} {}", e.domain, e.code);
}

enum class Kind { Missing, File, Dir, Other };

struct Seen {
  Kind kind = Kind::Missing;
  Fingerprint fp;
};

Seen seen_of(const struct stat& st) {
  Seen s;
  s.kind = S_ISREG(st.st_mode) ? Kind::File : S_ISDIR(st.st_mode) ? Kind::Dir : Kind::Other;
  s.fp.ino = st.st_ino;
  if (s.kind == Kind::File) {
    s.fp.size = st.st_size;
    s.fp.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return s;
}

Seen look(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return seen_of(st);
}

// Thrown at a point the crash hook chose: the replica stops there as a killed process would.
struct Crashed {};

// Whether a process holds `path` open for writing. The kernel grants a read lease only on a
// file that no one has open for writing; where leases can't be had at all, no writer is seen.
bool open_for_writing(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool writers = false;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  } else {
    writers = errno == EAGAIN;
  }
  ::close(fd);
  return writers;
}

std::string random_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return fmt::format("{:016x}", gen());
}

bool exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Makes the folder `dir` (its parent exists), or takes the one there, which must be a real
// folder of this user: a link in its place would take the replica's writes, and its deletes,
// somewhere else.
std::expected<void, std::string> own_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("can't make {}: {}", dir.string(), std::strerror(errno)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(fmt::format("can't read {}: {}", dir.string(), std::strerror(errno)));
  if (S_ISLNK(st.st_mode))
    return std::unexpected(fmt::format("{} is a symbolic link; not used", dir.string()));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(fmt::format("{} is not a folder; not used", dir.string()));
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("{} belongs to another user; not used", dir.string()));
  return {};
}

// Copies the regular file `from` to the new file `to` without following a link at `from`;
// 0, or the error number.
int copy_no_follow(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st {};
  int error = ::fstat(in, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  int out = error ? -1 : ::open(to.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (!error && out < 0) error = errno;
  std::vector<char> buf(error ? 0 : 256 * 1024);
  while (!error) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : 0;
      break;
    }
    for (ssize_t done = 0; !error && done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno != EINTR) error = errno;
      done += std::max<ssize_t>(w, 0);
    }
  }
  ::close(in);
  if (out >= 0 && ::close(out) != 0 && !error) error = errno;
  if (error && out >= 0) ::unlink(to.c_str());
  return error;
}

// The index file of earlier versions.
struct Index {
  std::optional<std::string> anchor;
  std::vector<Record> records;

  static constexpr auto json() {
    namespace j = types::json;
    using R = Index;
    return j::record<R>("Index", j::field_omit_absent("anchor", &R::anchor),
                        j::field("records", &R::records));
  }
};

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

// Collects a change report.
struct ChangeReport final : platform::ChangeObserver {
  std::vector<ItemPtr> updated;
  std::vector<ItemIdentifier> deleted;
  platform::SyncAnchor anchor;
  bool more = false;
  std::promise<std::optional<Error>> done;
  void didUpdateItems(std::vector<ItemPtr> items) override {
    updated.insert(updated.end(), items.begin(), items.end());
  }
  void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> ids) override {
    deleted.insert(deleted.end(), ids.begin(), ids.end());
  }
  void finishEnumeratingChangesUpToSyncAnchor(platform::SyncAnchor a, bool moreComing) override {
    anchor = std::move(a);
    more = moreComing;
    done.set_value(std::nullopt);
  }
  void finishEnumeratingWithError(Error error) override { done.set_value(std::move(error)); }
};

// What the system knows of a new item it asks the extension to create.
std::shared_ptr<platform::ItemTemplate> make_template(std::string parent, std::string name,
                                                      bool dir) {
  auto t = std::make_shared<platform::ItemTemplate>();
  t->parent = ItemIdentifier{std::move(parent)};
  t->name = std::move(name);
  if (dir) {
    t->type = platform::UTType::folder();
  } else {
    auto ext = platform::pathExtension(t->name);
    t->type = platform::UTType::withFilenameExtension(ext, platform::UTType::data());
    if (!t->type) t->type = platform::UTType::data();
  }
  return t;
}

}  // namespace

struct Replica::Impl : std::enable_shared_from_this<Replica::Impl> {
  // A file its writer closed: (domain index, folder id, name).
  using ClosedFile = std::tuple<std::size_t, std::string, std::string>;
  using Holders = std::unordered_multimap<std::uint64_t, std::string>;  // inode → record id

  struct DomainState {
    Domain domain;
    fs::path folder;
    fs::path temporary;
    std::shared_ptr<platform::ReplicatedExtension> ext;
    std::map<std::string, Record> records;                               // by id
    std::map<std::string, std::map<std::string, std::string>> children;  // parent → name → id
    std::optional<platform::SyncAnchor> anchor;
    // A change report is queued and not yet started: further signals add nothing.
    std::atomic<bool> changes_queued{false};
    // Local files a request refused, with what they were then: not tried again until they
    // change.
    std::map<fs::path, Fingerprint> refused;
    // Local files and folders that can't be read, with the reason.
    std::map<fs::path, std::string> unreadable;
    // Local changes that could not go up for a reason that can pass, with the reason.
    std::map<fs::path, std::string> waiting;
    // Items whose remote change could not be applied yet: the file was edited, moved or held
    // open for writing here, or its bytes could not be had. Tried again after local changes
    // went up.
    std::set<std::string> held;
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

  explicit Impl(ReplicaOptions o) : options(std::move(o)) {
    if (!options.say) {
      options.say = [](std::string_view line) {
        std::cerr << printable(line) << '\n' << std::flush;
      };
    }
  }

  ReplicaOptions options;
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
  // Plumbing

  void say(std::string_view line) { options.say(line); }

  // What a scan of local changes sent: told line by line while it is a few changes, else
  // summed up once the scan ends, so that a large copy into the folder is one line.
  enum class Sent { New, Change, Move, Delete };
  static constexpr std::size_t kSentLines = 10;
  int scanning = 0;
  std::vector<std::tuple<std::size_t, Sent, std::string>> sent_lines;

  void sent(const DomainState& d, Sent kind, std::string line) {
    if (scanning == 0) return say(line);
    std::size_t di = 0;
    while (domains[di].get() != &d) ++di;
    sent_lines.emplace_back(di, kind, std::move(line));
  }

  void tell_sent() {
    auto lines = std::exchange(sent_lines, {});
    if (lines.size() <= kSentLines) {
      for (const auto& [di, kind, line] : lines) say(line);
      return;
    }
    std::map<std::size_t, std::array<std::size_t, 4>> counts;
    for (const auto& [di, kind, line] : lines) ++counts[di][static_cast<std::size_t>(kind)];
    for (const auto& [di, n] : counts) {
      constexpr std::array<const char*, 4> what = {"new", "changed", "moved", "deleted"};
      std::string parts;
      for (std::size_t k = 0; k < n.size(); ++k) {
        if (n[k] == 0) continue;
        parts += fmt::format("{}{} {}", parts.empty() ? "" : ", ", n[k], what[k]);
      }
      say(fmt::format("{}: queued {} local changes ({})", domains[di]->domain.displayName,
                      n[0] + n[1] + n[2] + n[3], parts));
    }
  }

  // Where a crash would leave the folder and the store apart: the test hook may stop the
  // replica here.
  void crash_point(std::string_view point) {
    if (options.crash_at && options.crash_at(point)) {
      dead = true;
      throw Crashed{};
    }
  }

  bool stopping_now() {
    std::lock_guard lock(mu);
    return stopping;
  }

  void post(std::function<void()> work) {
    std::lock_guard lock(mu);
    if (stopping) return;
    queue.push_back(std::move(work));
    cv.notify_all();
  }

  // Scans the folders (every one with `all`) once the work in hand is done. While a scan waits
  // its turn, the folders asked for meanwhile join it: a long listing, whose writes bring a
  // batch of local events every half second, is followed by one scan, not one per batch.
  void scan_later(std::set<std::pair<std::size_t, std::string>> dirs, bool all,
                  std::set<ClosedFile> files = {}) {
    std::lock_guard lock(mu);
    if (stopping) return;
    scan_dirs.merge(dirs);
    scan_files.merge(files);
    scan_all = scan_all || all;
    if (std::exchange(scan_queued, true)) return;
    queue.push_back([self = shared_from_this()] {
      std::set<std::pair<std::size_t, std::string>> dirs;
      std::set<ClosedFile> files;
      bool all = false;
      {
        std::lock_guard lock(self->mu);
        dirs = std::exchange(self->scan_dirs, {});
        files = std::exchange(self->scan_files, {});
        all = std::exchange(self->scan_all, false);
        self->scan_queued = false;
      }
      self->reconcile(dirs, all, files);
      self->retry_held();
    });
    cv.notify_all();
  }

  void run_worker() {
    pthread_setname_np(pthread_self(), "vesk-replica");
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      auto work = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      if (!dead) {
        try {
          work();
        } catch (const Crashed&) {
          dead = true;
        }
      }
      work = nullptr;
      lock.lock();
    }
  }

  // ---------------------------------------------------------------------------------------
  // Paths and the index

  static std::string root() { return ItemIdentifier::rootContainer().rawValue; }

  // The path of an item, or none when a parent is unknown or a folder on the way (the item's
  // own, when it is one) is a link: the replica never reads, writes or deletes through one.
  std::optional<fs::path> path_of(const DomainState& d, const std::string& id) const {
    if (is_link(d.folder)) return std::nullopt;
    if (id == root()) return d.folder;
    std::vector<const Record*> chain;
    std::string at = id;
    for (int depth = 0; at != root(); ++depth) {
      auto it = d.records.find(at);
      if (it == d.records.end() || depth > 4096) return std::nullopt;
      chain.push_back(&it->second);
      at = it->second.parent;
    }
    fs::path p = d.folder;
    for (auto r = chain.rbegin(); r != chain.rend(); ++r) {
      auto aside = report ? report->displaced.find((*r)->id) : decltype(report->displaced.end()){};
      p = report && aside != report->displaced.end() ? aside->second : p / (*r)->name;
      if ((*r)->dir && is_link(p)) return std::nullopt;
    }
    return p;
  }

  std::optional<std::string> child(const DomainState& d, const std::string& parent,
                                   const std::string& name) const {
    auto it = d.children.find(parent);
    if (it == d.children.end()) return std::nullopt;
    auto c = it->second.find(name);
    if (c == it->second.end()) return std::nullopt;
    return c->second;
  }

  // Takes `r` into the index and, unless `write` is false (the caller writes it later), into
  // the store.
  void put(DomainState& d, Record r, bool write = true) {
    if (auto old = d.records.find(r.id); old != d.records.end()) {
      auto& siblings = d.children[old->second.parent];
      if (auto s = siblings.find(old->second.name); s != siblings.end() && s->second == r.id) {
        siblings.erase(s);
      }
    }
    d.children[r.parent][r.name] = r.id;
    if (write) persist(d, r);
    d.records[r.id] = std::move(r);
  }

  // Writes what the replica now holds of an item, before anything else happens.
  void persist(const DomainState& d, const Record& r) {
    if (auto w = store->put(d.domain.identifier.rawValue, r); !w) remember_failed(d, w.error());
  }

  void persist_anchor(const DomainState& d) {
    std::optional<std::string> text;
    if (d.anchor) text = platform::textOf(*d.anchor);
    if (auto w = store->set_anchor(d.domain.identifier.rawValue, text); !w)
      remember_failed(d, w.error());
  }

  void remember_failed(const DomainState& d, const std::string& why) {
    say(fmt::format("{}: can't save the index: {}", d.domain.displayName, why));
  }

  // Forgets an item and everything below it.
  void forget(DomainState& d, const std::string& id) {
    auto it = d.records.find(id);
    if (it == d.records.end()) return;
    if (auto kids = d.children.find(id); kids != d.children.end()) {
      std::vector<std::string> ids;
      for (const auto& [name, kid] : kids->second) ids.push_back(kid);
      for (const auto& kid : ids) forget(d, kid);
      d.children.erase(id);
    }
    auto& siblings = d.children[it->second.parent];
    if (auto s = siblings.find(it->second.name); s != siblings.end() && s->second == id) {
      siblings.erase(s);
    }
    if (auto w = store->erase(d.domain.identifier.rawValue, id); !w) remember_failed(d, w.error());
    d.records.erase(it);
  }

  // Gives each domain a folder of its own, kept in the store for good: the one it had, or its
  // display name (its identifier when the name can't name a folder) with " 2", " 3"... added
  // while another domain, of this run or an earlier one, has that folder.
  std::vector<std::expected<std::string, std::string>> folder_names(
      const std::vector<Domain>& list, const std::map<std::string, ReplicaStore::DomainRow>& stored) {
    std::set<std::string> taken;
    for (const auto& [id, row] : stored) taken.insert(row.folder);
    std::vector<std::expected<std::string, std::string>> names(list.size(), std::string());
    std::set<std::string> seen;
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto row = stored.find(list[i].identifier.rawValue);
      if (row != stored.end() && usable_name(row->second.folder) &&
          row->second.folder.size() <= kLongestName &&
          seen.insert(list[i].identifier.rawValue).second) {
        names[i] = row->second.folder;
      }
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!names[i]->empty()) continue;
      const std::string& id = list[i].identifier.rawValue;
      if (!usable_name(id)) continue;
      std::string base = folder_name(list[i].displayName);
      if (!usable_name(base)) base = folder_name(id);
      std::string name = fitted(base, "");
      for (int n = 2; taken.contains(name); ++n) name = fitted(base, fmt::format(" {}", n));
      if (auto w = store->claim_folder(id, name); !w) {
        names[i] = std::unexpected(fmt::format("can't record the folder of {}: {}", id, w.error()));
        continue;
      }
      taken.insert(name);
      names[i] = name;
    }
    return names;
  }

  // The longest name a folder can have, in bytes.
  static constexpr std::size_t kLongestName = 255;

  // `name` with its control characters replaced by "_".
  static std::string folder_name(std::string name) {
    for (char& c : name) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) c = '_';
    }
    return name;
  }

  // `base` shortened so that with `suffix` it fits a folder's name, cut between characters.
  static std::string fitted(std::string base, std::string_view suffix) {
    if (base.size() + suffix.size() > kLongestName) {
      std::size_t keep = kLongestName - suffix.size();
      while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
      base.resize(keep);
    }
    return base + std::string(suffix);
  }

  // Empties the temporary directory: what a run left there is of no further use.
  void empty_temporary() {
    std::error_code ec;
    const fs::path tmp = options.folder / ".vesk" / "tmp";
    std::vector<fs::path> left;
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec))
      left.push_back(it->path());
    for (const auto& p : left) fs::remove_all(p, ec);
  }

  // Whether a stored record can name a file inside its domain's folder: stored names are
  // checked as the service's are, so that a damaged or planted index can't reach outside.
  static bool sound(const Record& r) {
    return usable_name(r.name) && !r.id.empty() && !r.parent.empty() && r.id != root() &&
           r.id != r.parent;
  }

  // Reads what the store holds of a domain; an index file of an earlier version is moved
  // into the store first.
  void load(DomainState& d, const std::optional<std::string>& anchor) {
    const std::string& key = d.domain.identifier.rawValue;
    auto records = store->records(key);
    if (!records) {
      say(fmt::format("{}: unreadable index, listing afresh: {}", d.domain.displayName,
                      records.error()));
      return;
    }
    if (anchor) d.anchor = platform::dataOf(*anchor);
    migrate(d, *records);
    for (auto& r : *records) {
      if (!sound(r)) {
        say(fmt::format("{}: dropped a damaged index record of \"{}\"", d.domain.displayName,
                        r.name));
        if (auto w = store->erase(key, r.id); !w) remember_failed(d, w.error());
        continue;
      }
      d.children[r.parent][r.name] = r.id;
      d.records[r.id] = std::move(r);
    }
  }

  void migrate(DomainState& d, std::vector<Record>& records) {
    const fs::path old = options.folder / ".vesk" / (d.domain.identifier.rawValue + ".json");
    std::ifstream in(old, std::ios::binary);
    if (!in) return;
    std::stringstream bytes;
    bytes << in.rdbuf();
    in.close();
    std::error_code ec;
    auto index = json::read<Index>(bytes.str());
    if (!index) {
      say(fmt::format("{}: unreadable index, listing afresh", d.domain.displayName));
      fs::remove(old, ec);
      return;
    }
    if (!records.empty()) {
      fs::remove(old, ec);  // moved already
      return;
    }
    const std::string& key = d.domain.identifier.rawValue;
    ReplicaStore::Transaction t(*store);
    std::expected<void, std::string> w;
    for (const auto& r : index->records)
      if (w) w = store->put(key, r);
    if (w && index->anchor) w = store->set_anchor(key, index->anchor);
    if (w) w = t.commit();
    if (!w) {
      remember_failed(d, w.error());
      return;
    }
    records = std::move(index->records);
    if (index->anchor) d.anchor = platform::dataOf(*index->anchor);
    fs::remove(old, ec);
  }

  // ---------------------------------------------------------------------------------------
  // Watching

  void watch(std::size_t di, const std::string& id, const fs::path& dir) {
    // A change of a file's mode may make it readable, and a folder's, listable.
    constexpr std::uint32_t mask = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_OPEN | IN_ATTRIB | IN_ONLYDIR |
                                   IN_DONT_FOLLOW | IN_EXCL_UNLINK;
    int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), mask);
    if (wd < 0) {
      say(fmt::format("can't watch {}: {}", dir.string(), std::strerror(errno)));
      return;
    }
    std::lock_guard lock(watch_mu);
    watches[wd] = Watched{di, id, dir};
  }

  // What the watcher gathers until it hands a batch to the worker.
  struct Gathered {
    std::set<std::pair<std::size_t, std::string>> dirs;  // folders to scan
    std::set<ClosedFile> closed;                         // files their writers closed
    bool everything = false;                             // events were lost
    // Whether every event gathered is a writer closing a file it wrote and left non-empty.
    bool closes_only = true;
    bool empty() const { return dirs.empty() && closed.empty() && !everything; }
  };

  void run_watcher() {
    pthread_setname_np(pthread_self(), "vesk-inotify");
    alignas(inotify_event) char buf[64 * 1024];
    using Clock = std::chrono::steady_clock;
    Gathered gathered;
    // Whether no change came for kQuietBatch before the first change gathered.
    bool after_quiet = true;
    Clock::time_point first;        // of the changes gathered
    Clock::time_point last_change;  // the latest change taken in
    auto flush = [&] {
      auto batch = std::exchange(gathered, {});
      scan_later(std::move(batch.dirs), batch.everything, std::move(batch.closed));
    };
    for (;;) {
      pollfd fds[3] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {retry_fd, POLLIN, 0}};
      // Events are gathered until none came for a tenth of a second, so that an editor's
      // save, or a move between folders, is seen as one batch; but for no longer than half a
      // second, so that a file written all the time doesn't hold back the others.
      const bool pending = !gathered.empty();
      int timeout = -1;
      if (pending) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            first + kLongestBatch - Clock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kQuietBatch.count()));
      }
      if (auto due = retry_due(); due && (timeout < 0 || *due < timeout)) timeout = *due;
      int n = ::poll(fds, 3, timeout);
      if (n < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (fds[2].revents) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto r = ::read(retry_fd, &count, sizeof count);
      }
      if (auto due = retry_due(); due && *due == 0) {
        std::set<std::pair<std::size_t, std::string>> dirs;
        {
          std::lock_guard lock(mu);
          dirs = std::exchange(retry_dirs, {});
        }
        scan_later(std::move(dirs), false);
      }
      if (pending && (n == 0 || Clock::now() >= first + kLongestBatch)) {
        flush();
        if (n == 0) continue;
      }
      if (!(fds[0].revents & POLLIN)) continue;
      const auto now = Clock::now();
      if (gathered.empty()) {
        first = now;
        after_quiet = now - last_change >= kQuietBatch;
      }
      if (!read_events(buf, sizeof buf, gathered)) continue;
      last_change = now;
      // A file its writer closed after a quiet spell, with nothing else gathered, is a
      // finished save: it goes at once. Closes that keep coming are gathered as before, and
      // so is a file closed empty, which is often the first step of a save in two.
      if (!gathered.everything && gathered.closes_only && after_quiet) flush();
    }
  }

  // How long until the retry asked for is due, in milliseconds; none when none is asked for.
  std::optional<int> retry_due() {
    std::lock_guard lock(mu);
    if (retry_dirs.empty()) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        retry_at - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  }

  // Reads the events the system holds and takes them into `gathered`. Whether a change was
  // among them.
  bool read_events(char* buf, std::size_t size, Gathered& gathered) {
    ssize_t len = ::read(inotify_fd, buf, size);
    if (len <= 0) return false;
    bool changed = false;
    for (char* p = buf; p < buf + len;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        gathered.everything = changed = true;
        continue;
      }
      std::string name = ev->len ? std::string(ev->name) : std::string();
      std::optional<Watched> at;
      {
        std::lock_guard lock(watch_mu);
        if (auto it = watches.find(ev->wd); it != watches.end()) {
          at = it->second;
          if (ev->mask & IN_IGNORED) watches.erase(it);
        }
      }
      if (!at || (ev->mask & IN_IGNORED)) continue;
      if (name.empty() || own_name(name)) continue;
      if (ev->mask & IN_OPEN) {
        if (!(ev->mask & IN_ISDIR)) {
          post([self = shared_from_this(), di = at->di, dir = at->id, name] {
            self->opened(di, dir, name);
          });
        }
        continue;
      }
      changed = true;
      if ((ev->mask & IN_CLOSE_WRITE) && !(ev->mask & IN_ISDIR)) {
        struct stat st {};
        if (::lstat((at->path / name).c_str(), &st) == 0 && st.st_size == 0)
          gathered.closes_only = false;
        gathered.closed.insert({at->di, at->id, std::move(name)});
        continue;
      }
      gathered.closes_only = false;
      gathered.dirs.insert({at->di, at->id});
    }
    return changed;
  }

  // ---------------------------------------------------------------------------------------
  // Requests

  std::optional<ItemPtr> create(DomainState& d, const std::string& parent, const std::string& name,
                                bool dir, std::optional<fs::path> contents) {
    auto t = make_template(parent, name, dir);
    Reply<ItemPtr, platform::OptionSet<platform::ItemFields>, bool, std::optional<Error>> reply;
    auto fields = platform::ItemFields::Filename |
                  platform::OptionSet(platform::ItemFields::ParentItemIdentifier);
    if (contents) fields = fields | platform::ItemFields::Contents;
    d.ext->createItem(t, fields, contents, {}, {}, reply.callback());
    auto [item, rest, fetch, error] = reply.get();
    last_error = error;
    if (error || !item) {
      say(fmt::format("{}: can't create {}: {}", d.domain.displayName, name,
                      error ? describe(*error) : "no item"));
      return std::nullopt;
    }
    return item;
  }

  std::optional<ItemPtr> modify(DomainState& d, const Record& r,
                                std::optional<std::string> new_parent,
                                std::optional<std::string> new_name,
                                std::optional<fs::path> contents) {
    auto t = std::make_shared<platform::ItemTemplate>();
    t->identifier = ItemIdentifier{r.id};
    t->parent = ItemIdentifier{new_parent.value_or(r.parent)};
    t->name = new_name.value_or(r.name);
    t->type = make_template(r.parent, t->name, r.dir)->type;
    t->version = r.version();
    platform::OptionSet<platform::ItemFields> fields;
    if (new_parent) fields = fields | platform::ItemFields::ParentItemIdentifier;
    if (new_name) fields = fields | platform::ItemFields::Filename;
    if (contents) fields = fields | platform::ItemFields::Contents;
    Reply<ItemPtr, platform::OptionSet<platform::ItemFields>, bool, std::optional<Error>> reply;
    d.ext->modifyItem(t, r.version(), fields, contents, {}, {}, reply.callback());
    auto [item, rest, fetch, error] = reply.get();
    last_error = error;
    if (error || !item) {
      say(fmt::format("{}: can't send the change of {}: {}", d.domain.displayName, t->name,
                      error ? describe(*error) : "no item"));
      return std::nullopt;
    }
    return item;
  }

  bool remove(DomainState& d, const Record& r) {
    Reply<std::optional<Error>> reply;
    d.ext->deleteItem(ItemIdentifier{r.id}, r.version(), {}, {}, reply.callback());
    auto [error] = reply.get();
    if (error) {
      say(fmt::format("{}: can't delete {}: {}", d.domain.displayName, r.name, describe(*error)));
      return false;
    }
    return true;
  }

  // Whether a process still has the file at `path` open for writing: what it holds is not
  // all there yet, and its writer's close brings it back (its folder is watched before it is
  // read).
  static bool being_written(const fs::path& path) { return open_for_writing(path); }

  // A copy of a local file taken while nobody wrote to it, and what the file was then; none
  // while it changes under the copy, or while it can't be read (which is told).
  std::optional<std::pair<fs::path, Fingerprint>> snapshot(DomainState& d, const fs::path& file) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      Seen before = look(file);
      if (before.kind != Kind::File) return std::nullopt;
      fs::path copy = d.temporary / (std::string(kOwnPrefix) + "-up-" + random_suffix());
      std::error_code ec;
      if (int error = copy_no_follow(file, copy)) {
        if (error == ENOSPC || error == EDQUOT || error == EIO) {
          last_error = Error::posix(std::error_code(error, std::generic_category()));
        } else if (error != ENOENT) {
          unreadable(d, file, std::strerror(error));
        }
        return std::nullopt;
      }
      Seen after = look(file);
      if (after.kind == Kind::File && after.fp == before.fp) {
        readable(d, file);
        return std::pair{copy, before.fp};
      }
      fs::remove(copy, ec);
    }
    return std::nullopt;
  }

  // Local files and folders the replica can't read, with the reason; told when they become
  // so, and counted for the status.
  void unreadable(DomainState& d, const fs::path& p, std::string reason) {
    auto [it, added] = d.unreadable.try_emplace(p, reason);
    if (!added && it->second == reason) return;
    it->second = std::move(reason);
    say(fmt::format("{}: can't read {}: {}", d.domain.displayName, p.string(), it->second));
    if (added) count_unreadable();
  }

  // Whether `p` was unreadable until now.
  bool readable(DomainState& d, const fs::path& p) {
    if (!d.unreadable.erase(p)) return false;
    say(fmt::format("{}: {} can be read again", d.domain.displayName, p.string()));
    count_unreadable();
    return true;
  }

  void count_unreadable() {
    std::size_t n = 0;
    for (const auto& d : domains) n += d->unreadable.size();
    if (options.unreadable) options.unreadable(n);
  }

  // Whether a request's error can pass by itself (the disk or the service comes back, the
  // user signs in): the change then waits and is tried again; any other is a refusal.
  static bool passing(const Error& e) {
    using C = platform::FileProviderErrorCode;
    if (e.domain == platform::fileProviderErrorDomain)
      return e.is(C::ServerUnreachable) || e.is(C::NotAuthenticated);
    if (e.domain == platform::cocoaErrorDomain)
      return e.is(platform::CocoaErrorCode::FileWriteUnknown);
    return true;  // the C library's (no space, I/O) and the extension's own
  }

  // A local change in the folder `dir` that could not go up for a reason that can pass:
  // counted, told once, and tried again after a pause.
  void wait_for(std::size_t di, const std::string& dir, const fs::path& path,
                const std::optional<Error>& why) {
    auto& d = *domains[di];
    std::string reason = why ? (why->localizedDescription().value_or(describe(*why))) : "busy";
    if (why && why->domain == platform::posixErrorDomain)
      reason = std::error_code(static_cast<int>(why->code), std::generic_category()).message();
    auto [it, added] = d.waiting.try_emplace(path, reason);
    if (added || it->second != reason) {
      it->second = std::move(reason);
      say(fmt::format("{}: {} waits ({}); tried again later", d.domain.displayName, path.string(),
                      it->second));
      count_waiting();
    }
    retry_later({di, dir});
  }

  // A local change that went up: no longer waiting.
  void went_up(DomainState& d, const fs::path& path) {
    {
      std::lock_guard lock(mu);
      retries_in_a_row = 0;
    }
    if (d.waiting.erase(path)) count_waiting();
  }

  void count_waiting() {
    std::size_t n = 0;
    std::string reason;
    for (const auto& d : domains) {
      n += d->waiting.size();
      if (reason.empty() && !d->waiting.empty())
        reason = fmt::format("{}: {}", d->waiting.begin()->second, d->waiting.begin()->first.string());
    }
    if (options.waiting) options.waiting(n, reason);
  }

  // Scans the folder again once a pause is over.
  void retry_later(std::pair<std::size_t, std::string> dir) {
    {
      std::lock_guard lock(mu);
      const bool first = retry_dirs.empty();
      retry_dirs.insert(std::move(dir));
      if (!first) return;
      const auto pause = std::chrono::milliseconds(500 << std::min(retries_in_a_row, 7));
      ++retries_in_a_row;
      retry_at = std::chrono::steady_clock::now() + pause;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(retry_fd, &one, sizeof one);
  }

  Record record_of(const ItemPtr& item) {
    Record r;
    r.id = item->itemIdentifier().rawValue;
    r.parent = item->parentItemIdentifier().rawValue;
    r.name = item->filename();
    auto type = item->contentType();
    r.dir = type && type->conformsTo(platform::UTType::folder());
    auto v = item->itemVersion();
    r.contentVersion = platform::textOf(v.contentVersion);
    r.metadataVersion = platform::textOf(v.metadataVersion);
    r.size = item->documentSize().value_or(0);
    return r;
  }

  // ---------------------------------------------------------------------------------------
  // Local changes

  struct Found {
    std::size_t di;
    std::string parent;
    std::string name;
    fs::path path;
    Seen seen;
  };

  void reconcile(const std::set<std::pair<std::size_t, std::string>>& batch, bool all,
                 const std::set<ClosedFile>& closed = {}) {
    ++scanning;
    struct Done {
      Impl& self;
      ~Done() {
        if (--self.scanning == 0) self.tell_sent();
      }
    } done{*this};
    std::set<std::pair<std::size_t, std::string>> dirs = batch;
    if (all) {
      for (std::size_t di = 0; di < domains.size(); ++di) {
        dirs.insert({di, root()});
        for (const auto& [id, r] : domains[di]->records)
          if (r.dir) dirs.insert({di, id});
      }
    }
    std::vector<std::pair<std::size_t, std::string>> edited;
    // A known file its writer closed is looked at alone: a save costs the same in a folder of
    // any size. Anything else about it (gone, another kind, another file put in its place)
    // is for a scan of its folder.
    for (const auto& [di, dir, name] : closed) {
      if (dirs.contains({di, dir})) continue;
      auto& d = *domains[di];
      auto id = child(d, dir, name);
      const Record* r = id ? &d.records.at(*id) : nullptr;
      auto path = r ? path_of(d, *id) : std::nullopt;
      Seen seen = path ? look(*path) : Seen{};
      if (r && r->dir) continue;
      if (!r || seen.kind != Kind::File || seen.fp.ino != r->ino) {
        dirs.insert({di, dir});
      } else if (seen.fp != r->seen()) {
        edited.push_back({di, *id});
      }
    }
    // What each folder holds against what the index says it holds.
    std::vector<Found> fresh;
    std::vector<std::pair<std::size_t, std::string>> missing;
    std::set<std::pair<std::size_t, std::string>> readable_again;
    // Files the replica was bringing in when it stopped, under names of its own beside their
    // places: (domain index, path, inode).
    std::vector<std::tuple<std::size_t, fs::path, std::uint64_t>> leftovers;
    // Which records hold each inode, read once a scan for a domain that needs it (and kept
    // up with the moves below; a candidate is checked against the index when used).
    std::map<std::size_t, Holders> holders;
    auto holding = [&](std::size_t di) -> Holders& {
      auto [at, added] = holders.try_emplace(di);
      if (added) {
        for (const auto& [id, r] : domains[di]->records)
          if (r.ino != 0) at->second.emplace(r.ino, id);
      }
      return at->second;
    };
    for (const auto& [di, dir] : dirs) {
      auto& d = *domains[di];
      auto path = path_of(d, dir);
      if (!path) continue;
      if (dir != root() && d.records.at(dir).dir == false) continue;
      // How many names the folder holds that the index has a child under: when that is all
      // of the index's children, none is missing, and no list of names needs keeping.
      std::size_t indexed = 0;
      std::error_code ec;
      fs::directory_iterator it(*path, ec);
      // A folder that can't be read is left as it is: what it holds is not taken as deleted,
      // and it is listed once its mode lets it be. (A folder that is gone is the business of
      // its parent's scan.)
      if (ec) {
        if (ec != std::errc::no_such_file_or_directory) unreadable(d, *path, ec.message());
        continue;
      }
      if (readable(d, *path)) watch(di, dir, *path);
      for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (own_name(name)) {
          if (name.starts_with(kIncoming)) {
            if (Seen left = look(it->path()); left.kind == Kind::File)
              leftovers.emplace_back(di, it->path(), left.fp.ino);
          }
          continue;
        }
        Seen seen = look(it->path());
        if (seen.kind == Kind::Missing) continue;
        auto id = child(d, dir, name);
        if (id) ++indexed;
        const Record* r = id ? &d.records.at(*id) : nullptr;
        const bool same_kind = r && (r->dir ? seen.kind == Kind::Dir : seen.kind == Kind::File);
        // The same name and kind: an edit when the file changed, even when an editor saved
        // it as a new file renamed over the old one.
        if (r && same_kind) {
          if (!r->dir && seen.fp != r->seen()) {
            if (seen.fp.ino != r->ino && moved_here(d, *id, seen.fp.ino, holding(di))) {
              // Another known file moved over this one: this one is gone, that one moved.
              missing.push_back({di, *id});
              fresh.push_back(Found{di, dir, name, it->path(), seen});
              continue;
            }
            edited.push_back({di, *id});
          }
          if (r->dir && d.unreadable.contains(it->path())) readable_again.insert({di, *id});
          continue;
        }
        if (r) missing.push_back({di, *id});  // replaced by another file
        fresh.push_back(Found{di, dir, name, it->path(), seen});
      }
      if (ec) continue;
      // Unreadable files no longer there are no longer counted.
      if (std::erase_if(d.unreadable, [&](const auto& u) {
            return u.first.parent_path() == *path && look(u.first).kind == Kind::Missing;
          }))
        count_unreadable();
      if (auto kids = d.children.find(dir);
          kids != d.children.end() && indexed != kids->second.size()) {
        for (const auto& [name, id] : kids->second)
          if (look(*path / name).kind == Kind::Missing) missing.push_back({di, id});
      }
    }

    // A new name holding a missing item's inode is that item moved or renamed. The scan sees
    // the folders as they are when it runs, which may be after the events of a later batch:
    // so the item may also have left a folder that this scan doesn't cover (one of an
    // earlier or a later batch), which the inode's absence from its recorded path tells.
    std::map<std::pair<std::size_t, std::uint64_t>, std::string> by_inode;
    for (const auto& [di, id] : missing) {
      if (auto it = domains[di]->records.find(id); it != domains[di]->records.end()) {
        by_inode[{di, it->second.ino}] = id;
      }
    }
    // What the replica was bringing in when it stopped goes to the place recorded for it;
    // anything else it left is dropped.
    std::set<std::pair<std::size_t, std::string>> moved;
    for (const auto& [di, left, ino] : leftovers) {
      auto& d = *domains[di];
      auto it = by_inode.find({di, ino});
      auto path = it == by_inode.end() ? std::nullopt : path_of(d, it->second);
      if (path && !d.records.at(it->second).dir && rename_no_replace(left, *path)) {
        moved.insert({di, it->second});
        by_inode.erase(it);
        continue;
      }
      ::unlink(left.c_str());
    }
    std::vector<Found> created;
    std::vector<std::pair<Found, std::string>> moves;  // where to, what
    std::set<std::pair<std::size_t, std::string>> movers;
    for (auto& f : fresh) {
      auto& d = *domains[f.di];
      std::optional<std::string> from;
      if (auto it = by_inode.find({f.di, f.seen.fp.ino});
          it != by_inode.end() && d.records.contains(it->second)) {
        from = it->second;
        by_inode.erase(it);
      } else {
        from = left_for(d, f, holding(f.di));
      }
      const Record* r = from ? &d.records.at(*from) : nullptr;
      // A file keeps its size and time when moved; one made since in a freed inode doesn't.
      if (!r || r->dir != (f.seen.kind == Kind::Dir) ||
          (!r->dir && (f.seen.fp.size != r->fileSize || f.seen.fp.mtime_ns != r->mtime))) {
        created.push_back(std::move(f));
        continue;
      }
      movers.insert({f.di, *from});
      moves.emplace_back(std::move(f), *from);
    }
    // Folders moved: watched where they are now, and scanned there.
    std::set<std::pair<std::size_t, std::string>> moved_dirs;
    for (auto& [f, from] : moves) {
      auto& d = *domains[f.di];
      if (!d.records.contains(from)) continue;
      if (auto holder = child(d, f.parent, f.name); holder && *holder != from) {
        if (movers.contains({f.di, *holder})) {
          // Names crossing: the other item steps aside until its own move.
          step_aside(d, *holder);
        } else {
          // The known item this one moved over goes first: its name is this one's now.
          const Record gone = d.records.at(*holder);
          if (remove(d, gone)) {
            forget(d, gone.id);
            sent(d, Sent::Delete,
                 fmt::format("{}: queued the delete of {}", d.domain.displayName, gone.name));
          }
        }
      }
      Record r = d.records.at(from);
      moved.insert({f.di, r.id});
      std::optional<std::string> new_parent, new_name;
      if (f.parent != r.parent) new_parent = f.parent;
      if (f.name != r.name) new_name = f.name;
      auto item = modify(d, r, new_parent, new_name, std::nullopt);
      if (!item) {
        if (last_error && passing(*last_error)) wait_for(f.di, f.parent, f.path, last_error);
        continue;
      }
      went_up(d, f.path);
      Record updated = record_of(*item);
      updated.parent = f.parent;
      updated.name = f.name;
      updated.placeholder = r.placeholder;
      updated.set_seen(r.seen());
      updated.ino = f.seen.fp.ino;
      if (updated.ino != 0) holding(f.di).emplace(updated.ino, updated.id);
      put(d, std::move(updated));
      sent(d, Sent::Move,
           fmt::format("{}: queued the move to {}", d.domain.displayName, f.path.string()));
      if (r.dir) {
        watch(f.di, r.id, f.path);
        moved_dirs.insert({f.di, r.id});
      }
    }

    // The inodes in each domain's folder, read once when a missing item may have gone to a
    // place this scan doesn't cover.
    std::map<std::size_t, std::map<std::uint64_t, Seen>> on_disk;
    for (const auto& [di, id] : missing) {
      if (moved.contains({di, id})) continue;
      auto& d = *domains[di];
      auto it = d.records.find(id);
      if (it == d.records.end()) continue;
      if (it->second.ino != 0 && !on_disk.contains(di)) on_disk[di] = inodes(d);
      // Moved to a place this scan doesn't cover: the scan of that place moves it.
      if (moved_unseen(d, it->second, on_disk[di], holding(di))) continue;
      if (it->second.placeholder && it->second.ino == 0) {
        // Recorded before a crash, never laid out: not a delete. What holds its name now was
        // made here.
        if (auto path = path_of(d, id)) {
          if (look(*path).kind == Kind::Missing) {
            place(di, id, *path);
          } else {
            taken_meanwhile(di, Record(it->second));
          }
        }
        continue;
      }
      // Gone, or replaced by an item of another kind, which the creation below sends.
      const std::string name = it->second.name;
      if (remove(d, it->second)) {
        forget(d, id);
        d.held.erase(id);  // what the service still had to say of it is void
        sent(d, Sent::Delete, fmt::format("{}: queued the delete of {}", d.domain.displayName, name));
      }
    }

    for (const auto& [di, id] : edited) {
      auto& d = *domains[di];
      auto it = d.records.find(id);
      if (it == d.records.end()) continue;
      auto path = path_of(d, id);
      if (!path) continue;
      if (it->second.placeholder && untouched_placeholder(*path, it->second.size)) {
        // Touched or opened for writing without a write: still the placeholder.
        it->second.set_seen(look(*path).fp);
        persist(d, it->second);
        continue;
      }
      if (it->second.placeholder && it->second.ino == 0) {
        // Recorded before a crash and never laid out: the file under its name was made here.
        taken_meanwhile(di, Record(it->second));
        continue;
      }
      last_error.reset();
      auto snap = snapshot(d, *path);
      auto item = snap ? modify(d, it->second, std::nullopt, std::nullopt, snap->first)
                       : std::nullopt;
      std::error_code ec;
      if (snap) fs::remove(snap->first, ec);
      if (!item) {
        // Still being written (its close brings it back), or failed; an item gone from the
        // service leaves the file to go up as a new one.
        if (last_error && passing(*last_error)) {
          wait_for(di, it->second.parent, *path, last_error);
        } else if (last_error && last_error->is(platform::FileProviderErrorCode::NoSuchItem)) {
          const std::string parent = it->second.parent;
          forget(d, id);
          scan_later({{di, parent}}, false);
        }
        continue;
      }
      went_up(d, *path);
      Record updated = record_of(*item);
      updated.parent = it->second.parent;
      updated.name = it->second.name;
      updated.set_seen(snap->second);
      updated.size = snap->second.size;
      if (updated.id != id) forget(d, id);
      put(d, std::move(updated));
      sent(d, Sent::Change, fmt::format("{}: queued {}", d.domain.displayName, path->string()));
    }

    for (auto& f : created) create_local(f);
    // Folders whose mode changed: listed again, as they may be readable now; folders moved:
    // what changed in them was not seen where they were.
    readable_again.merge(moved_dirs);
    if (!readable_again.empty()) reconcile(readable_again, false);
  }

  // The item whose inode the new name `f` holds while its recorded path no longer does
  // (nothing there, or something of another kind): moved there from a folder the scan
  // doesn't cover.
  std::optional<std::string> left_for(const DomainState& d, const Found& f,
                                      const Holders& holders) const {
    if (f.seen.fp.ino == 0) return std::nullopt;
    std::optional<std::string> first;  // the least id, when hard links give several
    for (const auto& id : still_holding(d, holders, f.seen.fp.ino)) {
      if (first && *first <= id) continue;
      auto path = path_of(d, id);
      if (path && !still_there(*path, d.records.at(id))) first = id;
    }
    return first;
  }

  // The ids of the records that hold `ino` now, out of `holders`.
  static std::vector<std::string> still_holding(const DomainState& d, const Holders& holders,
                                                std::uint64_t ino) {
    std::vector<std::string> ids;
    auto [from, to] = holders.equal_range(ino);
    for (auto it = from; it != to; ++it) {
      auto r = d.records.find(it->second);
      if (r != d.records.end() && r->second.ino == ino &&
          std::find(ids.begin(), ids.end(), it->second) == ids.end())
        ids.push_back(it->second);
    }
    return ids;
  }

  // Whether the file of inode `ino` found under the name of `id` is another known file moved
  // there: a record other than `id` holds that inode, which its own path no longer holds.
  bool moved_here(const DomainState& d, const std::string& id, std::uint64_t ino,
                  const Holders& holders) const {
    for (const auto& other : still_holding(d, holders, ino)) {
      if (other == id) continue;
      auto path = path_of(d, other);
      if (path && look(*path).fp.ino != ino) return true;
    }
    return false;
  }

  // Moves a known item to a name of the replica's own at the service, out of the way of
  // another's move to its name; its own move follows in the same scan.
  void step_aside(DomainState& d, const std::string& id) {
    const Record r = d.records.at(id);
    auto item = modify(d, r, std::nullopt, fmt::format("{}-moving-{}", kOwnPrefix, random_suffix()),
                       std::nullopt);
    if (!item) return;
    Record aside = record_of(*item);
    aside.placeholder = r.placeholder;
    aside.set_seen(r.seen());
    put(d, std::move(aside));
  }

  static bool still_there(const fs::path& path, const Record& r) {
    Kind kind = look(path).kind;
    return r.dir ? kind == Kind::Dir : kind == Kind::File;
  }

  // Every inode in the domain's folder with what is there; links are not followed
  // and the replica's own names are left out.
  std::map<std::uint64_t, Seen> inodes(const DomainState& d) const {
    std::map<std::uint64_t, Seen> out;
    if (is_link(d.folder)) return out;
    std::error_code ec;
    fs::recursive_directory_iterator it(d.folder, fs::directory_options::skip_permission_denied,
                                        ec);
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (own_name(it->path().filename().string())) {
        it.disable_recursion_pending();
        continue;
      }
      Seen seen = look(it->path());
      if (seen.kind != Kind::Missing) out[seen.fp.ino] = seen;
    }
    return out;
  }

  // Whether the missing item `r` is still in the domain's folder (`on_disk`) under a name the
  // index doesn't know: moved to a place this scan doesn't cover, whose own scan sends the
  // move. An inode the index has under another item too is a second link, which stays.
  static bool moved_unseen(const DomainState& d, const Record& r,
                           const std::map<std::uint64_t, Seen>& on_disk, const Holders& holders) {
    if (r.ino == 0) return false;
    auto at = on_disk.find(r.ino);
    // A file keeps its size and time when moved; one made since in its freed inode doesn't.
    if (at == on_disk.end() || (r.dir ? at->second.kind != Kind::Dir : at->second.fp != r.seen()))
      return false;
    auto ids = still_holding(d, holders, r.ino);
    return std::none_of(ids.begin(), ids.end(), [&](const auto& id) { return id != r.id; });
  }

  // Whether `file` still holds only the zeros of a placeholder of `size` bytes.
  static bool untouched_placeholder(const fs::path& file, std::int64_t size) {
    Seen seen = look(file);
    if (seen.kind != Kind::File || seen.fp.size != size) return false;
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[64 * 1024];
    ssize_t n = 0;
    bool zeros = true;
    while (zeros && ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
      for (ssize_t i = 0; i < n; ++i)
        if (buf[i] != 0) zeros = false;
    }
    ::close(fd);
    return zeros && n == 0;
  }

  // Sends a new local file or folder (and a folder's contents) to the extension.
  void create_local(const Found& f) {
    auto& d = *domains[f.di];
    if (auto r = d.refused.find(f.path); r != d.refused.end() && r->second == f.seen.fp) return;
    if (child(d, f.parent, f.name)) return;  // taken meanwhile
    if (f.seen.kind == Kind::Other) {
      d.refused[f.path] = f.seen.fp;
      say(fmt::format("{}: {} is neither a file nor a folder; not sent", d.domain.displayName,
                      f.path.string()));
      return;
    }
    const bool dir = f.seen.kind == Kind::Dir;
    std::optional<std::pair<fs::path, Fingerprint>> snap;
    last_error.reset();
    if (!dir) {
      if (being_written(f.path)) return;
      snap = snapshot(d, f.path);
      if (!snap) {
        if (last_error) wait_for(f.di, f.parent, f.path, last_error);
        return;
      }
    }
    if (dir) watch(f.di, f.parent, f.path);  // what is made in it meanwhile is seen
    auto item = create(d, f.parent, f.name, dir,
                       snap ? std::optional<fs::path>(snap->first) : std::nullopt);
    std::error_code ec;
    if (snap) fs::remove(snap->first, ec);
    if (!item) {
      if (last_error && passing(*last_error)) {
        wait_for(f.di, f.parent, f.path, last_error);
      } else {
        d.refused[f.path] = f.seen.fp;
      }
      return;
    }
    went_up(d, f.path);
    Record r = record_of(*item);
    r.parent = f.parent;
    r.name = f.name;
    r.dir = dir;
    r.set_seen(dir ? f.seen.fp : snap->second);
    put(d, r);
    sent(d, Sent::New, fmt::format("{}: queued new {}", d.domain.displayName, f.path.string()));
    if (dir) {
      watch(f.di, r.id, f.path);
      reconcile({{f.di, r.id}}, false);
    }
  }

  // ---------------------------------------------------------------------------------------
  // Remote changes

  void opened(std::size_t di, const std::string& dir, const std::string& name) {
    auto& d = *domains[di];
    auto id = child(d, dir, name);
    if (!id) return;
    const Record& r = d.records.at(*id);
    if (r.dir || !r.placeholder) return;
    hydrate(d, *id);
  }

  // Fetches a file's contents: the file they are in and the item they are of.
  std::optional<std::pair<fs::path, ItemPtr>> fetch(DomainState& d, const std::string& id) {
    Reply<std::optional<fs::path>, ItemPtr, std::optional<Error>> reply;
    d.ext->fetchContents(ItemIdentifier{id}, std::nullopt, {}, reply.callback());
    auto [location, item, error] = reply.get();
    if (error || !location || !item) {
      say(fmt::format("{}: can't fetch {}: {}", d.domain.displayName, id,
                      error ? describe(*error) : "no file"));
      return std::nullopt;
    }
    return std::pair{*location, item};
  }

  // Takes what a fetch brought, and the file it left, into the record of its item.
  static void fetched(Record& r, const ItemPtr& item, const Fingerprint& placed) {
    auto v = item->itemVersion();
    r.contentVersion = platform::textOf(v.contentVersion);
    r.metadataVersion = platform::textOf(v.metadataVersion);
    r.size = placed.size;
    r.placeholder = false;
    r.set_seen(placed);
  }

  // Fetches a file's contents and puts them in place of what the replica left there.
  void hydrate(DomainState& d, const std::string& id) {
    auto got = fetch(d, id);
    if (!got) return hold_and_retry(d, id);
    auto it = d.records.find(id);
    auto path = it == d.records.end() ? std::nullopt : path_of(d, id);
    std::error_code ec;
    if (!path) {
      fs::remove(got->first, ec);
      return;
    }
    auto placed = put_in_place(d, got->first, *path, it->second.seen());
    if (!placed) return hold(d, id);
    fetched(it->second, got->second, *placed);
    persist(d, it->second);
  }

  // Moves `file` to `target` when `target` is still what the replica left there (`expected`)
  // and no process has it open for writing: a writer's further bytes would go to the file
  // taken away. Gives what it left. The exchange is undone when the file was edited between
  // the check and the exchange.
  std::optional<Fingerprint> put_in_place(DomainState& d, const fs::path& file,
                                          const fs::path& target, const Fingerprint& expected) {
    // Made complete aside, in the replica's own folder, and renamed into place: the file never
    // shows part of its bytes.
    fs::path tmp = d.temporary / (std::string(kOwnPrefix) + "-in-" + random_suffix());
    if (!move_file(file, tmp)) return std::nullopt;
    std::error_code ec;
    Seen now = look(target);
    if (now.kind != Kind::File || now.fp != expected || open_for_writing(target) ||
        !exchange(tmp, target)) {
      fs::remove(tmp, ec);
      return std::nullopt;
    }
    Seen old = look(tmp);
    if (old.fp != expected) {
      exchange(tmp, target);  // edited meanwhile: the edit stays
      fs::remove(tmp, ec);
      return std::nullopt;
    }
    fs::remove(tmp, ec);
    return look(target).fp;
  }

  // Moves `from` to `to` (a new name), copying it when they are on two filesystems; readable
  // by all, as the files of the folder are.
  static bool move_file(const fs::path& from, const fs::path& to) {
    std::error_code ec, ignored;
    fs::rename(from, to, ec);
    if (ec) {
      ec.clear();
      fs::copy_file(from, to, ec);
      fs::remove(from, ignored);
      if (ec) {
        fs::remove(to, ignored);
        return false;
      }
    }
    ::chmod(to.c_str(), 0644);
    return true;
  }

  // A new sparse file of `size` bytes at `file`, which nothing may hold, and what it is.
  static std::optional<Fingerprint> placeholder_file(const fs::path& file, std::int64_t size) {
    int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    bool ok = ::ftruncate(fd, std::max<std::int64_t>(size, 0)) == 0 && ::fstat(fd, &st) == 0 &&
              ((st.st_mode & 07777) == 0644 || ::fchmod(fd, 0644) == 0);
    const int error = errno;
    ::close(fd);
    if (!ok) {
      ::unlink(file.c_str());
      errno = error;
      return std::nullopt;
    }
    return seen_of(st).fp;
  }

  // A placeholder of `size` bytes in place of the file the replica left at `target`.
  std::optional<Fingerprint> placeholder(DomainState& d, const fs::path& target, std::int64_t size,
                                         const Fingerprint& expected) {
    fs::path tmp = d.temporary / (std::string(kOwnPrefix) + "-ph-" + random_suffix());
    if (!placeholder_file(tmp, size)) return std::nullopt;
    return put_in_place(d, tmp, target, expected);
  }

  // Brings the new file `file` to `target`, where nothing is yet: it is moved beside its
  // place under a name of the replica's own, the record of item `id` takes what it is there
  // (`fill`) and is written, and only then does the file take its name; a crash between the
  // two leaves a record that knows its file (the next scan puts it in place). False, with
  // the item forgotten, when it can't be moved, or when the name was taken meanwhile: what
  // took it is kept and the item comes in beside it.
  bool bring_in(std::size_t di, const std::string& id, const fs::path& file,
                const fs::path& target, const std::function<void(Record&, const Fingerprint&)>& fill) {
    auto& d = *domains[di];
    fs::path aside = target.parent_path() / fmt::format("{}{}", kIncoming, random_suffix());
    Seen seen;
    if (!move_file(file, aside) || (seen = look(aside)).kind != Kind::File) {
      const int error = errno;
      ::unlink(aside.c_str());
      errno = error;
      cant_make(d, id, target);
      return false;
    }
    Record& r = d.records.at(id);
    fill(r, seen.fp);
    persist(d, r);
    crash_point("file recorded");
    if (rename_no_replace(aside, target)) return true;
    ::unlink(aside.c_str());
    const Record incoming = r;
    forget(d, id);
    if (look(target).kind != Kind::Missing) taken_meanwhile(di, incoming);
    return false;
  }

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
    // new files some pages at a time, as each write of the store costs the pages it touches.
    std::vector<Arrival> arrivals;
  };
  static constexpr std::size_t kArrivalsAtOnce = 1000;

  // Applies the items the extension reported, parents before children. Within a listing, new
  // items whose parent or name has to wait go to the listing's deferred ones.
  void apply(std::size_t di, std::vector<Record> pending, std::vector<ItemIdentifier> deleted,
             Relisting* listing = nullptr) {
    auto& d = *domains[di];
    Report whole;
    for (const auto& id : deleted) whole.deleted.insert(id.rawValue);
    for (const auto& r : pending) {
      auto it = d.records.find(r.id);
      if (it != d.records.end() && (it->second.parent != r.parent || it->second.name != r.name))
        whole.moving.insert(r.id);
    }
    report = &whole;
    struct Ended {
      Impl& self;
      std::size_t di;
      ~Ended() { self.end_report(di); }
    } ended{*this, di};
    // Files deleted and items the replica knows go first, so that a name they leave is free
    // for a new item that takes it in the same report.
    for (const auto& id : deleted) {
      if (auto it = d.records.find(id.rawValue); it != d.records.end() && !it->second.dir)
        remove_local(di, id.rawValue);
    }
    std::erase_if(pending, [&](const Record& r) { return r.id == root(); });
    if (listing) {
      for (const auto& r : pending) listing->unlisted.erase(r.id);
    }
    std::stable_partition(pending.begin(), pending.end(),
                          [&](const Record& r) { return d.records.contains(r.id); });
    std::vector<Arrival> arrivals;
    auto& taking = listing ? listing->arrivals : arrivals;
    arriving = &taking;
    for (bool progress = true; progress && !pending.empty();) {
      progress = false;
      std::vector<Record> later;
      for (auto& r : pending) {
        if (r.parent != root() && !d.records.contains(r.parent)) {
          later.push_back(std::move(r));
          continue;
        }
        progress = true;
        if (listing && !d.records.contains(r.id)) {
          if (auto holder = child(d, r.parent, r.name); holder && *holder != r.id) {
            listing->deferred.push_back(std::move(r));
            continue;
          }
        }
        apply_one(di, std::move(r));
      }
      pending = std::move(later);
    }
    for (auto& r : pending) {
      if (listing) {
        listing->deferred.push_back(std::move(r));
      } else {
        say(fmt::format("{}: {} has no known parent; tried again later", d.domain.displayName,
                        r.name));
        hold(d, r.id);
      }
    }
    arriving = nullptr;
    if (!listing || taking.size() >= kArrivalsAtOnce) arrive(di, std::exchange(taking, {}));
    for (const auto& id : deleted) remove_local(di, id.rawValue);
  }

  // The records of reported items; each item is let go once read.
  std::vector<Record> records_of(std::vector<ItemPtr> items) {
    std::vector<Record> out;
    out.reserve(items.size());
    for (auto& item : items) {
      out.push_back(record_of(item));
      item.reset();
    }
    return out;
  }

  // Puts back what waits under a name of the replica's own at the end of a report, and lets
  // go of the report.
  void end_report(std::size_t di) {
    if (!report || dead) {
      report = nullptr;
      return;
    }
    auto& d = *domains[di];
    auto displaced = std::exchange(report->displaced, {});
    report = nullptr;
    for (const auto& [id, aside] : displaced) {
      auto path = path_of(d, id);
      if (path && rename_no_replace(aside, *path)) continue;
      // Its place was taken meanwhile: it shows under a free name, and goes up from there.
      for (int n = 2; n < 100; ++n) {
        const fs::path free = aside.parent_path() / numbered(d.records.at(id).name, n);
        if (rename_no_replace(aside, free)) break;
      }
      scan_later({{di, d.records.at(id).parent}}, false);
    }
  }

  // Moves the known item that holds `name` in the folder `parent` out of the way of
  // `mover`'s move, when the report being applied moves it too.
  bool make_room(std::size_t di, const std::string& parent, const std::string& name,
                 const std::string& mover) {
    auto& d = *domains[di];
    auto occupant = child(d, parent, name);
    if (!report || !occupant || *occupant == mover || !report->moving.contains(*occupant))
      return false;
    auto path = path_of(d, *occupant);
    if (!path) return false;
    fs::path aside = path->parent_path() / fmt::format("{}-mv-{}", kOwnPrefix, random_suffix());
    if (!rename_no_replace(*path, aside)) return false;
    report->displaced[*occupant] = aside;
    return true;
  }

  // A local file the service doesn't know yet that holds the name a known item moves to:
  // it takes a free name beside it, and goes up from there as an item of its own.
  bool local_steps_aside(std::size_t di, const std::string& parent, const fs::path& target) {
    auto& d = *domains[di];
    const std::string name = target.filename().string();
    if (child(d, parent, name)) return false;
    for (int n = 2; n < 100; ++n) {
      const fs::path free = target.parent_path() / numbered(name, n);
      if (child(d, parent, free.filename().string())) continue;
      if (rename_no_replace(target, free)) {
        say(fmt::format("{}: the local {} is now {}: the name is taken by an item of the service",
                        d.domain.displayName, target.string(), free.filename().string()));
        d.refused.erase(target);
        scan_later({{di, parent}}, false);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  // The current item `id` as the extension has it; none when it is gone or can't be read.
  std::optional<ItemPtr> current_item(DomainState& d, const std::string& id) {
    Reply<ItemPtr, std::optional<Error>> reply;
    d.ext->item(ItemIdentifier{id}, {}, reply.callback());
    auto [item, error] = reply.get();
    if (error || !item) return std::nullopt;
    return item;
  }

  // Applies again the remote changes that were held back (see `held`).
  void retry_held() {
    for (std::size_t di = 0; di < domains.size(); ++di) {
      auto& d = *domains[di];
      // Parents may come after their children: passes while some are brought in.
      for (std::size_t before = 0; !d.held.empty() && d.held.size() != before;) {
        before = d.held.size();
        retry_held_once(di);
      }
    }
  }

  void retry_held_once(std::size_t di) {
    {
      auto& d = *domains[di];
      for (const auto& id : std::exchange(d.held, {})) {
        auto it = d.records.find(id);
        if (it != d.records.end() && options.hydrate_all && !it->second.dir &&
            it->second.placeholder) {
          hydrate(d, id);
          continue;
        }
        // Gone from the service when it can't be read: a change report brings the delete.
        if (auto item = current_item(d, id)) apply_one(di, record_of(*item), true);
      }
    }
  }

  void hold(DomainState& d, const std::string& id) { d.held.insert(id); }

  // Holds an item whose bytes could not be had, and asks for a retry after a pause.
  void hold_and_retry(DomainState& d, const std::string& id) {
    hold(d, id);
    std::size_t di = 0;
    while (domains[di].get() != &d) ++di;
    retry_later({di, root()});
  }

  void apply_one(std::size_t di, Record r, bool retrying = false) {
    auto& d = *domains[di];
    auto parent_path = path_of(d, r.parent);
    if (!parent_path) {
      // Its folder is not here (yet): tried again once the local changes went up.
      if (retrying) hold(d, r.id);
      return;
    }
    fs::path target = *parent_path / r.name;
    if (!usable_name(r.name)) {
      say(fmt::format("{}: can't show an item named \"{}\"", d.domain.displayName, r.name));
      return;
    }

    auto known = d.records.find(r.id);
    if (known == d.records.end()) {
      // A new item never takes the place of what this device holds under its name: a local
      // folder becomes the new one (what it holds goes up), anything else makes room.
      // What the same report deletes leaves its name first.
      if (auto holder = child(d, r.parent, r.name); holder && report && report->deleted.contains(*holder))
        remove_local(di, *holder);
      const Kind here = look(target).kind;
      const auto recorded = child(d, r.parent, r.name);
      if (recorded || (here != Kind::Missing && !(r.dir && here == Kind::Dir))) {
        collide(di, std::move(r), recorded);
      } else {
        materialize(di, std::move(r), target);
      }
      return;
    }

    // What this item meets on disk is what its earlier arrival left.
    if (known->second.placeholder && known->second.ino == 0) settle(di);
    Record& cur = known->second;
    auto path = path_of(d, cur.id);
    if (!path) return;
    Seen seen = look(*path);
    const bool edited = seen.kind == Kind::Missing ||
                        (!cur.dir && (seen.kind != Kind::File || seen.fp != cur.seen()));
    // New bytes never replace a file a process has open for writing: what it writes after
    // would be lost with the old file.
    const bool replaces = !cur.dir && r.contentVersion != cur.contentVersion &&
                          (!cur.placeholder || options.hydrate_all);
    if (edited || (replaces && open_for_writing(*path))) {
      // Edited, moved, removed or being written here meanwhile: the local change goes up
      // against the version the replica holds, and the service decides; then the change is
      // applied to what is here.
      hold(d, cur.id);
      if (!retrying) scan_later({{di, cur.parent}}, false);
      return;
    }
    if (*path != target) {
      if (!rename_no_replace(*path, target) &&
          !(errno == EEXIST &&
            (make_room(di, r.parent, r.name, cur.id) || local_steps_aside(di, r.parent, target)) &&
            rename_no_replace(*path, target))) {
        say(fmt::format("{}: can't move {} to {}: {}", d.domain.displayName, path->string(),
                        target.string(), std::strerror(errno)));
        // Its new folder is not where the index has it: tried again after the local changes.
        if (errno == ENOENT) hold(d, cur.id);
        return;
      }
      if (report) report->displaced.erase(cur.id);
    }
    const std::string id = r.id;
    const std::int64_t size = r.size;
    Record next = std::move(r);
    next.placeholder = cur.placeholder;
    next.set_seen(cur.seen());
    const bool new_contents = !cur.dir && next.contentVersion != cur.contentVersion;
    if (new_contents && (!cur.placeholder || options.hydrate_all)) {
      // The versions the file holds until the new contents are in it.
      next.contentVersion = cur.contentVersion;
      next.metadataVersion = cur.metadataVersion;
    }
    // An item reported as the replica holds it already (a listing numbers every item it
    // stores as changed) leaves nothing to write.
    if (!new_contents && next == cur) return;
    put(d, std::move(next));
    if (new_contents) {
      Record& now = d.records.at(id);
      if (now.placeholder && !options.hydrate_all) {
        if (auto fp = placeholder(d, target, size, now.seen())) {
          now.set_seen(*fp);
          persist(d, now);
        }
      } else {
        hydrate(d, id);
      }
    }
  }

  // A new item whose name this device holds already, for an item the service may not have
  // (a local creation the service refused for the name, or one a crash kept the replica from
  // recording). Both are kept: the new item comes in under a free name, which is sent to the
  // service, and the local one goes up again as an item of its own.
  void collide(std::size_t di, Record r, const std::optional<std::string>& recorded) {
    settle(di);
    auto& d = *domains[di];
    auto folder = path_of(d, r.parent);
    if (!folder) return;
    const std::string taken = r.name;
    std::optional<ItemPtr> moved;
    for (int n = 2; !moved && n < 100; ++n) {
      const std::string name = numbered(taken, n);
      if (child(d, r.parent, name) || look(*folder / name).kind != Kind::Missing) continue;
      moved = modify(d, r, std::nullopt, name, std::nullopt);
      if (!moved) return;  // logged; the next listing brings it again
      r = record_of(*moved);
    }
    if (!moved) return;
    say(fmt::format("{}: the new {} came in as {}: the name is taken here", d.domain.displayName,
                    (*folder / taken).string(), r.name));
    const fs::path target = *folder / r.name;
    const std::string parent = r.parent;
    materialize(di, std::move(r), target);
    if (recorded) {
      // A placeholder holds none of the user's bytes: it stays the item it is.
      if (auto held = d.records.find(*recorded); held != d.records.end() && !held->second.placeholder)
        resend(di, *recorded);
    } else {
      d.refused.erase(*folder / taken);
      scan_later({{di, parent}}, false);
    }
  }

  // `name` with " <n>" before its extension, as the system names a copy beside its original.
  static std::string numbered(const std::string& name, int n) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return fmt::format("{} {}", name, n);
    return fmt::format("{} {}{}", name.substr(0, dot), n, name.substr(dot));
  }

  // Sends a local item (and what a folder holds) again as a new one: the service never took
  // it under its name. The extension forgets its copy first.
  void resend(std::size_t di, const std::string& id) {
    auto& d = *domains[di];
    auto it = d.records.find(id);
    if (it == d.records.end()) return;
    const std::string parent = it->second.parent;
    remove(d, it->second);
    forget(d, id);
    scan_later({{di, parent}}, false);
  }

  void materialize(std::size_t di, Record r, const fs::path& target) {
    auto& d = *domains[di];
    if (r.dir) {
      std::error_code ec;
      if (!fs::create_directory(target, ec) && look(target).kind != Kind::Dir) {
        say(fmt::format("{}: can't make {}: {}", d.domain.displayName, target.string(),
                        ec ? ec.message() : "a file has that name"));
        if (ec == std::errc::no_such_file_or_directory) hold(d, r.id);
        return;
      }
      r.set_seen(look(target).fp);
      put(d, r);
      watch(di, r.id, target);
      // A folder of the same name made here meanwhile becomes this one; what it holds goes up.
      scan_later({{di, r.id}}, false);
      return;
    }
    // The record goes first, as a placeholder not laid out yet: after a crash at any point
    // the file is known for what it is, and its zeros are never taken for the user's bytes.
    const std::string id = r.id;
    r.placeholder = true;
    r.set_seen(Fingerprint{});
    if (arriving) {
      arriving->push_back(Arrival{id, r.parent, r.name, target});
      put(d, std::move(r), false);
      return;
    }
    put(d, std::move(r));
    place(di, id, target);
  }

  // The new files of the report being applied (of a listing, some pages of it): once the
  // report's other items are applied, their records are written to the store in one
  // transaction, then the files laid out, and where they were laid out written with the next
  // records, or once the report ends. A crash before that leaves records of placeholders that
  // the next start finds untouched and takes as they are.
  std::vector<Arrival>* arriving = nullptr;

  // Lays out the files that arrived so far in the report being applied.
  void settle(std::size_t di) {
    if (arriving && !arriving->empty()) arrive(di, std::exchange(*arriving, {}));
  }

  void arrive(std::size_t di, const std::vector<Arrival>& arrivals) {
    auto& d = *domains[di];
    // Still the new file it was when it came: not forgotten, moved or laid out meanwhile.
    auto pending = [&](const Arrival& a) -> Record* {
      auto it = d.records.find(a.id);
      if (it == d.records.end()) return nullptr;
      Record& r = it->second;
      const bool same = !r.dir && r.placeholder && r.ino == 0 && r.parent == a.parent &&
                        r.name == a.name;
      return same ? &r : nullptr;
    };
    if (options.hydrate_all) {
      {
        ReplicaStore::Transaction t(*store);
        for (const auto& a : arrivals)
          if (Record* r = pending(a)) persist(d, *r);
        if (auto w = t.commit(); !w) remember_failed(d, w.error());
      }
      for (const auto& a : arrivals)
        if (pending(a)) place(di, a.id, a.target);
      return;
    }
    // Each placeholder is made beside its place under a name of the replica's own, which
    // nobody else acts on; where it is goes to the store with its record; only then does it
    // take its name. After a crash, a record is either not there (the report comes again and
    // what was made is dropped) or knows its file, wherever the user has put it since.
    std::vector<std::pair<const Arrival*, fs::path>> made;
    for (const auto& a : arrivals) {
      Record* r = pending(a);
      if (!r) continue;
      fs::path aside = a.target.parent_path() / fmt::format("{}{}", kIncoming, random_suffix());
      if (auto fp = placeholder_file(aside, r->size)) {
        r->set_seen(*fp);
        made.emplace_back(&a, std::move(aside));
        continue;
      }
      cant_make(d, a.id, a.target);
    }
    crash_point("placeholders made");
    {
      ReplicaStore::Transaction t(*store);
      for (const auto& [a, aside] : made) persist(d, d.records.at(a->id));
      if (auto w = t.commit(); !w) remember_failed(d, w.error());
    }
    crash_point("placeholders recorded");
    for (const auto& [a, aside] : made) {
      if (rename_no_replace(aside, a->target)) continue;
      ::unlink(aside.c_str());
      const Record incoming = d.records.at(a->id);
      forget(d, a->id);
      if (look(a->target).kind != Kind::Missing) taken_meanwhile(di, incoming);
    }
  }

  // Puts a recorded file that is not on disk yet at `target`: with `hydrate_all` once all its
  // bytes are here, else (or when they can't be had now) as a placeholder.
  void place(std::size_t di, const std::string& id, const fs::path& target) {
    auto& d = *domains[di];
    if (options.hydrate_all) {
      if (auto got = fetch(d, id)) {
        bring_in(di, id, got->first, target,
                 [&](Record& r, const Fingerprint& fp) { fetched(r, got->second, fp); });
        return;
      }
      hold_and_retry(d, id);
    }
    fs::path made = d.temporary / (std::string(kOwnPrefix) + "-ph-" + random_suffix());
    if (!placeholder_file(made, d.records.at(id).size)) return cant_make(d, id, target);
    bring_in(di, id, made, target, [](Record& r, const Fingerprint& fp) { r.set_seen(fp); });
  }

  // A new item that could not be made at `target` (errno tells why): forgotten, and tried
  // again after the local changes went up when its folder is not where the index has it (moved
  // here meanwhile), else after a pause.
  void cant_make(DomainState& d, const std::string& id, const fs::path& target) {
    const int error = errno;
    say(fmt::format("{}: can't make {}: {}", d.domain.displayName, target.string(),
                    std::strerror(error)));
    forget(d, id);
    if (error == ENOENT) {
      hold(d, id);
    } else {
      hold_and_retry(d, id);
    }
  }

  // A local file made under the name of a new item while the item came down, or before it
  // was laid out: the file is not the item's and its bytes never become the item's, nor do
  // the item's replace them. Both are kept, as when the name was taken before.
  void taken_meanwhile(std::size_t di, const Record& incoming) {
    forget(*domains[di], incoming.id);
    collide(di, incoming, std::nullopt);
  }

  void remove_local(std::size_t di, const std::string& id) {
    auto& d = *domains[di];
    auto it = d.records.find(id);
    if (it == d.records.end()) return;
    auto path = path_of(d, id);
    if (!path) return;
    const std::string parent = it->second.parent;
    if (it->second.dir) {
      std::vector<std::string> kids;
      if (auto c = d.children.find(id); c != d.children.end()) {
        for (const auto& [name, kid] : c->second) kids.push_back(kid);
      }
      for (const auto& kid : kids) remove_local(di, kid);
      std::error_code ec;
      const bool gone = fs::remove(*path, ec);  // only when empty
      forget(d, id);
      if (!gone && look(*path).kind == Kind::Dir) {
        say(fmt::format("{}: kept {}, which holds local changes", d.domain.displayName,
                        path->string()));
        scan_later({{di, parent}}, false);
      }
      return;
    }
    Seen seen = look(*path);
    if (seen.kind == Kind::File && seen.fp == it->second.seen()) {
      ::unlink(path->c_str());
    } else if (seen.kind != Kind::Missing) {
      // Kept, and sent again as a new file.
      say(fmt::format("{}: kept the edited {}, deleted elsewhere", d.domain.displayName,
                      path->string()));
      scan_later({{di, parent}}, false);
    }
    forget(d, id);
  }

  // ---------------------------------------------------------------------------------------
  // Enumeration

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
  std::expected<Lister, Error> start_listing(DomainState& d, const ItemIdentifier& container) {
    auto e = d.ext->enumerator(container, {});
    if (!e) return std::unexpected(e.error());
    Lister l{std::move(*e), nullptr, {}};
    l.ask({});
    return l;
  }

  // Reads a container's listing page by page, handing each page's items to `each_page` as
  // it comes.
  std::optional<Error> list(Lister l, const std::function<void(std::vector<ItemPtr>)>& each_page) {
    for (;;) {
      if (auto error = l.done.get()) return error;
      auto next = std::move(l.observer->next);
      each_page(std::move(l.observer->items));
      if (!next) break;
      l.ask(std::move(*next));
    }
    l.e->invalidate();
    return std::nullopt;
  }

  // How many folders' listings go on, the extension's work, while the replica applies the
  // one before them.
  static constexpr std::size_t kListingsAhead = 2;

  std::optional<platform::SyncAnchor> current_anchor(DomainState& d) {
    auto e = d.ext->enumerator(ItemIdentifier::workingSet(), {});
    if (!e) return std::nullopt;
    std::promise<std::optional<platform::SyncAnchor>> p;
    auto f = p.get_future();
    (*e)->currentSyncAnchor(
        [&p](std::optional<platform::SyncAnchor> a) { p.set_value(std::move(a)); });
    return f.get();
  }

  // Lists the whole tree, folder by folder from the root, as a person browsing it would make
  // the system do; the extension lists each folder on the service. Each page is applied as it
  // comes; what the replica held that the listing left out is gone at the end.
  void enumerate_afresh(std::size_t di) {
    auto& d = *domains[di];
    auto anchor = current_anchor(d);
    Relisting listing;
    for (const auto& [id, r] : d.records) listing.unlisted.insert(id);
    std::deque<ItemIdentifier> folders{ItemIdentifier::rootContainer()};  // not started
    std::deque<std::expected<Lister, Error>> started;
    auto start_more = [&] {
      while (started.size() < kListingsAhead && !folders.empty()) {
        started.push_back(start_listing(d, folders.front()));
        folders.pop_front();
      }
    };
    start_more();
    while (!started.empty()) {
      if (stopping_now()) {
        for (auto& l : started)
          if (l) l->abandon();
        return;
      }
      auto next = std::move(started.front());
      started.pop_front();
      start_more();
      auto error = !next ? std::optional(next.error())
                         : list(std::move(*next), [&](std::vector<ItemPtr> items) {
                             for (const auto& item : items) {
                               auto type = item->contentType();
                               if (type && type->conformsTo(platform::UTType::folder()) &&
                                   item->itemIdentifier() != ItemIdentifier::rootContainer()) {
                                 folders.push_back(item->itemIdentifier());
                               }
                             }
                             start_more();
                             apply(di, records_of(std::move(items)), {}, &listing);
                           });
      if (error) {
        arrive(di, std::exchange(listing.arrivals, {}));
        for (auto& l : started)
          if (l) l->abandon();
        say(fmt::format("{}: can't list: {}", d.domain.displayName, describe(*error)));
        return;
      }
    }
    std::vector<ItemIdentifier> gone;
    for (const auto& id : listing.unlisted) gone.push_back(ItemIdentifier{id});
    listing.unlisted.clear();
    arrive(di, std::exchange(listing.arrivals, {}));
    apply(di, std::move(listing.deferred), std::move(gone));
    d.anchor = anchor;
    persist_anchor(d);
    say(fmt::format("{}: listed {} items", d.domain.displayName, d.records.size()));
  }

  void changes(std::size_t di) {
    auto& d = *domains[di];
    if (!d.anchor) {
      enumerate_afresh(di);
      return;
    }
    auto e = d.ext->enumerator(ItemIdentifier::workingSet(), {});
    if (!e) return;
    // A service that always has more to tell never holds the replica from stopping, nor from
    // sending local changes: after a few pages the rest waits behind the work queued meanwhile.
    constexpr int kPagesAtOnce = 8;
    for (int pages = 0;; ++pages) {
      if (stopping_now()) return;
      if (pages == kPagesAtOnce) {
        if (!d.changes_queued.exchange(true)) {
          post([self = shared_from_this(), di] {
            self->domains[di]->changes_queued = false;
            self->changes(di);
          });
        }
        return;
      }
      auto report = std::make_shared<ChangeReport>();
      auto done = report->done.get_future();
      (*e)->enumerateChanges(report, *d.anchor);
      if (auto error = done.get()) {
        if (error->is(platform::FileProviderErrorCode::SyncAnchorExpired)) {
          enumerate_afresh(di);
        } else {
          say(fmt::format("{}: can't read changes: {}", d.domain.displayName, describe(*error)));
        }
        return;
      }
      apply(di, records_of(std::move(report->updated)), std::move(report->deleted));
      d.anchor = report->anchor;
      persist_anchor(d);
      if (!report->more) return;
    }
  }

  void begin(std::size_t di) {
    auto& d = *domains[di];
    watch(di, root(), d.folder);
    for (const auto& [id, r] : d.records) {
      if (!r.dir) continue;
      if (auto p = path_of(d, id)) watch(di, id, *p);
    }
    if (!d.records.empty()) {
      // Edits made while the replica was not running go up first, against the versions the
      // index holds; then the changes since the stored anchor come down.
      std::set<std::pair<std::size_t, std::string>> dirs{{di, root()}};
      for (const auto& [id, r] : d.records)
        if (r.dir) dirs.insert({di, id});
      reconcile(dirs, false);
      changes(di);
    } else {
      // The listing shows what the extension holds now; the change report that follows at
      // once brings what it learns from the service meanwhile.
      enumerate_afresh(di);
      reconcile({{di, root()}}, false);
      changes(di);
    }
    if (options.hydrate_all) {
      std::vector<std::string> ids;
      for (const auto& [id, r] : d.records)
        if (!r.dir && r.placeholder) ids.push_back(id);
      for (const auto& id : ids) hydrate(d, id);
    }
  }
};

Replica::Replica(ReplicaOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Replica::~Replica() { stop(); }

std::expected<void, std::string> Replica::start(std::vector<Domain> domains) {
  auto& impl = *impl_;
  std::error_code ec;
  fs::create_directories(impl.options.folder, ec);
  if (ec)
    return std::unexpected(
        fmt::format("can't make {}: {}", impl.options.folder.string(), ec.message()));
  for (const auto& own : {impl.options.folder / ".vesk", impl.options.folder / ".vesk" / "tmp"}) {
    if (auto made = own_folder(own); !made) return made;
  }
  impl.inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  impl.wake_fd = ::eventfd(0, EFD_CLOEXEC);
  impl.retry_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl.inotify_fd < 0 || impl.wake_fd < 0 || impl.retry_fd < 0) {
    return std::unexpected(fmt::format("can't watch files: {}", std::strerror(errno)));
  }
  impl.empty_temporary();
  auto store = ReplicaStore::open(impl.options.folder / ".vesk" / "replica.db");
  if (!store) return std::unexpected(store.error());
  impl.store = std::move(*store);
  auto stored = impl.store->domains();
  if (!stored) return std::unexpected(fmt::format("can't read the index: {}", stored.error()));
  auto names = impl.folder_names(domains, *stored);
  // Each domain on its own: one that can't be mirrored is told, and the others go on.
  std::optional<std::string> refused;
  for (std::size_t i = 0; i < domains.size(); ++i) {
    const auto& domain = domains[i];
    auto d = std::make_unique<Impl::DomainState>();
    d->domain = domain;
    d->temporary = impl.options.folder / ".vesk" / "tmp";
    std::expected<void, std::string> made;
    if (!usable_name(domain.identifier.rawValue)) {
      // Its identifier names its rows in the store, and files of earlier versions.
      made = std::unexpected(fmt::format("a domain identifier can't name a file: \"{}\"",
                                         domain.identifier.rawValue));
    } else if (!names[i]) {
      made = std::unexpected(names[i].error());
    } else {
      d->folder = impl.options.folder / *names[i];
      made = own_folder(d->folder);
    }
    if (!made) {
      impl.say(fmt::format("{}: not mirrored: {}", domain.displayName, made.error()));
      if (!refused) refused = made.error();
      continue;
    }
    auto row = stored->find(domain.identifier.rawValue);
    impl.load(*d, row == stored->end() ? std::nullopt : row->second.anchor);
    impl.domains.push_back(std::move(d));
  }
  if (refused && impl.domains.empty()) return std::unexpected(*refused);
  for (std::size_t di = 0; di < impl.domains.size(); ++di) {
    auto& d = *impl.domains[di];
    std::weak_ptr<Impl> weak = impl_;
    platform::DomainHooks hooks;
    hooks.temporaryDirectory = d.temporary;
    hooks.enumeratorSignalled = [weak, di](const ItemIdentifier&) {
      auto self = weak.lock();
      if (!self || self->domains[di]->changes_queued.exchange(true)) return;
      self->post([self, di] {
        self->domains[di]->changes_queued = false;
        self->changes(di);
      });
    };
    hooks.errorResolved = [weak](const Error&) {
      // Items refused for the plan are tried again.
      if (auto self = weak.lock()) {
        self->post([self] {
          for (auto& d : self->domains) d->refused.clear();
          self->scan_later({}, true);
        });
      }
    };
    platform::FileProviderManager::add(d.domain, std::move(hooks));
    d.ext = impl.options.make_extension(d.domain);
  }
  impl.worker = std::thread([self = impl_] { self->run_worker(); });
  impl.watcher = std::thread([self = impl_] { self->run_watcher(); });
  for (std::size_t di = 0; di < impl.domains.size(); ++di) {
    impl.post([self = impl_, di] { self->begin(di); });
  }
  return {};
}

void Replica::stop() {
  auto& impl = *impl_;
  if (impl.wake_fd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl.wake_fd, &one, sizeof one);
  }
  if (impl.watcher.joinable()) impl.watcher.join();
  {
    std::lock_guard lock(impl.mu);
    impl.stopping = true;
    impl.cv.notify_all();
  }
  if (impl.worker.joinable()) impl.worker.join();
  for (auto& d : impl.domains) {
    platform::FileProviderManager::remove(d->domain.identifier);
    if (d->ext) d->ext->invalidate();
    d->ext.reset();
  }
  platform::FileProviderManager::waitUntilIdle();
  if (impl.inotify_fd >= 0) ::close(std::exchange(impl.inotify_fd, -1));
  if (impl.wake_fd >= 0) ::close(std::exchange(impl.wake_fd, -1));
  if (impl.retry_fd >= 0) ::close(std::exchange(impl.retry_fd, -1));
}

std::filesystem::path Replica::domain_folder(const platform::DomainIdentifier& domain) const {
  for (const auto& d : impl_->domains)
    if (d->domain.identifier == domain) return d->folder;
  return {};
}

}  // namespace vesk::driver
