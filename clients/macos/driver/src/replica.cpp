/*
 * Mirrors domains into folders on disk, one folder each, and keeps an index of their items both in
 * memory and in a store. In memory, records maps an id to its record, and children maps a parent
 * and a name back to the id; put and forget keep the two in step. start prepares folders and
 * store, loads the index, registers the hooks and only then runs the worker and watcher threads.
 * The hooks merely post work. stop joins the threads before it closes the descriptors they use.
 */
#include "replica_impl.hpp"

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "vesk/driver/status_line.hpp"
#include "vesk/types/json.hpp"

namespace vesk::driver {

namespace json = types::json;

namespace {

// The index file of earlier versions.
struct Index {
  // May be absent from the file; migrate then moves the records alone and sets no anchor.
  std::optional<std::string> anchor;
  std::vector<Record> records;

  static constexpr auto json() {
    namespace j = types::json;
    using R = Index;
    return j::record<R>("Index", j::field_omit_absent("anchor", &R::anchor),
                        j::field("records", &R::records));
  }
};

}  // namespace

Replica::Impl::Impl(ReplicaOptions o) : options(std::move(o)) {
  if (!options.say) {
    options.say = [](std::string_view line) {
      std::cerr << printable(line) << '\n' << std::flush;
    };
  }
}

// Climbs from the item to the root, then joins the names downwards: for c in b in a the chain is
// c, b, a and the path is folder/a/b/c. The root's own id gives an empty chain and so the domain's
// folder. Nothing is returned when an ancestor has no record.
std::optional<fs::path> Replica::Impl::path_of(const DomainState& d, const std::string& id) const {
  std::vector<const Record*> chain;
  std::string at = id;
  for (int depth = 0; at != root(); ++depth) {
    auto it = d.records.find(at);
    // The depth bound ends the climb when records name each other as parents, which would
    // otherwise go on for ever.
    if (it == d.records.end() || depth > 4096) return std::nullopt;
    chain.push_back(&it->second);
    at = it->second.parent;
  }
  fs::path p = d.folder;
  for (auto r = chain.rbegin(); r != chain.rend(); ++r) {
    // An item the report lists as displaced lies elsewhere for now. Its path there replaces
    // everything joined so far, and the names below it continue from that place.
    auto aside = report ? report->displaced.find((*r)->id) : decltype(report->displaced.end()){};
    p = report && aside != report->displaced.end() ? aside->second : p / (*r)->name;
  }
  // Its deepest folder (its own, when it is one) opened as the replica reaches it: a link on
  // the way is not followed. A folder that is not there yet is for the caller to find.
  const bool folder = chain.empty() || chain.front()->dir;
  // Depends on the errno that Tree::folder leaves. ELOOP, a link on the way, is the one error that
  // withholds the path; with ENOENT the path is still returned.
  if (!tree.folder(folder ? p : p.parent_path()) && errno == ELOOP) return std::nullopt;
  return p;
}

std::optional<std::string> Replica::Impl::child(const DomainState& d, const std::string& parent,
                                                const std::string& name) const {
  auto it = d.children.find(parent);
  if (it == d.children.end()) return std::nullopt;
  auto c = it->second.find(name);
  if (c == it->second.end()) return std::nullopt;
  return c->second;
}

// Adds a record or replaces the one with the same id, first taking the id off its old name so that
// a rename or move doesn't leave it under two.
void Replica::Impl::put(DomainState& d, Record r, bool write) {
  if (auto old = d.records.find(r.id); old != d.records.end()) {
    auto& siblings = d.children[old->second.parent];
    // The old name is freed only while it still leads to this id. When A (x) and B (y) swap names,
    // putting A as y overwrites y; putting B as x then finds A at y and must leave it there.
    if (auto s = siblings.find(old->second.name); s != siblings.end() && s->second == r.id) {
      siblings.erase(s);
    }
  }
  d.children[r.parent][r.name] = r.id;
  // Has to come before the move below, which empties r.
  if (write) persist(d, r);
  d.records[r.id] = std::move(r);
}

// A failed write is told and nothing more: the index in memory goes on with the new record.
void Replica::Impl::persist(const DomainState& d, const Record& r) {
  if (auto w = store->put(d.domain.identifier.rawValue, r); !w) remember_failed(d, w.error());
}

void Replica::Impl::persist_anchor(const DomainState& d) {
  std::optional<std::string> text;
  if (d.anchor) text = platform::textOf(*d.anchor);
  if (auto w = store->set_anchor(d.domain.identifier.rawValue, text); !w)
    remember_failed(d, w.error());
}

void Replica::Impl::remember_failed(const DomainState& d, const std::string& why) {
  say(fmt::format("{}: can't save the index: {}", d.domain.displayName, why));
}

// Removes the item and everything below it, from memory and from the store. Descendants go first,
// so their rows are erased before that of the folder they belong to. An unknown id changes
// nothing.
void Replica::Impl::forget(DomainState& d, const std::string& id) {
  auto it = d.records.find(id);
  if (it == d.records.end()) return;
  if (auto kids = d.children.find(id); kids != d.children.end()) {
    // The ids are copied because each nested call erases its own entry from the very map being
    // walked.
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
  // Kept last: until here the parent and the name are still read through this iterator.
  d.records.erase(it);
}

// Gives each domain in the list a folder name, in the list's order. The first pass keeps names
// already stored; the second makes new ones, so a new domain can't take a name that a later one in
// the list already has. An entry left as an empty string means an unusable identifier, which start
// checks before it uses the name.
std::vector<std::expected<std::string, std::string>> Replica::Impl::folder_names(
    const std::vector<Domain>& list, const std::map<std::string, ReplicaStore::DomainRow>& stored) {
  std::set<std::string> taken;
  // Covers stored domains that are not in the list too, so that their folders are not handed to
  // another.
  for (const auto& [id, row] : stored) taken.insert(row.folder);
  std::vector<std::expected<std::string, std::string>> names(list.size(), std::string());
  std::set<std::string> seen;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto row = stored.find(list[i].identifier.rawValue);
    // A stored name is used only if it still can name a file and fits the length limit. The seen
    // set lets an identifier that is listed twice take its row's folder once.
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
    // A display name can be empty or hold a slash. The identifier, which has just passed the same
    // test, then serves instead.
    if (!usable_name(base)) base = folder_name(id);
    std::string name = fitted(base, "");
    // With "Work" taken, the next tries are "Work 2" and "Work 3". Each is fitted again, since a
    // longer number leaves less room for the base.
    for (int n = 2; taken.contains(name); ++n) name = fitted(base, fmt::format(" {}", n));
    // The name is recorded before start makes the folder, so a later start finds the same folder
    // by the row.
    if (auto w = store->claim_folder(id, name); !w) {
      names[i] = std::unexpected(fmt::format("can't record the folder of {}: {}", id, w.error()));
      continue;
    }
    taken.insert(name);
    names[i] = name;
  }
  return names;
}

std::string Replica::Impl::folder_name(std::string name) {
  for (char& c : name) {
    // Without the cast, bytes of UTF-8 characters could be negative where char is signed, and
    // would be replaced as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '_';
  }
  return name;
}

// Shortens the base, not the suffix, so that the number that sets two names apart survives. The
// suffix must itself fit in kLongestName, or the subtraction wraps.
std::string Replica::Impl::fitted(std::string base, std::string_view suffix) {
  if (base.size() + suffix.size() > kLongestName) {
    std::size_t keep = kLongestName - suffix.size();
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
    // By now keep stands at the first byte of a character. If the cut fell on the second byte of
    // "é" (C3 A9), it has stepped back to C3 and the whole letter is dropped.
    base.resize(keep);
  }
  return base + std::string(suffix);
}

// Clears what an earlier run left behind. start calls it before there are threads or extensions
// that could have files there. The names are gathered first, so that nothing is removed while the
// folder is being read.
void Replica::Impl::empty_temporary() {
  const files::Dir tmp = tree.folder(options.folder / ".vesk" / "tmp");
  std::vector<std::string> left;
  if (tmp) tmp.list([&](const std::string& name) { left.push_back(name); });
  for (auto& name : left) remove_all({tmp, std::move(name)});
}

// Tells whether a stored record may enter the index: its name has to stay inside its folder, and
// it can't be the root or its own parent. Longer circles of parents are not seen here; path_of has
// its bound for them.
bool Replica::Impl::sound(const Record& r) {
  return usable_name(r.name) && !r.id.empty() && !r.parent.empty() && r.id != root() &&
         r.id != r.parent;
}

void Replica::Impl::load(DomainState& d, const std::optional<std::string>& anchor) {
  const std::string& key = d.domain.identifier.rawValue;
  auto records = store->records(key);
  if (!records) {
    say(fmt::format("{}: unreadable index, listing afresh: {}", d.domain.displayName,
                    records.error()));
    // Leaves the anchor unset as well: an anchor without its records would stand for a state that
    // memory doesn't hold.
    return;
  }
  if (anchor) d.anchor = platform::dataOf(*anchor);
  // Comes before the loop because it may fill both the records and the anchor from the old file.
  migrate(d, *records);
  for (auto& r : *records) {
    if (!sound(r)) {
      say(fmt::format("{}: dropped a damaged index record of \"{}\"", d.domain.displayName,
                      r.name));
      // Erased from the store too, so the same record isn't met again at the next start.
      if (auto w = store->erase(key, r.id); !w) remember_failed(d, w.error());
      continue;
    }
    d.children[r.parent][r.name] = r.id;
    d.records[r.id] = std::move(r);
  }
  // Changes held when it stopped are tried again after the first scan.
  if (auto held = store->held(key)) {
    d.held.insert(held->begin(), held->end());
    // held_stored mirrors the store's rows, which lets hold and unhold skip writes that would
    // change nothing.
    d.held_stored.insert(held->begin(), held->end());
  } else {
    remember_failed(d, held.error());
  }
  // Those no longer in the folder as they were are not looked for again.
  if (auto away = store->deleted_away(key); away && !away->empty()) {
    // Looked up only when rows exist, and compared by whole fingerprint: an inode number can be
    // reused by another file, whose size or time then differs.
    const auto here = inodes(d);
    for (const auto& fp : *away) {
      auto at = here.find(fp.ino);
      if (at != here.end() && at->second.fp == fp) {
        d.deleted_away[fp.ino] = fp;
      } else if (auto w = store->erase_deleted_away(key, fp.ino); !w) {
        remember_failed(d, w.error());
      }
    }
  }
}

void Replica::Impl::hold(DomainState& d, const std::string& id) {
  d.held.insert(id);
  if (!d.held_stored.insert(id).second) return;
  if (auto w = store->put_held(d.domain.identifier.rawValue, id); !w) remember_failed(d, w.error());
}

// The id must not be a reference into d.held, since the first erase would destroy it before its
// later uses.
void Replica::Impl::unhold(DomainState& d, const std::string& id) {
  d.held.erase(id);
  if (d.held_stored.erase(id) == 0) return;
  if (auto w = store->erase_held(d.domain.identifier.rawValue, id); !w)
    remember_failed(d, w.error());
}

void Replica::Impl::deleted_away_at(DomainState& d, const Fingerprint& fp) {
  d.deleted_away[fp.ino] = fp;
  if (auto w = store->put_deleted_away(d.domain.identifier.rawValue, fp); !w)
    remember_failed(d, w.error());
}

void Replica::Impl::found_deleted_away(DomainState& d, std::uint64_t ino) {
  if (d.deleted_away.erase(ino) == 0) return;
  if (auto w = store->erase_deleted_away(d.domain.identifier.rawValue, ino); !w)
    remember_failed(d, w.error());
}

// Moves the index file of earlier versions into the store, once. The file is removed only after
// the commit. If the program stops between the two, the next start finds records in the store and
// just removes the file. When a write fails, the file stays for another try and the caller's
// records are left as they were.
void Replica::Impl::migrate(DomainState& d, std::vector<Record>& records) {
  const fs::path old = options.folder / ".vesk" / (d.domain.identifier.rawValue + ".json");
  std::ifstream in(old, std::ios::binary);
  if (!in) return;
  std::stringstream bytes;
  bytes << in.rdbuf();
  in.close();
  auto index = json::read<Index>(bytes.str());
  if (!index) {
    say(fmt::format("{}: unreadable index, listing afresh", d.domain.displayName));
    remove_file(old);
    return;
  }
  if (!records.empty()) {
    remove_file(old);  // moved already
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
  remove_file(old);
}

Replica::Replica(ReplicaOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Replica::~Replica() { stop(); }

// Fails when the shared parts can't be set up, or when domains were given and none could be
// mirrored. The order matters: the tree needs its folder, the store needs .vesk, and the threads
// need the finished list of domains.
std::expected<void, std::string> Replica::start(std::vector<Domain> domains) {
  auto& impl = *impl_;
  std::error_code ec;
  fs::create_directories(impl.options.folder, ec);
  if (ec)
    return std::unexpected(
        fmt::format("can't make {}: {}", impl.options.folder.string(), ec.message()));
  auto tree = files::Tree::open(impl.options.folder);
  if (!tree) return std::unexpected(tree.error());
  impl.tree = std::move(*tree);
  // The outer folder comes first, as own_folder makes one level at a time.
  for (const auto& own : {impl.options.folder / ".vesk", impl.options.folder / ".vesk" / "tmp"}) {
    if (auto made = own_folder(impl.tree, own); !made) return made;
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
      made = own_folder(impl.tree, d->folder);
    }
    if (!made) {
      impl.say(fmt::format("{}: not mirrored: {}", domain.displayName, made.error()));
      if (!refused) refused = made.error();
      continue;
    }
    // These rows were read before folder_names claimed new ones, so a domain that is new has no
    // row here and starts without an anchor.
    auto row = stored->find(domain.identifier.rawValue);
    impl.load(*d, row == stored->end() ? std::nullopt : row->second.anchor);
    impl.domains.push_back(std::move(d));
  }
  if (refused && impl.domains.empty()) return std::unexpected(*refused);
  // Runs once the list is complete, because the hooks and the posted work keep an index into it.
  // That index can differ from the one above when a domain was refused.
  for (std::size_t di = 0; di < impl.domains.size(); ++di) {
    auto& d = *impl.domains[di];
    // The hooks hold a weak pointer, so that their registration doesn't keep the Impl alive.
    std::weak_ptr<Impl> weak = impl_;
    platform::DomainHooks hooks;
    hooks.temporaryDirectory = d.temporary;
    hooks.enumeratorSignalled = [weak, di](const ItemIdentifier&) {
      auto self = weak.lock();
      // Several signals before the work runs become one. The flag is cleared before changes is
      // called, so a signal that arrives during it queues another round instead of being lost.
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

// Also serves after a start that failed partway: descriptors below zero, threads not running and
// absent extensions are passed over.
void Replica::stop() {
  auto& impl = *impl_;
  if (impl.wake_fd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl.wake_fd, &one, sizeof one);
  }
  // The watcher ends first, while the worker still runs and can take what it posts.
  if (impl.watcher.joinable()) impl.watcher.join();
  {
    std::lock_guard lock(impl.mu);
    // Set under the lock so that the worker can't miss the notice between testing the flag and
    // going to sleep.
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
  // Closed only after the threads have ended and the manager is idle, since a freed number could
  // soon belong to another file. The exchange to -1 lets stop run again from the destructor.
  if (impl.inotify_fd >= 0) ::close(std::exchange(impl.inotify_fd, -1));
  if (impl.wake_fd >= 0) ::close(std::exchange(impl.wake_fd, -1));
  if (impl.retry_fd >= 0) ::close(std::exchange(impl.retry_fd, -1));
}

// An empty path means the domain is unknown or was refused at start.
std::filesystem::path Replica::domain_folder(const platform::DomainIdentifier& domain) const {
  for (const auto& d : impl_->domains)
    if (d->domain.identifier == domain) return d->folder;
  return {};
}

}  // namespace vesk::driver
