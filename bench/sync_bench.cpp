// The event-stream parser and the sync loop's pull, each against a peer measured in the same
// run, round by round in turn (support/rounds.hpp), so that a change of load on the machine
// meets both alike. Each round's wall time and CPU time are kept; the medians and their
// ratios are printed, with the peak memory and the load averages before and after.
//
// sse: a stream of typical events ("seq" events with small JSON data naming a file, a
// keepalive comment every eighth event, now and then a "lagged" event; CRLF line ends) fed to
// SseParser in chunks of 4 KiB and of 1 byte, once with non-ASCII file names in the data
// (Cyrillic, CJK, an emoji) and once with all-ASCII names of the same length in bytes. Peer: a
// bare line splitter over the same chunks, which finds each line end with memchr and copies
// the line out: the floor of any reader of lines. Both run on one thread, measured by its CPU
// time; the throughputs are per CPU second.
//
// pull: Loop::pull_all over 10 workspaces with 1,000 changes each, against the fake service
// on loopback, from a fresh state directory each round. Peer: Engine::apply_changes of the
// same 10 workspaces one after the other (the work the apply_changes benchmark measures).
// The CPU time of the pull is the whole process's, the fake service's threads included.
//
// Google Benchmark's own runs (BM_*) give the parser's plain throughput as well.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/rounds.hpp"
#include "vesk/core/engine.hpp"
#include "vesk/core/meta.hpp"
#include "vesk/core/sse.hpp"
#include "vesk/core/state.hpp"
#include "vesk/core/sync.hpp"
#include "vesk/testing/fake_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = vesk::bench;
namespace core = vesk::core;
namespace types = vesk::types;
using core::runtime::Runtime;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// ---------------------------------------------------------------------------------------
// The parser

// The file name in an event's data: with non-ASCII text (Cyrillic, CJK, an emoji) or all
// ASCII of the same length in bytes, so that both streams have the same events of the same
// sizes and differ only in the bytes of the names.
std::string event_name(int n, bool non_ascii) {
  std::string name = fmt::format("Отчёт за квартал {} — 会議の資料 \U0001F4C4.txt", n % 4);
  if (!non_ascii) {
    const std::string ascii = fmt::format("Quarterly report {} - meeting notes ", n % 4);
    for (std::size_t i = 0; i + 4 < name.size(); ++i) name[i] = ascii[i % ascii.size()];
  }
  return name;
}

std::string make_stream(std::size_t bytes, bool non_ascii) {
  std::string s;
  s.reserve(bytes + 256);
  std::int64_t seq = 1'000'000;
  for (int n = 0; s.size() < bytes; ++n) {
    fmt::format_to(std::back_inserter(s),
                   "event: seq\r\ndata: {{\"seq\":{},\"name\":\"{}\"}}\r\n\r\n", ++seq,
                   event_name(n, non_ascii));
    if (n % 8 == 7) s += ": keepalive\r\n";
    if (n % 500 == 499) s += "event: lagged\r\ndata: {}\r\n\r\n";
  }
  return s;
}

std::size_t parse(std::string_view stream, std::size_t chunk) {
  core::sse::SseParser parser;
  std::size_t events = 0;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    auto got = parser.feed(stream.substr(at, chunk));
    if (!got) die(got.error().message());
    events += got->size();
    benchmark::DoNotOptimize(got->data());
  }
  return events;
}

std::size_t split_lines(std::string_view stream, std::size_t chunk) {
  std::string partial;
  std::string line;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    std::string_view piece = stream.substr(at, chunk);
    while (const void* lf = std::memchr(piece.data(), '\n', piece.size())) {
      const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - piece.data());
      line.assign(partial);
      line.append(piece.substr(0, end));
      partial.clear();
      benchmark::DoNotOptimize(line.data());
      ++lines;
      piece.remove_prefix(end + 1);
    }
    partial.append(piece);
  }
  return lines;
}

