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
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "vesk/core/engine.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/testing/fake_service.hpp"

namespace {

using namespace vesk::core;
namespace fs = std::filesystem;
using state::Id;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::current_path() / "vesk-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

class Tokens : public api::TokenSource {
 public:
  runtime::Task<Result<api::AccessToken>> access_token(bool) override {
    co_return api::AccessToken("token");
  }
};

template <class T>
T run(runtime::Task<T> task) {
  return runtime::Runtime::global().block_on(std::move(task));
}

// The fake service with one workspace, and an engine attached to it.
struct Setup {
  Setup() {
    vesk::testing::FakeOptions options;
    options.tokens = {"token"};
    fake = std::move(*vesk::testing::FakeService::start(std::move(options)));
    ws = fake->add_workspace("Bench").id;
    EngineConfig config(dir.path / "acct", fake->base_url());
    engine = std::move(*run(Engine::open(std::move(config), std::make_shared<Tokens>())));
    root = run(engine.attach_workspace(ws))->root_entry_id;
  }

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

  TempDir dir;
  std::unique_ptr<vesk::testing::FakeService> fake;
  Engine engine;
  Id ws;
  Id root;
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
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(SaveAndUpload1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
