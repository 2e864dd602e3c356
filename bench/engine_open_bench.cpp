// Opening the engine on a state directory that a crashed process left behind: N cached objects,
// 10,000 staged files in the cache's tmp and 10,000 journal operations in flight. The anchor
// does the same work by hand in the same run: the walk of the cache directory, deleting the
// staged files, and the same statements straight through the sqlite3 library.
//
//   ./build/release/bench/engine_open_bench --benchmark_time_unit=ms

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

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

class NoTokens : public api::TokenSource {
 public:
  runtime::Task<Result<api::AccessToken>> access_token(bool) override {
    co_return std::unexpected(CoreError::NotSignedIn{"benchmark"});
  }
};

void must(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "setup failed: {}\n", what);
    std::abort();
  }
}

// A state directory with `objects` cached bodies and kActive journal operations, built once
// per size and removed at exit.
struct StateDir {
  fs::path dir;
  explicit StateDir(std::int64_t objects) {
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

  // What each measured run finds: staged files in tmp and every operation waiting.
  void crash() const {
    for (int i = 0; i < kStrays; ++i) {
      std::ofstream(dir / "cache/tmp" / fmt::format("stray-{}", i)) << 'x';
    }
    auto db = StateDb::open(dir / "state.sqlite3");
    must(db.has_value(), "reopen");
    auto r = db->tx([](state::Connection& c) {
      return c.run("update journal set next_attempt_at = ?1", std::int64_t{1} << 50);
    });
    must(r.has_value(), "postpone");
  }
};

const StateDir& state_dir(std::int64_t objects) {
  static std::map<std::int64_t, std::unique_ptr<StateDir>> dirs;
  auto& d = dirs[objects];
  if (!d) d = std::make_unique<StateDir>(objects);
  return *d;
}

void BM_EngineOpen(benchmark::State& st) {
  const auto& sd = state_dir(st.range(0));
  auto tokens = std::make_shared<NoTokens>();
  for (auto _ : st) {
    st.PauseTiming();
    sd.crash();
    st.ResumeTiming();
    auto engine = runtime::Runtime::global().block_on(
        Engine::open(EngineConfig(sd.dir, "https://api.example"), tokens));
    must(engine.has_value(), "Engine::open");
    st.PauseTiming();
    auto usage = engine->cache_usage();
    must(usage && usage->object_count == static_cast<std::uint64_t>(st.range(0)), "objects kept");
    st.ResumeTiming();
  }
  st.SetComplexityN(st.range(0));
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  must(sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK, sql);
}

// The same work without the engine: open the database with the same settings, read the
// schema version, walk the cache, delete the staged files, run the sweep's, the start-up
// transaction's and the holds' statements.
void BM_ByHand(benchmark::State& st) {
  const auto& sd = state_dir(st.range(0));
  for (auto _ : st) {
    st.PauseTiming();
    sd.crash();
    st.ResumeTiming();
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
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(sd.dir / "cache/objects")) {
      if (e.is_regular_file() && known.contains(e.path().filename().string())) ++files;
    }
    benchmark::DoNotOptimize(files);
    exec(db,
         "BEGIN IMMEDIATE; update journal set next_attempt_at = 0 where state in ('pending', "
         "'uploading', 'committing'); COMMIT; select kind, message from plan_holds;");
    sqlite3_close(db);
  }
  st.SetComplexityN(st.range(0));
}

BENCHMARK(BM_EngineOpen)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_ByHand)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
