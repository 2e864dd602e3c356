// A Changes record of 10,000 items written and read back: through the byte encoding of the
// exported interface (the core on both ends, and the core to the extension's side) beside
// the same data through the project's JSON writer and reader, in the same run. The counter
// per_item is the time of one item's round trip.
//
// BM_ReadWrite times each step on its own, the core's, the extension's and the JSON side
// in turn round by round (which goes first rotating every round): the writes, the core's
// read of the bytes, the extension's lift of a buffer the core lowered, and the JSON read.
// Its counters are the mean wall and CPU milliseconds of each step, the ratios JSON / bytes
// (read_ratio for the core's read, ext_read_ratio for the extension's, write_ratio), the
// peak RSS and the 1-minute load average at the start and the end. Freeing what a read made
// is not timed, on either side.

#include <benchmark/benchmark.h>

#include <functional>
#include <random>

#include "support/rounds.hpp"
#include "vesk/ffi/codec.hpp"
#include "vesk/provider/ffi_records.hpp"
#include "vesk/types/json.hpp"

namespace {

namespace ffi = vesk::ffi;
namespace json = vesk::types::json;

constexpr int kItems = 10'000;

const ffi::Changes& changes() {
  static const ffi::Changes value = [] {
    std::mt19937_64 rng(11);
    auto id = [&] { return fmt::format("{:016x}-{:016x}", rng(), rng()).substr(0, 36); };
    ffi::Changes c;
    for (int i = 0; i < kItems; ++i) {
      c.items.push_back(ffi::Item{
          id(), i % 10 ? std::optional(id()) : std::nullopt, id(), fmt::format("report-{}.txt", i),
          i % 7 == 0, i % 10 == 0, i % 7 ? std::optional<std::int64_t>(i * 1000) : std::nullopt,
          fmt::format("{:064x}", rng()), fmt::format("v{}", i % 40), i % 13 == 0, i % 5 == 0,
          i % 17 ? std::nullopt : std::optional(ffi::PlanHold::StorageFull)});
    }
    for (int i = 0; i < 100; ++i) c.removed.push_back(id());
    c.anchor = 123456;
    return c;
  }();
  return value;
}

// The same records with JSON tables, for the JSON side of the comparison.
struct JsonItem {
  std::string id;
  std::optional<std::string> parent_id;
  std::string workspace_id;
  std::string name;
  bool is_dir = false;
  bool is_root = false;
  std::optional<std::int64_t> size;
  std::string content_version;
  std::string metadata_version;
  bool deleted = false;
  bool syncing = false;
  std::optional<std::string> held;
  static constexpr auto json() {
    using R = JsonItem;
    return json::record<R>(
        "Item", json::field("id", &R::id), json::field("parent_id", &R::parent_id),
        json::field("workspace_id", &R::workspace_id), json::field("name", &R::name),
        json::field("is_dir", &R::is_dir), json::field("is_root", &R::is_root),
        json::field("size", &R::size), json::field("content_version", &R::content_version),
        json::field("metadata_version", &R::metadata_version), json::field("deleted", &R::deleted),
        json::field("syncing", &R::syncing), json::field("held", &R::held));
  }
};
struct JsonChanges {
  std::vector<JsonItem> items;
  std::vector<std::string> removed;
  std::int64_t anchor = 0;
  static constexpr auto json() {
    using R = JsonChanges;
    return json::record<R>("Changes", json::field("items", &R::items),
                           json::field("removed", &R::removed), json::field("anchor", &R::anchor));
  }
};

const JsonChanges& json_changes() {
  static const JsonChanges value = [] {
    JsonChanges j;
    for (const auto& i : changes().items) {
      j.items.push_back(
          JsonItem{i.id, i.parent_id, i.workspace_id, i.name, i.is_dir, i.is_root, i.size,
                   i.content_version, i.metadata_version, i.deleted, i.syncing,
                   i.held ? std::optional<std::string>("storage_full") : std::nullopt});
    }
    j.removed = changes().removed;
    j.anchor = changes().anchor;
    return j;
  }();
  return value;
}

void per_item(benchmark::State& state, std::size_t bytes) {
  state.counters["per_item"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kItems,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_BytesCoreRoundTrip(benchmark::State& state) {
  const auto& c = changes();
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = ffi::write(c);
    auto back = ffi::read<ffi::Changes>(bytes);
    if (!back || back->items.size() != kItems) state.SkipWithError("read failed");
    size = bytes.size();
    benchmark::DoNotOptimize(back);
  }
  per_item(state, size);
}

// The path a result takes: the core lowers into a buffer, the extension lifts it.
void BM_BytesCoreToExtension(benchmark::State& state) {
  const auto& c = changes();
  for (auto _ : state) {
    auto native = vesk::provider::FfiConverterTypeChanges_lift(ffi::lower(c));
    if (!native || native->items.size() != kItems) state.SkipWithError("lift failed");
    benchmark::DoNotOptimize(native);
  }
  per_item(state, ffi::write(c).size());
}

void BM_JsonRoundTrip(benchmark::State& state) {
  const auto& c = json_changes();
  std::size_t size = 0;
  for (auto _ : state) {
    auto text = json::write(c);
    auto back = json::read<JsonChanges>(text);
    if (!back || back->items.size() != kItems) state.SkipWithError("read failed");
    size = text.size();
    benchmark::DoNotOptimize(back);
  }
  per_item(state, size);
}

// Wall and CPU time spent in one step, over every round.
struct StepTime {
  double wall = 0;
  double cpu = 0;
  template <class F>
  void time(F&& f) {
    const double w0 = vesk::bench::clock_seconds(CLOCK_MONOTONIC);
    const double c0 = vesk::bench::clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    f();
    cpu += vesk::bench::clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
    wall += vesk::bench::clock_seconds(CLOCK_MONOTONIC) - w0;
  }
};

void BM_ReadWrite(benchmark::State& state) {
  const auto& c = changes();
  const auto& jc = json_changes();
  const double load_start = vesk::bench::load_average_1m();
  enum { kBytesWrite, kBytesRead, kExtRead, kJsonWrite, kJsonRead, kSteps };
  StepTime t[kSteps];
  std::int64_t rounds = 0;
  bool ok = true;
  for (auto _ : state) {
    // Each read's value is checked and freed, untimed, before the next step, so that every
    // read starts from a like state of the heap; the three sides take turns at going first.
    auto core_side = [&] {
      std::vector<std::uint8_t> bytes;
      t[kBytesWrite].time([&] { bytes = ffi::write(c); });
      std::optional<std::expected<ffi::Changes, std::string>> back;
      t[kBytesRead].time([&] { back.emplace(ffi::read<ffi::Changes>(bytes)); });
      ok = ok && *back && (*back)->items.size() == kItems;
    };
    auto extension_side = [&] {
      FfiBuffer buf = ffi::lower(c);
      std::optional<vesk::provider::FfiResult<vesk::provider::Changes>> native;
      t[kExtRead].time([&] { native.emplace(vesk::provider::FfiConverterTypeChanges_lift(buf)); });
      ok = ok && *native && (*native)->items.size() == kItems;
    };
    auto json_side = [&] {
      std::string text;
      t[kJsonWrite].time([&] { text = json::write(jc); });
      std::optional<std::expected<JsonChanges, vesk::types::ReadError>> back;
      t[kJsonRead].time([&] { back.emplace(json::read<JsonChanges>(text)); });
      ok = ok && *back && (*back)->items.size() == kItems;
    };
    const std::function<void()> sides[] = {core_side, extension_side, json_side};
    for (int i = 0; i < 3; ++i) sides[(rounds + i) % 3]();
    ++rounds;
  }
  if (!ok) state.SkipWithError("a read failed");
  const double n = static_cast<double>(std::max<std::int64_t>(rounds, 1));
  const char* names[kSteps] = {"bytes_write", "bytes_read", "ext_read", "json_write", "json_read"};
  for (int i = 0; i < kSteps; ++i) {
    state.counters[std::string(names[i]) + "_ms"] = t[i].wall / n * 1e3;
    state.counters[std::string(names[i]) + "_cpu_ms"] = t[i].cpu / n * 1e3;
  }
  state.counters["read_ratio"] = t[kJsonRead].wall / t[kBytesRead].wall;
  state.counters["ext_read_ratio"] = t[kJsonRead].wall / t[kExtRead].wall;
  state.counters["write_ratio"] = t[kJsonWrite].wall / t[kBytesWrite].wall;
  state.counters["read_ratio_cpu"] = t[kJsonRead].cpu / t[kBytesRead].cpu;
  state.counters["ext_read_ratio_cpu"] = t[kJsonRead].cpu / t[kExtRead].cpu;
  state.counters["peak_rss_mib"] = vesk::bench::peak_rss_mib();
  state.counters["load1_start"] = load_start;
  state.counters["load1_end"] = vesk::bench::load_average_1m();
}

BENCHMARK(BM_BytesCoreRoundTrip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BytesCoreToExtension)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonRoundTrip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
