// The store's two large per-call costs: choosing the runnable journal operations out of every
// active one, and reading a workspace's local change feed.
//
//   ./build/release/bench/store_bench --benchmark_time_unit=ms

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <random>

#include "support/fixture.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/core/meta.hpp"
#include "vesk/core/state.hpp"

namespace {

using namespace vesk::core;
using namespace vesk::bench;
using state::Id;

const Id kWs = numbered(0xAAAA);
constexpr int kWorkspaces = 4;
constexpr std::uint64_t kFolders = 1'000;

// A database in a fresh temporary directory, removed afterwards.
struct TempDb {
  std::filesystem::path dir;
  StateDb db;

  static TempDb make() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    auto db = StateDb::open(std::filesystem::path(tmpl) / "state.sqlite3");
    if (!db) std::abort();
    return TempDb{tmpl, std::move(*db)};
  }
  ~TempDb() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// A mix of the engine's operations over distinct entries spread across folders and
// workspaces: mostly writes, some creates, a few moves and deletes, a tenth not yet due.
std::vector<JournalEntry> active_ops(std::int64_t n) {
  std::mt19937_64 rng(7);
  std::vector<JournalEntry> ops;
  ops.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    JournalEntry e;
    e.ord = i + 1;
    e.id = state::new_v7();
    e.workspace_id = numbered(0xAAAA + rng() % kWorkspaces);
    e.entry_id = numbered(0x1000000 + static_cast<std::uint64_t>(i));
    e.parent_id = numbered(0x100 + rng() % kFolders);
    const auto r = rng() % 100;
    e.op = r < 70   ? JournalOp::Write
           : r < 80 ? JournalOp::CreateFile
           : r < 90 ? JournalOp::CreateFolder
           : r < 95 ? JournalOp::Move
                    : JournalOp::Delete;
    if (e.op == JournalOp::Move) e.new_parent_id = numbered(0x100 + rng() % kFolders);
    e.next_attempt_at = rng() % 10 == 0 ? 2'000 : 0;
    e.idempotency_key = state::new_v7().to_string();
    ops.push_back(std::move(e));
  }
  return ops;
}

void BM_RunnableSelection(benchmark::State& st) {
  const auto ops = active_ops(st.range(0));
  std::size_t selected = 0;
  for (auto _ : st) {
    // As the engine calls it: on the active operations it has just read, handed over.
    st.PauseTiming();
    auto fresh = ops;
    st.ResumeTiming();
    auto r = journal::runnable(std::move(fresh), 1'000, [](const Id& id) { return id; });
    selected = r.size();
    benchmark::DoNotOptimize(r);
    st.PauseTiming();
    r = {};
    st.ResumeTiming();
  }
  st.counters["selected"] = static_cast<double>(selected);
  // Time per active operation: flat across the sizes when the selection is linear.
  st.counters["per_op"] = benchmark::Counter(
      static_cast<double>(st.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_RunnableSelection)
    ->Arg(10'000)
    ->Arg(20'000)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// As the engine runs it: every folder id goes through meta::resolve on the database, where
// half the folders were created locally and carry an alias.
void BM_RunnableSelectionResolvingAliases(benchmark::State& st) {
  const auto ops = active_ops(st.range(0));
  auto t = TempDb::make();
  auto seeded = t.db.tx([](state::Connection& c) -> Result<void> {
    for (std::uint64_t f = 0; f < kFolders; f += 2) {
      if (auto r = meta::adopt_server_id(c, numbered(0x100 + f), numbered(0x900000 + f)); !r) {
        return r;
      }
    }
    return {};
  });
  if (!seeded) st.SkipWithError(seeded.error().message().c_str());
  for (auto _ : st) {
    st.PauseTiming();
    auto fresh = ops;
    st.ResumeTiming();
    auto r = t.db.read([&](state::Connection& c) {
      return journal::runnable(std::move(fresh), 1'000,
                               [&](const Id& id) { return meta::resolve(c, id).value_or(id); });
    });
    benchmark::DoNotOptimize(r);
    st.PauseTiming();
    r = {};
    st.ResumeTiming();
  }
  st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_RunnableSelectionResolvingAliases)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// A workspace whose `n` entries all changed after the anchor; one in twenty has an active
// journal operation (the `syncing` flag), and a second workspace holds as many rows again.
void BM_ChangedSince(benchmark::State& st) {
  const std::int64_t n = st.range(0);
  auto t = TempDb::make();
  const Id other = numbered(0xBBBB);
  auto seeded = t.db.tx([&](state::Connection& c) -> Result<void> {
    for (const Id& ws : {kWs, other}) {
      if (auto r = meta::insert_workspace(c, {ws, "w", numbered(0xF000), 0}); !r) return r;
    }
    for (const auto& [ws, base] : {std::pair{kWs, 0x1000000}, {other, 0x2000000}}) {
      if (auto r = insert_numbered_files(c, ws, base, n); !r) return r;
    }
    for (std::int64_t i = 0; i < n; i += 20) {
      NewOp op;
      op.workspace_id = kWs;
      op.entry_id = numbered(0x1000000 + static_cast<std::uint64_t>(i));
      if (auto r = journal::insert(c, JournalOp::Write, op); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    return {};
  });
  if (!seeded) st.SkipWithError(seeded.error().message().c_str());
  std::size_t changed = 0;
  for (auto _ : st) {
    auto r = t.db.read([&](state::Connection& c) { return meta::changed_since(c, kWs, 0); });
    if (!r) {
      st.SkipWithError(r.error().message().c_str());
      break;
    }
    changed = r->changed.size();
    benchmark::DoNotOptimize(r);
  }
  st.counters["changed"] = static_cast<double>(changed);
  st.SetComplexityN(n);
}
BENCHMARK(BM_ChangedSince)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
