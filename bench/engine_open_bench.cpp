// Opening the engine on a state directory that a crashed process left behind: N cached objects
// (10,000 and 100,000), 10,000 staged files in the cache's tmp and 10,000 journal operations
// in flight. Peer: the same work by hand in the same run: open the database with the same
// settings and read its schema version, delete the staged files, read the known digests and
// walk the cache's objects matching each file against them, run the start-up transaction and
// read the holds, straight through the sqlite3 library and the system's directory calls. The
// two run in turn, round by round, each on a state directory crashed afresh (not timed); the
// medians of wall time and of the process's CPU time (the engine opens on a thread of its own)
// and their ratios are printed with the peak memory and the load averages.
//
// The peer is meant as a tight lower bound: the known digests go into a sorted vector of
// 32-byte values, and the folders are listed through their descriptors with getdents64, each
// object found by a binary search. The state directories live under VESK_BENCH_DIR (default
// /dev/shm), so that no disk is timed.
//
//   ./build/release/bench/engine_open_bench

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/rounds.hpp"
#include "vesk/core/api.hpp"
#include "vesk/core/cache.hpp"
#include "vesk/core/engine.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/core/state.hpp"

namespace {

using namespace vesk::core;
namespace fs = std::filesystem;

constexpr int kStrays = 10'000;
constexpr int kActive = 10'000;

void must(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "setup failed: {}\n", what);
    std::abort();
  }
}

// A state directory with `objects` cached bodies and kActive journal operations, removed at
// the end.
struct StateDir {
  fs::path dir;
  std::int64_t objects;
  explicit StateDir(std::int64_t objects) : objects(objects) {
    const char* root = std::getenv("VESK_BENCH_DIR");
    std::string tmpl = (fs::path(root ? root : "/dev/shm") / "vesk-bench-XXXXXX").string();
    must(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    dir = tmpl;
    auto db = StateDb::open(dir / "state.sqlite3");
    must(db.has_value(), "open");
    auto cache = ContentCache::create(dir / "cache", 1ull << 40);
    must(cache.has_value(), "cache");
    auto r = db->tx([&](state::Connection& c) -> Result<void> {
      for (std::int64_t i = 0; i < objects; ++i) {
        const std::string sha = fmt::format("{:064x}", i + 1);
        auto path = cache->object_path(sha);
        if (!path) return std::unexpected(path.error());
        fs::create_directories(path->parent_path());
        std::ofstream(*path) << 'x';
        if (auto reg = cache::register_object(c, sha, 1); !reg) return reg;
      }
      for (int i = 0; i < kActive; ++i) {
        auto op =
            journal::insert(c, JournalOp::Write,
                            NewOp{.workspace_id = state::new_v7(), .entry_id = state::new_v7()});
        if (!op) return std::unexpected(op.error());
      }
      return {};
    });
    must(r.has_value(), "rows");
  }
  ~StateDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // What each measured run finds: staged files in tmp and every operation waiting. The run
  // before it must have kept every object.
  void crash() const {
    for (int i = 0; i < kStrays; ++i) {
      std::ofstream(dir / "cache/tmp" / fmt::format("stray-{}", i)) << 'x';
    }
    auto db = StateDb::open(dir / "state.sqlite3");
    must(db.has_value(), "reopen");
    auto kept = db->read([](state::Connection& c) {
      return c.query_value<std::int64_t>("select count(*) from cache_objects");
    });
    must(kept && *kept == objects, "objects kept");
    auto r = db->tx([](state::Connection& c) {
      return c.run("update journal set next_attempt_at = ?1", std::int64_t{1} << 50);
    });
    must(r.has_value(), "postpone");
  }
};

// Opens the engine and closes it again.
void open_engine(const StateDir& sd) {
  auto engine = runtime::Runtime::global().block_on(Engine::open(
      EngineConfig(sd.dir, "https://api.example"), std::make_shared<vesk::bench::NoTokens>()));
  must(engine.has_value(), "Engine::open");
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  must(sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK, sql);
}

using Digest = std::array<std::uint8_t, 32>;

// The digest that 64 lower-case hex digits spell; false for any other text.
bool digest_of(std::string_view hex, Digest& out) {
  if (hex.size() != 64) return false;
  auto nibble = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Calls `f(name, type)` for each entry of the directory open as `fd` but "." and "..", listed
// with getdents64; a type the listing does not give is asked of the entry itself.
template <class F>
void each_entry(int fd, F f) {
  alignas(dirent64) char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    must(n >= 0, "getdents64");
    if (n == 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        must(::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0, "fstatat");
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      f(e->d_name, type);
    }
  }
}

int open_dir(int at, const char* name) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  must(fd >= 0, name);
  return fd;
}

void by_hand(const StateDir& sd) {
  sqlite3* db = nullptr;
  must(sqlite3_open_v2((sd.dir / "state.sqlite3").c_str(), &db,
                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK,
       "sqlite3_open");
  sqlite3_busy_timeout(db, 5000);
  exec(db,
       "pragma journal_mode = wal; pragma synchronous = normal; pragma foreign_keys = on;"
       "pragma user_version;");
  const int cache = open_dir(AT_FDCWD, (sd.dir / "cache").c_str());
  const int tmp = open_dir(cache, "tmp");
  each_entry(tmp, [&](const char* name, unsigned char) { ::unlinkat(tmp, name, 0); });
  ::close(tmp);
  std::vector<Digest> known;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "select sha256 from cache_objects", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) {
    const std::string_view hex(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                               static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
    must(digest_of(hex, known.emplace_back()), "a known digest");
  }
  sqlite3_finalize(s);
  std::sort(known.begin(), known.end());
  std::int64_t files = 0;
  const int objects = open_dir(cache, "objects");
  each_entry(objects, [&](const char* shard, unsigned char type) {
    if (type != DT_DIR) return;
    const int sub = open_dir(objects, shard);
    each_entry(sub, [&](const char* name, unsigned char t) {
      Digest d;
      if (t == DT_REG && digest_of(name, d) && std::binary_search(known.begin(), known.end(), d)) {
        ++files;
      }
    });
    ::close(sub);
  });
  ::close(objects);
  ::close(cache);
  must(files == sd.objects, "objects found");
  exec(db,
       "BEGIN IMMEDIATE; update journal set next_attempt_at = 0 where state in ('pending', "
       "'uploading', 'committing'); COMMIT; select kind, message from plan_holds;");
  sqlite3_close(db);
}

}  // namespace

int main() {
  for (std::int64_t objects : {10'000, 100'000}) {
    const StateDir sd(objects);
    vesk::bench::compare_sides(
        {fmt::format("engine open, {} cached objects, {} staged files, {} active operations",
                     objects, kStrays, kActive),
         objects >= 100'000 ? 7 : 9},
        {{"Engine::open", [&] { open_engine(sd); }, [&] { sd.crash(); }},
         {"by hand", [&] { by_hand(sd); }, [&] { sd.crash(); }}});
  }
  return 0;
}
