// A seeded randomized simulation of the replica folder against the in-memory extension: one
// seed drives a random sequence of local edits (as editors, shells and programs make them),
// remote changes (some several in one change report) and crashes, with small random waits
// only to make races. Once the folder, the service and the replica's store agree, it checks:
//   (a) the folder and the service hold the same tree (names, kinds, bytes of hydrated files;
//       placeholders have the item's size);
//   (b) nothing uploaded (nor left in a file) is placeholder zeros that no one wrote;
//   (c) every piece of contents a writer left, and no one later deliberately replaced or
//       deleted, is still somewhere: in the folder or on the service, on the main line or in a
//       conflict branch ("<name> (conflict)", "name 2.txt").
// Unsent local files show up in (a).
//
//   VESK_SEED=<n>                          replays one seed
//   VESK_SEEDS=<count> VESK_FIRST_SEED=<n> runs that many seeds from the n-th (default: 3 from
//                                          the 1st)
//   VESK_REPLICA_OPS=<n>                   operations per seed (default 20)
//   VESK_REPLICA_ALL_OPS=1                 also placeholders edited before they are fetched,
//                                          and remote changes of what a writer holds open
//   VESK_REPLICA_PATIENCE=<seconds>        how long to wait for the three to agree
//                                          (default testing::kPatience)
//   VESK_REPLICA_VERBOSE=1                 prints every seed's op log
//
// Fixed cases of the faults it found are in replica_test.cpp.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "memory_extension.hpp"
#include "replica_store.hpp"
#include "test_files.hpp"
#include "vesk/driver/replica.hpp"

namespace vesk::driver::sim_test {
namespace {

using namespace std::chrono_literals;
using testing::MemoryEntry;
using testing::MemoryExtension;
using testing::MemoryService;
using testing::slurp;
using testing::spit;
namespace fs = std::filesystem;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

bool env_flag(const char* name) { return env_int(name, 0) != 0; }

std::chrono::seconds patience() {
  return std::chrono::seconds(env_int("VESK_REPLICA_PATIENCE",
                                      static_cast<int>(testing::kPatience.count())));
}

template <class F>
bool eventually(F f, std::chrono::seconds limit = patience()) {
  return testing::eventually(f, limit, 20ms);
}

bool all_zeros(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c == '\0'; });
}

// ---------------------------------------------------------------------------------------------
// Crashes

// When the replica is to crash: at the k-th point it asks about once armed.
struct CrashPlan {
  std::mutex mu;
  int countdown = 0;  // 0: not armed
  bool crashed = false;
  std::string point;

  bool ask(std::string_view at) {
    std::lock_guard lock(mu);
    if (crashed) return true;  // dead: stays dead until the test starts another
    if (countdown == 0 || --countdown > 0) return false;
    crashed = true;
    point = at;
    return true;
  }
  // A crash that happened already stands: the replica is dead until started again.
  void arm(int k) {
    std::lock_guard lock(mu);
    if (!crashed) countdown = k;
  }
  void disarm() {
    std::lock_guard lock(mu);
    countdown = 0;
  }
  // For a replica started anew: alive, and not armed.
  void reset() {
    std::lock_guard lock(mu);
    countdown = 0;
    crashed = false;
  }
  std::optional<std::string> took() {
    std::lock_guard lock(mu);
    if (!crashed) return std::nullopt;
    return point;
  }
};

// ---------------------------------------------------------------------------------------------
// The three views: the service's tree, the folder's, the replica's store.

struct Node {
  bool dir = false;
  std::string id;
  std::string content;  // service: the item's; folder: read only when asked
  std::int64_t size = 0;
  Fingerprint fp;
};
using Tree = std::map<std::string, Node>;  // by path relative to the domain's folder

// The path of `e` (a service entry or a store record) from its parents in `by_id`; none when
// a parent is unknown.
template <class T>
std::optional<std::string> path_in(const std::map<std::string, const T*>& by_id, const T& e,
                                   const std::string& root) {
  std::string path = e.name;
  for (std::string at = e.parent; at != root;) {
    auto it = by_id.find(at);
    if (it == by_id.end()) return std::nullopt;
    path = it->second->name + "/" + path;
    at = it->second->parent;
  }
  return path;
}

Tree service_tree(const MemoryService& s) {
  auto all = s.all();
  std::map<std::string, const MemoryEntry*> by_id;
  for (const auto& e : all) by_id[e.id] = &e;
  Tree out;
  const std::string root = s.root();
  for (const auto& e : all) {
    auto found = path_in(by_id, e, root);
    if (!found) continue;
    const std::string& path = *found;
    Node n;
    n.dir = e.dir;
    n.id = e.id;
    n.content = e.content;
    n.size = static_cast<std::int64_t>(e.content.size());
    out[path] = n;
  }
  return out;
}

Fingerprint fingerprint_of(const struct stat& st) {
  Fingerprint fp;
  fp.ino = st.st_ino;
  if (S_ISREG(st.st_mode)) {
    fp.size = st.st_size;
    fp.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return fp;
}

// The folder's entries, by lstat only: nothing is opened.
Tree folder_tree(const fs::path& folder) {
  Tree out;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".vesk")) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    Node n;
    n.dir = S_ISDIR(st.st_mode);
    n.size = st.st_size;
    n.fp = fingerprint_of(st);
    out[it->path().lexically_relative(folder).string()] = n;
  }
  return out;
}

struct StoreView {
  std::optional<std::string> anchor;
  std::map<std::string, Record> by_path;
  // Every record: two may name one path for a moment (one taking the other's name as names
  // cross), which by_path holds one of.
  std::vector<Record> all;
};

