// The sync loop against the fake service on loopback.
//
// - SaveToFinished: 1,000 small files saved while the loop runs, each timed from the call of
//   save_local to the Finished event of its journal entry. Its peer, the durable anchor, is the
//   least a client must do for the same result: write the file, flush it, rename it, flush the
//   folder, commit one row with "pragma synchronous = full", then with one kept-alive libcurl
//   handle (the strongest peer) make the three requests the upload of such a file needs
//   (begin, the presigned PUT, commit) to the same service. The three requests alone are timed
//   too. The sides take turns file by file. Median and 99th percentile of each, the ratios to
//   the anchor and to the requests alone, the wall and CPU time of the run and the load
//   average. Run it from a memory file system (cd /dev/shm) so that neither side times the
//   disk's flushes.
// - IdleLoop: a running loop with nothing due for VESK_IDLE_SECONDS (60 by default); the CPU
//   time the process used meanwhile.
//
//   ./build/release/bench/sync_loop_bench --benchmark_filter=SaveToFinished
//   VESK_IDLE_SECONDS=60 ./build/release/bench/sync_loop_bench --benchmark_filter=IdleLoop

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/curl_peer.hpp"
#include "support/disk_anchor.hpp"
#include "support/fixture.hpp"
#include "vesk/core/engine.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/core/sync.hpp"
#include "vesk/testing/fake_service.hpp"

namespace {

using namespace vesk::core;
using namespace vesk::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSaves = 1000;

// The engine on the fake service, its loop running.
struct Setup : EngineOnFake {
  Setup() { handle.emplace(engine.start_sync(sync::SyncConfig{})); }
  ~Setup() { run(std::move(*handle).stop()); }

  std::optional<sync::SyncHandle> handle;
};

void SaveToFinished(benchmark::State& state) {
  for (auto _ : state) {
    Setup s;
    auto events = s.handle->subscribe();
    CurlPeer peer(s.fake->base_url(), "token");
    DiskAnchor disk(s.dir.path / "anchor");
    std::vector<double> loop_ms, peer_ms, anchor_ms;
    const double cpu0 = cpu_seconds();
    const auto wall0 = Clock::now();
    std::string bytes(1024, 'x');
    const fs::path src = s.dir.path / "src";
    for (int i = 0; i < kSaves; ++i) {
      bytes[0] = static_cast<char>(i);
      bytes[1] = static_cast<char>(i >> 8);
      std::ofstream(src, std::ios::binary | std::ios::trunc) << bytes;

      auto t0 = Clock::now();
      auto saved = run(s.engine.save_local(
          src, engine::SaveTarget{engine::SaveTarget::New{s.ws, s.root, fmt::format("f{}", i)}}));
      if (!saved) std::abort();
      for (bool finished = false; !finished;) {
        auto got = run(events.recv());
        if (!got) std::abort();
        if (auto* e = std::get_if<sync::SyncEvent>(&*got)) {
          auto* f = e->get<sync::SyncEvent::Finished>();
          finished = f && f->step.journal_id == saved->journal_id;
        }
      }
      loop_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

      t0 = Clock::now();
      peer.create(s.root, fmt::format("p{}", i), bytes);
      peer_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

      t0 = Clock::now();
      disk.save(fmt::format("a{}", i), bytes);
      peer.create(s.root, fmt::format("a{}", i), bytes);
      anchor_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    state.counters["loop_p50_ms"] = percentile_rounded(loop_ms, 0.5);
    state.counters["loop_p99_ms"] = percentile_rounded(loop_ms, 0.99);
    state.counters["curl_p50_ms"] = percentile_rounded(peer_ms, 0.5);
    state.counters["curl_p99_ms"] = percentile_rounded(peer_ms, 0.99);
    state.counters["anchor_p50_ms"] = percentile_rounded(anchor_ms, 0.5);
    state.counters["anchor_p99_ms"] = percentile_rounded(anchor_ms, 0.99);
    state.counters["p50_vs_anchor"] =
        percentile_rounded(loop_ms, 0.5) / percentile_rounded(anchor_ms, 0.5);
    state.counters["p99_vs_anchor"] =
        percentile_rounded(loop_ms, 0.99) / percentile_rounded(anchor_ms, 0.99);
    state.counters["p50_vs_curl"] =
        percentile_rounded(loop_ms, 0.5) / percentile_rounded(peer_ms, 0.5);
    state.counters["p99_vs_curl"] =
        percentile_rounded(loop_ms, 0.99) / percentile_rounded(peer_ms, 0.99);
    state.counters["wall_s"] = wall;
    state.counters["cpu_s"] = cpu_seconds() - cpu0;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["load1"] = load_average_1m();
  }
}
BENCHMARK(SaveToFinished)->Iterations(1)->Unit(benchmark::kMillisecond);

void IdleLoop(benchmark::State& state) {
  const char* env = std::getenv("VESK_IDLE_SECONDS");
  const int seconds = env ? std::atoi(env) : 60;
  for (auto _ : state) {
    Setup s;
    // Let the first turn end, then measure the wait alone.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu0 = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = cpu_seconds() - cpu0;
    state.counters["idle_s"] = seconds;
    state.counters["cpu_ms"] = cpu * 1000;
    state.counters["core_share_pct"] = cpu / seconds * 100;
    state.counters["load1"] = load_average_1m();
  }
}
BENCHMARK(IdleLoop)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
