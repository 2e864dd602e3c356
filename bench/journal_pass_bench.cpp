// The journal runner against the fake service on loopback.
//
// - IdlePass against ActiveQuery: a journal pass with nothing due (1,000 finished entries in
//   the journal), and the query of the active entries alone on the same database.
// - SaveAndUpload1000: 1,000 files of 4 KiB saved and replayed by passes until every one is
//   on the service; files per second, and the peak resident size of the process afterwards.
//
//   ./build/release/bench/journal_pass_bench --benchmark_time_unit=us

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "support/fixture.hpp"
#include "vesk/core/engine.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/testing/fake_service.hpp"

namespace {

using namespace vesk::core;
using namespace vesk::bench;
namespace fs = std::filesystem;
using state::Id;

// The engine on the fake service, with files to save and passes to replay them.
struct Setup : EngineOnFake {
  // Saves `n` files of 4 KiB under the root.
  void save(int n) {
    std::string bytes(4096, 'x');
    for (int i = 0; i < n; ++i) {
      bytes[0] = static_cast<char>(i);
      fs::path src = dir.path / "src";
      std::ofstream(src, std::ios::binary) << bytes;
      auto saved = run(engine.save_local(
          src, engine::SaveTarget{engine::SaveTarget::New{ws, root, fmt::format("f{:05}", i)}}));
      if (!saved) std::abort();
    }
  }
  // Passes until nothing is active; the outcomes collected.
  std::size_t sync() {
    std::size_t landed = 0;
    for (;;) {
      auto pass = run(engine.process_journal());
      if (pass.error) std::abort();
      landed += pass.outcomes.size();
      if (pass.outcomes.empty()) return landed;
    }
  }
};

void IdlePass(benchmark::State& state) {
  Setup s;
  s.save(1000);
  s.sync();
  for (auto _ : state) {
    auto pass = run(s.engine.process_journal());
    benchmark::DoNotOptimize(pass);
  }
}
BENCHMARK(IdlePass);

void ActiveQuery(benchmark::State& state) {
  Setup s;
  s.save(1000);
  s.sync();
  // Handed to the runtime like a pass, so that both pay the same hand-over.
  for (auto _ : state) {
    auto active = run([](Engine e) -> runtime::Task<Result<std::vector<JournalEntry>>> {
      co_return e.pending();  // journal::active under one read
    }(s.engine));
    benchmark::DoNotOptimize(active);
  }
}
BENCHMARK(ActiveQuery);

void SaveAndUpload1000(benchmark::State& state) {
  for (auto _ : state) {
    Setup s;
    auto start = std::chrono::steady_clock::now();
    s.save(1000);
    std::size_t landed = s.sync();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (landed != 1000) std::abort();
    state.counters["files_per_s"] = 1000 / secs;
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(SaveAndUpload1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