void BM_SseParse(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const std::string stream =
      make_stream(chunk == 1 ? (1u << 20) : (16u << 20), state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(parse(stream, chunk));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_SseParse)
    ->ArgsProduct({{4096, 1}, {0, 1}})
    ->ArgNames({"chunk", "non_ascii"})
    ->Unit(benchmark::kMillisecond);

void compare_parser() {
  for (bool non_ascii : {false, true}) {
    for (std::size_t chunk : {std::size_t{4096}, std::size_t{1}}) {
      const std::string stream = make_stream(chunk == 1 ? (2u << 20) : (32u << 20), non_ascii);
      const std::size_t events = parse(stream, chunk);
      if (events == 0) die("no events");
      bench::compare_sides(
          {fmt::format("sse parser, {} MiB {} in chunks of {} B, {} events of {} B",
                       stream.size() >> 20, non_ascii ? "with non-ASCII names" : "all ASCII",
                       chunk, events, stream.size() / events),
           chunk == 1 ? 5 : 9, stream.size(), CLOCK_THREAD_CPUTIME_ID},
          {{"SseParser", [&] { benchmark::DoNotOptimize(parse(stream, chunk)); }},
           {"line splitter", [&] { benchmark::DoNotOptimize(split_lines(stream, chunk)); }}});
    }
  }
}

// ---------------------------------------------------------------------------------------
// The pull

class Tokens : public core::api::TokenSource {
 public:
  core::runtime::Task<core::Result<core::api::AccessToken>> access_token(bool) override {
    co_return core::api::AccessToken("test-token");
  }
};

constexpr int kWorkspaces = 10;
constexpr int kChanges = 1000;

struct Service {
  Service() {
    auto started = vesk::testing::FakeService::start();
    if (!started) die(started.error());
    fake = std::move(*started);
    for (int w = 0; w < kWorkspaces; ++w) {
      auto ws = fake->add_workspace(fmt::format("Bench {}", w));
      for (int i = 0; i < kChanges; ++i) {
        fake->add_file(ws.root_entry_id, fmt::format("f{:04}", i), "x");
      }
      workspaces.push_back(ws);
    }
  }
  std::unique_ptr<vesk::testing::FakeService> fake;
  std::vector<types::Workspace> workspaces;
};

// An engine on a new state directory that knows every workspace with its cursor at 0.
core::Engine fresh_engine(const fs::path& dir, const Service& service) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    auto db = core::StateDb::open(dir / "state.sqlite3");
    if (!db) die(db.error().message());
    for (const auto& ws : service.workspaces) {
      auto stored = db->tx([&](core::state::Connection& c) {
        return core::meta::insert_workspace(c, {ws.id, ws.name, ws.root_entry_id, 0});
      });
      if (!stored) die(stored.error().message());
    }
  }
  auto engine = Runtime::global().block_on(core::Engine::open(
      core::EngineConfig(dir, service.fake->base_url()), std::make_shared<Tokens>()));
  if (!engine) die(engine.error().message());
  return std::move(*engine);
}

void check_cursors(const core::Engine& engine, const Service& service) {
  for (const auto& ws : service.workspaces) {
    auto row = engine.workspace(ws.id);
    if (!row || !*row || (*row)->last_seq != service.fake->last_seq(ws.id)) {
      die("a workspace was not brought up to date");
    }
  }
}

void compare_pull() {
  Service service;
  std::string tmpl = (fs::temp_directory_path() / "vesk-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  const fs::path base = tmpl;
  std::optional<core::Engine> engine;
  int round = 0;
  const auto fresh = [&] {
    engine.reset();
    engine.emplace(fresh_engine(base / fmt::format("r{}", round++), service));
  };
  const auto apply_each = [&] {
    for (const auto& ws : service.workspaces) {
      auto applied = Runtime::global().block_on(engine->apply_changes(ws.id));
      if (!applied) die(applied.error().message());
    }
    check_cursors(*engine, service);
  };
  const auto pull_all = [&] {
    core::sync::Events events(256);
    core::runtime::Watch<bool> stop(false);
    core::sync::Loop loop(*engine, events, std::make_shared<core::runtime::WakeSignal>(),
                          stop.subscribe(), core::sync::SyncConfig{});
    Runtime::global().block_on(loop.pull_all());
    check_cursors(*engine, service);
  };
  bench::compare_sides(
      {fmt::format("pull of {} workspaces x {} changes", kWorkspaces, kChanges), 7, 0,
       CLOCK_PROCESS_CPUTIME_ID},
      {{"pull_all", pull_all, fresh}, {"apply_changes of each in turn", apply_each, fresh}});
  engine.reset();
  fs::remove_all(base);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compare_parser();
  compare_pull();
  return 0;
}
