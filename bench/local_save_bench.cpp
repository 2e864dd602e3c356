// Durable local saves against what the disk allows.
//
// - SaveLocal4K against DiskAnchor4K: saving 4 KiB files through the engine, and the least a
//   durable save must do on the same disk (write a 4 KiB temporary file, flush it, rename it,
//   flush the directory, commit one row with "pragma synchronous = full").
// - SaveLocal1G against CopyAndHash1G: one 1 GiB save, and `cp` followed by `sha256sum` of
//   the same file; the peak resident size of the process is reported after the save.
//
//   ./build/release/bench/local_save_bench --benchmark_time_unit=ms

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/disk_anchor.hpp"
#include "support/fixture.hpp"
#include "vesk/core/engine.hpp"
#include "vesk/core/meta.hpp"
#include "vesk/core/runtime.hpp"

namespace {

using namespace vesk::core;
using namespace vesk::bench;
namespace fs = std::filesystem;
using state::Id;

const Id kWs = numbered(0xAAAA);
const Id kRoot = numbered(0xF000);

// An engine on `dir` whose workspace has its root folder.
Engine open_engine(const fs::path& dir) {
  return open_seeded_engine(dir, [](const StateDb& db) {
    if (!db.tx([](state::Connection& c) { return insert_workspace_root(c, kWs, kRoot); })) {
      std::abort();
    }
  });
}

// 4 KiB whose first bytes are the counter, so every body is new.
std::string body_of(std::uint64_t n) {
  std::string bytes(4096, 'x');
  std::memcpy(bytes.data(), &n, sizeof n);
  return bytes;
}

void SaveLocal4K(benchmark::State& state) {
  TempDir dir;
  auto engine = open_engine(dir.path / "data");
  const auto src = dir.path / "source";
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::ofstream(src, std::ios::binary | std::ios::trunc) << body_of(++n);
    auto saved = runtime::Runtime::global().block_on(engine.save_local(
        src, engine::SaveTarget{engine::SaveTarget::New{kWs, kRoot, fmt::format("f{}", n)}}));
    if (!saved) state.SkipWithError(saved.error().message().c_str());
  }
  state.counters["saves/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(SaveLocal4K)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

void DiskAnchor4K(benchmark::State& state) {
  TempDir dir;
  DiskAnchor disk(dir.path);
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto bytes = body_of(++n);
    disk.save(fmt::format("{}", n), bytes);
  }
  state.counters["saves/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(DiskAnchor4K)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

constexpr std::uint64_t kBig = std::uint64_t{1} << 30;

// A 1 GiB file of pseudo-random bytes.
void write_big(const fs::path& p) {
  std::mt19937_64 rng(1);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(p, std::ios::binary);
  for (std::uint64_t done = 0; done < kBig; done += block.size() * 8) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * 8));
  }
}

void SaveLocal1G(benchmark::State& state) {
  TempDir dir;
  auto engine = open_engine(dir.path / "data");
  const auto src = dir.path / "big";
  write_big(src);
  int n = 0;
  for (auto _ : state) {
    auto saved = runtime::Runtime::global().block_on(engine.save_local(
        src, engine::SaveTarget{engine::SaveTarget::New{kWs, kRoot, fmt::format("big{}", ++n)}}));
    if (!saved) state.SkipWithError(saved.error().message().c_str());
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(SaveLocal1G)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void CopyAndHash1G(benchmark::State& state) {
  TempDir dir;
  const auto src = dir.path / "big";
  write_big(src);
  // With argument 1 the copy is flushed to disk before it is hashed, as a save flushes its own.
  const auto copy = (dir.path / "copy").string();
  const auto command =
      fmt::format("cp '{}' '{}' {} && sha256sum '{}' > /dev/null", src.string(), copy,
                  state.range(0) ? fmt::format("&& sync '{}'", copy) : std::string(), copy);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp or sha256sum failed");
  }
}
BENCHMARK(CopyAndHash1G)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
