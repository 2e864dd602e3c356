// Opening the engine on a state directory that a crashed process left behind: N cached objects
// (10,000 and 100,000), 10,000 staged files in the cache's tmp and 10,000 journal operations
// in flight. Peer: the same work by hand in the same run: open the database with the same
// settings and read its schema version, delete the staged files, read the known digests and
// walk the cache's objects matching each file against them, run the start-up transaction and
// read the holds, straight through the sqlite3 library and std::filesystem. The two run in
// turn, round by round, each on a state directory crashed afresh (not timed); the medians of
// wall time and of the process's CPU time (the engine opens on a thread of its own) and their
// ratio are printed with the load average.
//
//   ./build/release/bench/engine_open_bench

#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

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
    std::string tmpl = (fs::temp_directory_path() / "vesk-bench-XXXXXX").string();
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

void by_hand(const StateDir& sd) {
  sqlite3* db = nullptr;
  must(sqlite3_open_v2((sd.dir / "state.sqlite3").c_str(), &db,
                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK,
       "sqlite3_open");
  sqlite3_busy_timeout(db, 5000);
  exec(db,
       "pragma journal_mode = wal; pragma synchronous = normal; pragma foreign_keys = on;"
       "pragma user_version;");
  for (const auto& e : fs::directory_iterator(sd.dir / "cache/tmp")) fs::remove(e.path());
  std::set<std::string> known;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "select sha256 from cache_objects", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) {
    known.emplace(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  }
  sqlite3_finalize(s);
  std::int64_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(sd.dir / "cache/objects")) {
    if (e.is_regular_file() && known.contains(e.path().filename().string())) ++files;
  }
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
    vesk::bench::compare_rounds(
        fmt::format("engine open, {} cached objects, {} staged files, {} active operations "
                    "(peer: the same work by hand)",
                    objects, kStrays, kActive),
        objects >= 100'000 ? 7 : 9, 0, CLOCK_PROCESS_CPUTIME_ID, [&] { sd.crash(); },
        [&] { by_hand(sd); }, [&] { open_engine(sd); });
  }
  return 0;
}