std::optional<StoreView> store_view(const fs::path& db, std::string* why = nullptr) {
  if (!fs::exists(db)) return std::nullopt;
  auto store = ReplicaStore::open(db);
  if (!store) {
    if (why) *why = store.error();
    return std::nullopt;
  }
  auto records = (*store)->records("ws-1");
  auto domains = (*store)->domains();
  if (!records || !domains) return std::nullopt;
  StoreView v;
  if (auto d = domains->find("ws-1"); d != domains->end()) v.anchor = d->second.anchor;
  std::map<std::string, const Record*> by_id;
  for (const auto& r : *records) by_id[r.id] = &r;
  const std::string root = platform::ItemIdentifier::rootContainer().rawValue;
  for (const auto& r : *records)
    v.by_path[path_in(by_id, r, root).value_or("?/" + r.id + "/" + r.name)] = r;
  v.all = std::move(*records);
  return v;
}

// ---------------------------------------------------------------------------------------------
// One run

// A descriptor a program holds open across other operations.
struct Held {
  int fd = -1;
  std::string path;
  std::string rest;  // written at close: the new file's second half; empty for an appender
  std::string chunk_head;  // the new file's first half (with `rest`, one piece of contents)
  bool appender = false;
  int close_at = 0;  // the op number at which it is closed
};

struct Sim {
  std::uint64_t seed;
  int ops;
  bool all_ops;
  bool hydrate_all;
  std::mt19937_64 rng;
  fs::path base;
  fs::path folder;
  std::shared_ptr<MemoryService> service = std::make_shared<MemoryService>();
  std::shared_ptr<CrashPlan> crash_plan = std::make_shared<CrashPlan>();
  std::unique_ptr<Replica> replica;
  int counter = 0;
  int op_no = 0;
  std::vector<std::string> oplog;
  std::mutex said_mu;
  std::vector<std::string> said;
  // Contents that must survive: each piece as written, with who wrote it and, for a remote
  // write, the item it went to.
  struct Piece {
    std::string who;
    std::string item;
  };
  std::map<std::string, Piece> must;
  std::vector<Held> held;
  std::vector<std::string> problems;

  Sim(std::uint64_t s, int n, bool all)
      : seed(s), ops(n), all_ops(all), rng(s * 0x9E3779B97F4A7C15ull + 17) {
    hydrate_all = rng() % 2 == 0;
    base = fs::temp_directory_path() / fmt::format("vesk-replica-sim-{}-{}", ::getpid(), seed);
    fs::remove_all(base);
    fs::create_directories(base);
    folder = base / "replica" / "Team";
  }
  ~Sim() {
    for (auto& h : held)
      if (h.fd >= 0) ::close(h.fd);
    replica.reset();
    platform::FileProviderManager::removeAll();
    std::error_code ec;
    if (problems.empty()) fs::remove_all(base, ec);
  }

  std::uint64_t pick(std::uint64_t n) { return n ? rng() % n : 0; }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  template <class T>
  const T& one_of(const std::vector<T>& v) {
    return v[pick(v.size())];
  }

  void note(std::string line) { oplog.push_back(fmt::format("#{} {}", op_no, std::move(line))); }

  std::string chunk(std::string_view who) {
    std::string s = fmt::format("<s{}-{}-{}>", seed, ++counter, who);
    const std::size_t filler = pick(120);
    for (std::size_t i = 0; i < filler; ++i) s.push_back(static_cast<char>('a' + pick(26)));
    s.push_back('\n');
    return s;
  }
  static std::string token(const std::string& piece) { return piece.substr(0, piece.find('>') + 1); }

  // ---- the replica
  void start() {
    ReplicaOptions o;
    o.folder = base / "replica";
    o.hydrate_all = hydrate_all;
    o.make_extension = [s = service, tmp = base / "ext-tmp"](const platform::Domain&) {
      return std::make_shared<MemoryExtension>(s, tmp);
    };
    o.say = [this](std::string_view line) {
      std::lock_guard lock(said_mu);
      said.emplace_back(line);
    };
    // Asked at each point where a crash would leave the folder and the store apart.
    o.crash_at = [plan = crash_plan](std::string_view point) { return plan->ask(point); };
    replica = std::make_unique<Replica>(std::move(o));
    auto started = replica->start({platform::Domain{{"ws-1"}, "Team"}});
    if (!started) problems.push_back("the replica didn't start: " + started.error());
  }
  void restart() {
    replica.reset();
    crash_plan->reset();
    start();
  }

  // A crash: the replica stops at the k-th point it asks about from now, and is started again
  // once it has.
  void crash() {
    const int k = 1 + static_cast<int>(pick(6));
    crash_plan->arm(k);
    note(fmt::format("crash armed at the {}th point", k));
  }
  void restart_if_crashed() {
    if (auto point = crash_plan->took()) {
      note(fmt::format("crashed at {}; started again", *point));
      restart();
    }
  }

  // ---- looking at the folder
  // Where a held file is now: a remote rename of a folder on its way moves it.
  std::string now_at(const Held& h) const {
    std::error_code ec;
    auto rel =
        fs::read_symlink(fmt::format("/proc/self/fd/{}", h.fd), ec).lexically_relative(folder);
    if (ec || rel.empty() || *rel.begin() == "..") return h.path;
    return rel.string();
  }
  bool busy(const std::string& rel) const {
    for (const auto& h : held) {
      for (const auto& at : {h.path, now_at(h)})
        if (at == rel || at.starts_with(rel + "/")) return true;
    }
    return false;
  }
  bool busy_name(const std::string& name) const {
    for (const auto& h : held) {
      fs::path p(h.path);
      for (const auto& part : p)
        if (part.string() == name) return true;
    }
    return false;
  }
  std::vector<std::string> local(bool dirs) {
    std::vector<std::string> out;
    for (const auto& [path, n] : folder_tree(folder))
      if (n.dir == dirs && !busy(path)) out.push_back(path);
    return out;
  }
  std::string local_dir() {
    auto dirs = local(true);
    if (dirs.empty() || chance(40)) return "";
    return one_of(dirs);
  }
  static std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
  }
  static std::string parent_of(const std::string& rel) {
    auto slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
  }

  // ---- what must survive
  void keep(const std::string& piece, std::string who, std::string item = {}) {
    // A remote change to an item a local user deleted (or under a folder one deleted) while
    // the delete was on its way: the service's delete doesn't look at the version it
    // deletes, so such a change is not promised to survive.
    if (!item.empty()) {
      for (const auto& g : gone_here) {
        if (under(item, g)) {
          note("  (" + token(piece) + " races a local delete: not promised)");
          return;
        }
      }
    }
    must[piece] = Piece{std::move(who), std::move(item)};
  }
  // The items at paths a local user deleted.
  std::set<std::string> gone_here;
  // Whoever saw `content` replaced it: the pieces in it need not survive.
  void superseded(const std::string& content) {
    if (content.empty()) return;
    std::erase_if(must, [&](const auto& m) { return content.find(m.first) != std::string::npos; });
  }
  // The service's item at the local path `rel`: the one the replica's store has there (the
  // names of its folders may differ on each side, as after a move here), else the one the
  // service has under that path.
  std::optional<MemoryEntry> service_at(const std::string& rel) {
    if (auto v = store_view(db()); v && v->by_path.contains(rel)) {
      if (auto e = service->entry(v->by_path[rel].id); e && !e->deleted) return e;
    }
    auto tree = service_tree(*service);
    auto it = tree.find(rel);
    if (it == tree.end()) return std::nullopt;
    return service->entry(it->second.id);
  }
  // The service's folder at the local path `rel`: the one the store has at the folder's inode
  // (moved here before the replica saw it move), else as service_at finds it.
  std::optional<MemoryEntry> service_dir_at(const std::string& rel) {
    struct stat st {};
    auto v = store_view(db());
    if (v && ::lstat((folder / rel).c_str(), &st) == 0) {
      for (const auto& r : v->all) {
        if (!r.dir || r.ino != st.st_ino) continue;
        if (auto e = service->entry(r.id); e && !e->deleted) return e;
      }
    }
    return service_at(rel);
  }
  // A local user replaces the file at `rel`, whose contents were `seen`: those are replaced,
  // and so is what the service holds there (a placeholder's bytes, or an edit on its way:
  // a user overwriting a file overwrites the item, deliberately). `before` is the item there
  // as the replacing rename began: the replica may have taken the rename in by now, and
  // sent the item's delete.
  void overwritten_here(const std::string& rel, const std::string& seen,
                        const std::optional<MemoryEntry>& before = std::nullopt) {
    superseded(seen);
    if (before) superseded(before->content);
    if (auto at = service_at(rel)) superseded(at->content);
  }
  // The contents of each version the service has held, by the version the items tell.
  std::map<std::string, std::string> versions;
  void note_versions() {
    for (const auto& e : service->all())
      if (!e.dir) versions[fmt::format("c{}", std::hash<std::string>{}(e.content))] = e.content;
  }
  // Before a local user replaces or deletes the file at `rel`: when it is a placeholder, the
  // system would have fetched the bytes it stands for as they opened it, so those are what
  // they replace. `fd`, when given, is the file as opened, which the replica may have moved
  // from `rel` since.
  void replacing_placeholder(const std::string& rel, int fd = -1) {
    struct stat st {};
    if ((fd >= 0 ? ::fstat(fd, &st) : ::lstat((folder / rel).c_str(), &st)) != 0) return;
    auto v = store_view(base / "replica" / ".vesk" / "replica.db");
    if (!v) return;
    for (const auto& r : v->all) {
      if (!r.placeholder || r.ino != st.st_ino) continue;
      if (auto it = versions.find(r.contentVersion); it != versions.end()) superseded(it->second);
    }
  }
  // A local user deletes the file at `rel`: its contents go, and the remote writes of its
  // item (the service's delete does not look at the version it deletes). The item is looked
  // up before the file goes, since the replica may take the delete in (and forget its
  // record) before the user's program returns.
  struct Deleting {
    std::string seen;
    std::optional<MemoryEntry> at;
  };
  Deleting deleting(const std::string& rel) { return {slurp(folder / rel), service_at(rel)}; }
  void deleted_here(const Deleting& gone) {
    superseded(gone.seen);
    if (!gone.at) return;
    superseded(gone.at->content);
    gone_here.insert(gone.at->id);
    std::erase_if(must, [&](const auto& m) { return m.second.item == gone.at->id; });
  }

  // Reads a file through its own descriptor (what is then replaced is what was read).
  static std::string read_fd(int fd) {
    std::string out;
    char buf[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // Writes a whole new file (or replaces one); whether it was written.
  static bool write_new(const fs::path& p, const std::string& s) {
    int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = write_all(fd, s);
    return ::close(fd) == 0 && ok;
  }
  static bool write_all(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::write(fd, s.data() + done, s.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Before a program edits an existing file with the replica's placeholders: it opens it and
  // waits until its contents are in (the replica can't hold an open() until then, as the
  // system does; a writer racing the fetch is among the known faults).
  bool hydrated_first(const std::string& rel) {
    if (hydrate_all || all_ops) return true;
    int fd = ::open((folder / rel).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return testing::eventually(
        [&] {
          auto v = store_view(base / "replica" / ".vesk" / "replica.db");
          if (!v) return false;
          auto it = v->by_path.find(rel);
          return it != v->by_path.end() && !it->second.placeholder && it->second.ino != 0;
        },
        10s, 20ms);
  }

  // ---- local operations
  void local_new_file() {
    const std::string rel = join(local_dir(), fmt::format("f{}.txt", ++counter));
    const std::string piece = chunk("new");
    if (!write_new(folder / rel, piece)) return note("local: new " + rel + " failed");
    keep(piece, "local new " + rel);
    note(fmt::format("local: new {} {}", rel, token(piece)));
  }

  // Opens an existing file to edit; -1 when there is none or it went.
  int open_existing(const std::string& rel, int flags) {
    int fd = ::open((folder / rel).c_str(), flags | O_CLOEXEC);
    return fd;
  }

  void local_edit(bool two_step) {
    auto files = local(false);
    if (files.empty()) return local_new_file();
    const std::string rel = one_of(files);
    if (!hydrated_first(rel)) return note("local: edit of " + rel + " skipped (not fetched)");
    int fd = open_existing(rel, O_RDWR);
    if (fd < 0) return note("local: edit of " + rel + " found it gone");
    const std::string seen = read_fd(fd);
    replacing_placeholder(rel, fd);
    overwritten_here(rel, seen);
    const std::string piece = chunk(two_step ? "save2" : "edit");
    if (two_step) {
      // O_TRUNC and close, then the contents a moment later.
      struct stat first {};
      ::fstat(fd, &first);
      (void)::ftruncate(fd, 0);
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(60)));
      fd = open_existing(rel, O_RDWR);
      if (fd < 0) return note("local: two-step save of " + rel + " found it gone");
      // Another file took the name meanwhile (a remote move): the program writes over that.
      if (struct stat second {}; ::fstat(fd, &second) == 0 && second.st_ino != first.st_ino) {
        const std::string there = read_fd(fd);
        replacing_placeholder(rel, fd);
        overwritten_here(rel, there);
        ::lseek(fd, 0, SEEK_SET);
      }
    } else {
      (void)::ftruncate(fd, 0);
      ::lseek(fd, 0, SEEK_SET);
    }
    const bool ok = write_all(fd, piece);
    ::close(fd);
    if (ok) keep(piece, "local edit " + rel);
    note(fmt::format("local: {} {} {}", two_step ? "two-step save" : "edit", rel, token(piece)));
  }

  void local_editor_save() {
    auto files = local(false);
    if (files.empty()) return local_new_file();
    const std::string rel = one_of(files);
    if (!hydrated_first(rel)) return note("local: editor save of " + rel + " skipped");
    const std::string seen = slurp(folder / rel);
    replacing_placeholder(rel);
    const std::string tmp = join(parent_of(rel), fmt::format(".{}.sb-{}", fs::path(rel).filename().string(), ++counter));
    const std::string piece = chunk("editor");
    if (!write_new(folder / tmp, piece)) return note("local: editor save of " + rel + " failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(20)));
    const auto before = service_at(rel);
    if (::rename((folder / tmp).c_str(), (folder / rel).c_str()) != 0) {
      ::unlink((folder / tmp).c_str());
      return note("local: editor save of " + rel + " failed");
    }
    overwritten_here(rel, seen, before);
    keep(piece, "local editor save " + rel);
    note(fmt::format("local: editor save {} {}", rel, token(piece)));
  }

  void local_move_over() {
    auto files = local(false);
    if (files.size() < 2) return local_new_file();
    const std::string a = one_of(files);
    std::string b = one_of(files);
    if (a == b) return;
    if (!hydrated_first(a) || !hydrated_first(b)) return note("local: mv over skipped");
    const std::string seen = slurp(folder / b);
    replacing_placeholder(b);
    const auto before = service_at(b);
    if (::rename((folder / a).c_str(), (folder / b).c_str()) != 0)
      return note("local: mv " + a + " " + b + " failed");
    overwritten_here(b, seen, before);
    note(fmt::format("local: mv {} {} (over)", a, b));
  }

  void local_swap() {
    auto files = local(false);
    if (files.size() < 2) return local_new_file();
    const std::string a = one_of(files);
    const std::string b = one_of(files);
    if (a == b) return;
    if (!hydrated_first(a) || !hydrated_first(b)) return note("local: swap skipped");
    const std::string t = join(parent_of(a), fmt::format("swap{}.tmp", ++counter));
    ::rename((folder / a).c_str(), (folder / t).c_str());
    ::rename((folder / b).c_str(), (folder / a).c_str());
    ::rename((folder / t).c_str(), (folder / b).c_str());
    note(fmt::format("local: swap {} {} through {}", a, b, t));
  }

  void local_link_save() {
    const std::string dir = local_dir();
    const std::string tmp = join(dir, fmt::format("tmp{}.part", ++counter));
    const std::string fin = join(dir, fmt::format("f{}.txt", counter));
    const std::string piece = chunk("link");
    if (!write_new(folder / tmp, piece)) return note("local: link save failed");
    if (::link((folder / tmp).c_str(), (folder / fin).c_str()) != 0) {
      ::unlink((folder / tmp).c_str());
      return note("local: link save failed");
    }
    ::unlink((folder / tmp).c_str());
    keep(piece, "local link save " + fin);
    note(fmt::format("local: link({}, {}); unlink {} {}", tmp, fin, tmp, token(piece)));
  }

  void local_mkdir_held() {
    const std::string dir = join(local_dir(), fmt::format("d{}", ++counter));
    std::error_code ec;  // its folder may have gone with a remote delete meanwhile
    if (!fs::create_directory(folder / dir, ec)) return note("local: mkdir " + dir + " failed");
    const std::string rel = dir + "/f.txt";
    int fd = ::open((folder / rel).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return note("local: mkdir " + dir + ", open failed");
    const std::string piece = chunk("held");
    const std::string head = piece.substr(0, piece.size() / 2);
    write_all(fd, head);
    const int close_at = op_no + 1 + static_cast<int>(pick(3));
    held.push_back(Held{fd, rel, piece.substr(head.size()), head, false, close_at});
    note(fmt::format("local: mkdir {}; {} open, half written {} (closed at #{})", dir, rel,
                     token(piece), close_at));
  }

  void local_append_open() {
    auto files = local(false);
    std::string rel;
    if (files.empty() || chance(25)) {
      rel = join(local_dir(), fmt::format("log{}.txt", ++counter));
    } else {
      rel = one_of(files);
      if (!hydrated_first(rel)) return note("local: append to " + rel + " skipped");
    }
    int fd = ::open((folder / rel).c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return note("local: open for appending " + rel + " failed");
    const std::string piece = chunk("append");
    if (write_all(fd, piece)) keep(piece, "local append " + rel);
    const int close_at = op_no + 1 + static_cast<int>(pick(4));
    held.push_back(Held{fd, rel, {}, {}, true, close_at});
    note(fmt::format("local: appender opens {} and appends {} (closed at #{})", rel, token(piece),
                     close_at));
  }

  void close_held(bool all) {
    for (auto it = held.begin(); it != held.end();) {
      if (!all && it->close_at > op_no) {
        ++it;
        continue;
      }
      if (it->appender) {
        const std::string piece = chunk("append");
        if (write_all(it->fd, piece)) keep(piece, "local append " + it->path);
        ::close(it->fd);
        note(fmt::format("local: appender appends {} to {} and closes", token(piece), it->path));
      } else {
        const bool ok = write_all(it->fd, it->rest);
        ::close(it->fd);
        if (ok) keep(it->chunk_head + it->rest, "local held new " + it->path);
        note(fmt::format("local: writes the rest of {} and closes", it->path));
      }
      it = held.erase(it);
    }
  }

  void local_delete_file() {
    auto files = local(false);
    if (files.empty()) return;
    const std::string rel = one_of(files);
    // The file is moved out of the folder, which the replica takes as a delete: the replica
    // may move another file under the name meanwhile (a remote swap applied), and whichever
    // file was there is the one that went, its contents and its item (by inode) known
    // exactly from where it went.
    const fs::path out = base / fmt::format("removed-{}", op_no);
    Deleting gone{"", service_at(rel)};
    if (::rename((folder / rel).c_str(), out.c_str()) != 0)
      return note("local: rm " + rel + " failed");
    if (const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      replacing_placeholder(rel, fd);
      gone.seen = read_fd(fd);
      struct stat st {};
      auto v = store_view(db());
      for (const auto& r : v && ::fstat(fd, &st) == 0 ? v->all : std::vector<Record>{}) {
        // Its delete may have gone up already: the item as the service keeps it.
        if (r.ino != st.st_ino) continue;
        if (auto e = service->entry(r.id)) gone.at = e;
      }
      ::close(fd);
    }
    ::unlink(out.c_str());
    deleted_here(gone);
    note("local: rm " + rel);
  }

  void local_delete_dir() {
    auto dirs = local(true);
    if (dirs.empty()) return;
    const std::string rel = one_of(dirs);
    if (busy(rel)) return;
    std::vector<Deleting> seen;
    for (const auto& [path, n] : folder_tree(folder))
      if (!n.dir && path.starts_with(rel + "/")) {
        seen.push_back(deleting(path));
        replacing_placeholder(path);
      }
    if (auto at = service_dir_at(rel)) {
      gone_here.insert(at->id);
      // What the service has in the folder that this device doesn't show yet is taken by
      // the delete too, as the core can take what it holds and the user was not shown.
      for (const auto& e : service->all()) {
        if (e.dir || !under(e.id, at->id)) continue;
        const bool shown = std::any_of(seen.begin(), seen.end(),
                                       [&](const auto& p) { return p.seen == e.content; });
        if (shown) continue;
        superseded(e.content);
        std::erase_if(must, [&](const auto& m) { return m.second.item == e.id; });
      }
    }
    std::error_code ec;
    fs::remove_all(folder / rel, ec);
    for (const auto& gone : seen) deleted_here(gone);
    note("local: rm -r " + rel + (ec ? " (" + ec.message() + ")" : ""));
  }

  void local_move_dir() {
    auto dirs = local(true);
    if (dirs.empty()) return;
    const std::string rel = one_of(dirs);
    std::string into = local_dir();
    if (into == rel || into.starts_with(rel + "/")) into = "";
    const std::string to = join(into, fmt::format("m{}", ++counter));
    if (::rename((folder / rel).c_str(), (folder / to).c_str()) != 0)
      return note("local: mv " + rel + " " + to + " failed");
    note("local: mv " + rel + " " + to);
  }

  void local_open() {
    auto files = local(false);
    if (files.empty()) return;
    const std::string rel = one_of(files);
    (void)slurp(folder / rel);
    note("local: open " + rel);
  }

  // ---- remote operations
  struct Remote {
    std::vector<MemoryEntry> files, dirs;
  };
  Remote remote() {
    Remote r;
    for (auto& e : service->all()) {
      if (!all_ops && busy_name(e.name)) continue;
      // Under a name of a replica's own (stepping aside for names crossing there): no device
      // shows it, so no user acts on it.
      if (e.name.starts_with(".vesk")) continue;
      (e.dir ? r.dirs : r.files).push_back(e);
    }
    return r;
  }
  std::string remote_dir(const Remote& r) {
    if (r.dirs.empty() || chance(40)) return service->root();
    return one_of(r.dirs).id;
  }
  bool under(const std::string& id, const std::string& ancestor) {
    std::set<std::string> seen;
    for (std::string at = id; at != service->root();) {
      if (at == ancestor) return true;
      if (!seen.insert(at).second) {
        ADD_FAILURE() << "the service's folders hold each other: " << at;
        return false;
      }
      auto e = service->entry(at);
      if (!e) return false;
      at = e->parent;
    }
    return false;
  }
  // Runs `erase`, a remote delete of the folder `dir`: what it took is what was below the
  // folder when it went, read after it, as an upload may land just before it.
  template <typename F>
  void erasing_below(const std::string& dir, F erase) {
    std::set<std::string> gone;
    for (const auto& e : service->all(/*deleted_too=*/true))
      if (e.deleted) gone.insert(e.id);
    erase();
    for (const auto& e : service->all(/*deleted_too=*/true))
      if (!e.dir && e.deleted && !gone.contains(e.id) && under(e.id, dir)) superseded(e.content);
  }

  void remote_add(bool dir) {
    auto r = remote();
    const std::string parent = remote_dir(r);
    if (dir) {
      const std::string name = fmt::format("rd{}", ++counter);
      service->add(parent, name, true);
      return note("remote: mkdir " + name + " in " + parent);
    }
    const std::string name = fmt::format("r{}.txt", ++counter);
    const std::string piece = chunk("radd");
    const std::string id = service->add(parent, name, false, piece);
    keep(piece, "remote add " + name, id);
    note(fmt::format("remote: add {} ({}) in {} {}", name, id, parent, token(piece)));
  }
  void remote_write() {
    auto r = remote();
    if (r.files.empty()) return remote_add(false);
    const auto e = one_of(r.files);
    const std::string piece = chunk("rwrite");
    // What it replaces is read as it is written: an edit landing in between is replaced too.
    service->batch([&](MemoryService::Batch& b) {
      superseded(b.content(e.id));
      b.write(e.id, piece);
    });
    keep(piece, "remote write " + e.name, e.id);
    note(fmt::format("remote: write {} ({}) {}", e.name, e.id, token(piece)));
  }
  void remote_rename() {
    auto r = remote();
    std::vector<MemoryEntry> all = r.files;
    all.insert(all.end(), r.dirs.begin(), r.dirs.end());
    if (all.empty()) return;
    const auto e = one_of(all);
    const std::string name = e.dir ? fmt::format("rn{}", ++counter) : fmt::format("rn{}.txt", ++counter);
    service->rename(e.id, e.parent, name);
    note(fmt::format("remote: rename {} ({}) to {}", e.name, e.id, name));
  }
  void remote_move() {
    auto r = remote();
    std::vector<MemoryEntry> all = r.files;
    all.insert(all.end(), r.dirs.begin(), r.dirs.end());
    if (all.empty() || r.dirs.empty()) return;
    const auto e = one_of(all);
    const auto to = one_of(r.dirs);
    if (to.id == e.parent || under(to.id, e.id)) return;
    std::string name = e.name;
    if (service->find(to.id, name)) name = fmt::format("mv{}-{}", ++counter, e.name);
    service->rename(e.id, to.id, name);
    note(fmt::format("remote: move {} ({}) into {} as {}", e.name, e.id, to.name, name));
  }
  void remote_delete() {
    auto r = remote();
    if (r.files.empty()) return;
    const auto e = one_of(r.files);
    // What it deletes is read as it is deleted: an edit landing in between goes with it.
    service->batch([&](MemoryService::Batch& b) {
      superseded(b.content(e.id));
      b.erase(e.id);
    });
    note(fmt::format("remote: delete {} ({})", e.name, e.id));
  }
  // A folder of the service that holds nothing held open here (unless every op is asked for).
  std::optional<MemoryEntry> quiet_remote_dir() {
    auto r = remote();
    if (r.dirs.empty()) return std::nullopt;
    const auto d = one_of(r.dirs);
    if (!all_ops) {
      for (const auto& e : service->all())
        if (under(e.id, d.id) && busy_name(e.name)) return std::nullopt;
    }
    return d;
  }
  void remote_delete_dir() {
    const auto found = quiet_remote_dir();
    if (!found) return;
    const auto& d = *found;
    erasing_below(d.id, [&] { service->erase(d.id); });
    note(fmt::format("remote: delete folder {} ({})", d.name, d.id));
  }
  // Several changes in one report.
  void remote_swap() {
    auto r = remote();
    std::vector<std::pair<MemoryEntry, MemoryEntry>> pairs;
    for (const auto& a : r.files)
      for (const auto& b : r.files)
        if (a.id < b.id && a.parent == b.parent) pairs.emplace_back(a, b);
    if (pairs.empty()) return;
    const auto [a, b] = one_of(pairs);
    service->batch([&](MemoryService::Batch& x) {
      x.rename(a.id, a.parent, b.name);
      x.rename(b.id, b.parent, a.name);
    });
    note(fmt::format("remote, one report: swap {} ({}) and {} ({})", a.name, a.id, b.name, b.id));
  }
  void remote_replace() {
    auto r = remote();
    if (r.files.empty()) return;
    const auto e = one_of(r.files);
    const std::string piece = chunk("rreplace");
    std::string id;
    service->batch([&](MemoryService::Batch& x) {
      superseded(x.content(e.id));
      x.erase(e.id);
      id = x.add(e.parent, e.name, false, piece);
    });
    keep(piece, "remote replace " + e.name, id);
    note(fmt::format("remote, one report: delete {} ({}) and add {} ({}) {}", e.name, e.id, e.name,
                     id, token(piece)));
  }
  void remote_replace_dir(bool same_place) {
    const auto found = quiet_remote_dir();
    if (!found) return;
    const auto& d = *found;
    std::string parent = d.parent;
    if (!same_place) {
      const auto other = remote_dir(remote());
      if (other != d.id && !under(other, d.id) && !service->find(other, d.name)) parent = other;
    }
    const std::string piece = chunk("rdir");
    std::string dir_id, file_id;
    erasing_below(d.id, [&] {
      service->batch([&](MemoryService::Batch& x) {
        x.erase(d.id);
        dir_id = x.add(parent, d.name, true);
        file_id = x.add(dir_id, "b.txt", false, piece);
      });
    });
    keep(piece, "remote new " + d.name + "/b.txt", file_id);
    note(fmt::format("remote, one report: delete folder {} ({}), new {} ({}) in {} with b.txt {}",
                     d.name, d.id, d.name, dir_id, parent, token(piece)));
  }

  // ---- the run
  void step() {
    note_versions();
    struct Op {
      int weight;
      std::function<void()> run;
    };
    const std::vector<Op> table = {
        {10, [&] { local_new_file(); }},
        {8, [&] { local_edit(false); }},
        {4, [&] { local_edit(true); }},  // a save in two steps
        {4, [&] { local_editor_save(); }},
        {3, [&] { local_move_over(); }},
        {3, [&] { local_swap(); }},
        {3, [&] { local_link_save(); }},
        {3, [&] { local_mkdir_held(); }},
        {4, [&] { local_delete_file(); }},
        {2, [&] { local_delete_dir(); }},
        {2, [&] { local_move_dir(); }},
        {3, [&] { local_append_open(); }},
        {3, [&] { local_open(); }},
        {6, [&] { remote_add(false); }},
        {2, [&] { remote_add(true); }},
        {6, [&] { remote_write(); }},
        {3, [&] { remote_rename(); }},
        {3, [&] { remote_move(); }},
        {3, [&] { remote_delete(); }},
        {1, [&] { remote_delete_dir(); }},
        {2, [&] { remote_swap(); }},
        {2, [&] { remote_replace(); }},
        {1, [&] { remote_replace_dir(false); }},
        {1, [&] { remote_replace_dir(true); }},
        {2, [&] { crash(); }},
    };
    int total = 0;
    for (const auto& op : table) total += op.weight;
    int at = static_cast<int>(pick(static_cast<std::uint64_t>(total)));
    for (const auto& op : table) {
      if (at < op.weight) {
        op.run();
        return;
      }
      at -= op.weight;
    }
  }

  void run() {
    note(fmt::format("seed {}: {} ops, {}, crash hook", seed, ops,
                     hydrate_all ? "hydrate_all" : "placeholders"));
    // A few items on the service before the start.
    const int before = static_cast<int>(pick(4));
    for (int i = 0; i < before; ++i) remote_add(i == 0 && chance(50));
    start();
    if (!problems.empty()) return;
    for (op_no = 1; op_no <= ops; ++op_no) {
      close_held(false);
      step();
      restart_if_crashed();
      if (chance(50)) std::this_thread::sleep_for(std::chrono::milliseconds(pick(150)));
    }
    ++op_no;
    close_held(true);
    crash_plan->disarm();
    restart_if_crashed();
    settle();
  }

  // ---- the end: waits until the folder, the service and the store agree, then checks
  std::string db() const { return (base / "replica" / ".vesk" / "replica.db").string(); }

  // What differs between the folder, the service and (while `with_store`) the store; empty
  // when they agree. Files are read only when the store has them as filled (opening a
  // placeholder would fetch it).
  std::vector<std::string> differences(bool with_store) {
    std::vector<std::string> out;
    const Tree svc = service_tree(*service);
    const Tree loc = folder_tree(folder);
    std::optional<StoreView> st;
    std::string why;
    st = store_view(db(), &why);
    if (!st) {
      out.push_back("can't read the store " + why);
      return out;
    }
    if (with_store && st->anchor != std::to_string(service->anchor()))
      out.push_back(fmt::format("store anchor {} != service anchor {}", st->anchor.value_or("-"),
                                service->anchor()));
    for (const auto& [path, n] : svc) {
      auto l = loc.find(path);
      if (l == loc.end()) {
        out.push_back(fmt::format("only on the service: {}{} ({})", path, n.dir ? "/" : "", n.id));
        continue;
      }
      if (l->second.dir != n.dir) {
        out.push_back(fmt::format("{}: a {} here, a {} on the service", path,
                                  l->second.dir ? "folder" : "file", n.dir ? "folder" : "file"));
        continue;
      }
      auto s = st->by_path.find(path);
      if (with_store && (s == st->by_path.end() || s->second.id != n.id)) {
        out.push_back(fmt::format("{}: the store has {} for item {}", path,
                                  s == st->by_path.end() ? "nothing" : s->second.id, n.id));
        continue;
      }
      if (n.dir) continue;
      const bool placeholder = s != st->by_path.end() && s->second.placeholder;
      if (placeholder) {
        if (l->second.size != n.size)
          out.push_back(fmt::format("{}: placeholder of {} bytes, item of {}", path,
                                    l->second.size, n.size));
        if (!with_store) {
          const std::string here = slurp(folder / path);
          if (here != n.content && here != std::string(n.content.size(), '\0'))
            out.push_back(fmt::format("{}: recorded as a placeholder but holds {:?}", path, here));
        }
      } else {
        const std::string here = slurp(folder / path);
        if (here != n.content)
          out.push_back(fmt::format("{}: here {:?}, on the service {:?}", path, here, n.content));
      }
      if (with_store && s != st->by_path.end() && s->second.seen() != l->second.fp)
        out.push_back(fmt::format("{}: the file is not as the store left it", path));
    }
    for (const auto& [path, n] : loc)
      if (!svc.contains(path))
        out.push_back(fmt::format("only in the folder: {}{}", path, n.dir ? "/" : ""));
    if (with_store) {
      for (const auto& [path, r] : st->by_path)
        if (!svc.contains(path)) out.push_back(fmt::format("only in the store: {} ({})", path, r.id));
    }
    return out;
  }

  void settle() {
    std::vector<std::string> last;
    const auto began = std::chrono::steady_clock::now();
    const bool agreed = eventually([&] {
      restart_if_crashed();
      last = differences(true);
      // The extension's own changes signal nothing; a service would push them.
      if (!last.empty()) service->signal();
      return last.empty();
    });
    note(fmt::format("settled: {} after {} ms", agreed ? "agreed" : "NOT AGREED",
                     std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - began)
                         .count()));
    replica.reset();
    platform::FileProviderManager::removeAll();
    if (!agreed) {
      problems.push_back("(a) the folder, the service and the store never agreed:");
      for (const auto& l : last) problems.push_back("    " + l);
    } else {
      for (const auto& l : differences(false)) problems.push_back("(a) after the stop: " + l);
    }
    check_contents();
  }

  void check_contents() {
    std::vector<std::string> everything;
    for (const auto& e : service->all())
      if (!e.dir) everything.push_back(e.content);
    auto st = store_view(db());
    for (const auto& [path, n] : folder_tree(folder)) {
      if (n.dir) continue;
      const std::string here = slurp(folder / path);
      const bool placeholder = st && st->by_path.contains(path) && st->by_path[path].placeholder;
      if (!placeholder && all_zeros(here))
        problems.push_back(fmt::format("(b) {} holds {} zeros that no one wrote", path, here.size()));
      everything.push_back(here);
    }
    for (const auto& e : service->all())
      if (!e.dir && all_zeros(e.content))
        problems.push_back(fmt::format("(b) the service's {} ({}) holds zeros", e.name, e.id));
    for (const auto& s : service->sent())
      if (all_zeros(s.content))
        problems.push_back(fmt::format("(b) a {} of {} ({}) sent {} zeros", s.kind, s.name, s.id,
                                       s.content.size()));
    for (const auto& [piece, p] : must) {
      const bool found = std::any_of(everything.begin(), everything.end(), [&](const auto& c) {
        return c.find(piece) != std::string::npos;
      });
      if (!found) {
        std::string where;
        for (const auto& c : everything)
          if (c.find(token(piece)) != std::string::npos) where = " (its token is in a file that lost the rest)";
        problems.push_back(fmt::format("(c) lost {}: {}{}", token(piece), p.who, where));
      }
    }
  }

  std::string report() {
    std::string out = fmt::format("seed {} (replay with VESK_SEED={}{}):\n", seed, seed,
                                  all_ops ? " VESK_REPLICA_ALL_OPS=1" : "");
    for (const auto& p : problems) out += "  " + p + "\n";
    out += "ops:\n";
    for (const auto& l : oplog) out += "  " + l + "\n";
    std::lock_guard lock(said_mu);
    out += "replica said (last 200 lines):\n";
    for (std::size_t i = said.size() > 200 ? said.size() - 200 : 0; i < said.size(); ++i)
      out += "  | " + said[i] + "\n";
    out += "service:\n";
    for (const auto& [path, n] : service_tree(*service))
      out += fmt::format("  {}{} ({}) {:?}\n", path, n.dir ? "/" : "", n.id,
                         n.content.substr(0, 40));
    return out;
  }
};

std::vector<std::uint64_t> seeds() {
  std::vector<std::uint64_t> out;
  if (std::getenv("VESK_SEED")) {
    out.push_back(static_cast<std::uint64_t>(env_int("VESK_SEED", 1)));
    return out;
  }
  const int first = env_int("VESK_FIRST_SEED", 1);
  for (int i = 0; i < env_int("VESK_SEEDS", 3); ++i) out.push_back(static_cast<std::uint64_t>(first + i));
  return out;
}

TEST(ReplicaSim, RandomRuns) {
  const int ops = env_int("VESK_REPLICA_OPS", 20);
  const bool all_ops = env_flag("VESK_REPLICA_ALL_OPS");
  int failed = 0;
  for (const auto seed : seeds()) {
    const auto began = std::chrono::steady_clock::now();
    Sim sim(seed, ops, all_ops);
    sim.run();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - began)
                        .count();
    if (!sim.problems.empty()) {
      ++failed;
      ADD_FAILURE() << sim.report();
    } else if (env_flag("VESK_REPLICA_VERBOSE")) {
      std::cout << sim.report();
    }
    std::cout << fmt::format("[ReplicaSim] seed {}: {} in {} ms\n", seed,
                             sim.problems.empty() ? "ok" : "FAILED", ms)
              << std::flush;
  }
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace vesk::driver::sim_test
