// Hydration over loopback: a 1 GiB file stored as one object and the same body stored as
// 4 MiB chunks, hydrated by the engine from the fake service, beside the curl command-line
// tool fetching the same presigned URLs (one request; or the chunk URLs four processes at a
// time) followed by sha256sum, in the same run. Then 1% of the chunked file is rewritten on
// the service and hydrated again: only the changed chunks should cross the network.
//
// The fake service runs in a child process (its in-memory objects do not count towards this
// process's peak memory), forked before this process starts any thread; it is told over a
// pipe when to rewrite the file. Each engine round starts from an empty cache.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/inner.hpp"
#include "support/empty_cache.hpp"
#include "support/fixture.hpp"
#include "support/forked_service.hpp"
#include "vesk/core/engine.hpp"
#include "vesk/testing/fake_service.hpp"
#include "vesk/types/json.hpp"

namespace {

using namespace vesk::bench;
namespace fs = std::filesystem;
namespace types = vesk::types;
using vesk::core::Engine;
using vesk::core::EngineConfig;
using vesk::core::runtime::Runtime;

constexpr std::size_t kChunk = 4 << 20;
constexpr std::size_t kChunks = 256;  // 1 GiB
constexpr std::size_t kEdited = 3;    // chunks rewritten: about 1% of the file

std::vector<std::string> body_chunks(char salt) {
  std::vector<std::string> out(kChunks, std::string(kChunk, '\0'));
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(salt);
  for (auto& c : out) {
    for (std::size_t i = 0; i < kChunk; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(c.data() + i, &x, 8);
    }
  }
  return out;
}

[[noreturn]] void serve(int out, int in) {
  auto fake = std::move(*vesk::testing::FakeService::start());
  auto ws = fake->add_workspace("Bench");
  auto chunks = body_chunks('a');
  std::string whole;
  whole.reserve(kChunk * kChunks);
  for (const auto& c : chunks) whole += c;
  auto single = fake->add_file(ws.root_entry_id, "single.bin", std::move(whole));
  auto chunked = fake->add_chunked_file(ws.root_entry_id, "chunked.bin", chunks);
  send_line(out, fake->base_url());
  send_line(out, types::json::write(ws));
  send_line(out, types::json::write(single));
  send_line(out, types::json::write(chunked));
  // One request: rewrite 1% of the chunked file.
  read_line(in);
  for (std::size_t i = 0; i < kEdited; ++i) chunks[100 + i * 50][12345] ^= 0x5A;
  send_line(out, types::json::write(fake->write_chunked_file(chunked.id, chunks)));
  read_line(in);  // end
  ::_exit(0);
}

struct Setup {
  fs::path dir;
  ServiceChild child;
  std::string base;
  types::Workspace ws;
  types::Entry single, chunked;
  std::optional<Engine> engine;
  std::map<std::string, double> seconds;  // best time by benchmark name
} setup;

vesk::core::engine::Inner& inner() { return *setup.engine->inner(); }

void know(const types::Entry& e) {
  if (!inner().db.tx([&](vesk::core::state::Connection& c) {
        return vesk::core::meta::upsert_server(c, e);
      })) {
    std::abort();
  }
}

template <class F>
void timed(benchmark::State& state, const std::string& name, F once) {
  double best = 1e300;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    once();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  setup.seconds[name] = best;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk * kChunks));
}

void hydrate(const types::Entry& e) {
  auto path = Runtime::global().block_on(setup.engine->hydrate(e.id));
  if (!path) {
    std::fprintf(stderr, "hydrate: %s\n", path.error().message().c_str());
    std::abort();
  }
}

types::DownloadResponse download(const types::Entry& e) {
  auto r = Runtime::global().block_on(inner().api.download(e.id, {}));
  if (!r) std::abort();
  return *r;
}

void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::abort();
}

void BM_HydrateSingle(benchmark::State& state) {
  timed(state, "HydrateSingle", [] {
    empty_cache(inner());
    hydrate(setup.single);
  });
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_CurlSingle(benchmark::State& state) {
  auto url = download(setup.single).request->url.reveal();
  auto file = setup.dir / "curl-single";
  timed(state, "CurlSingle", [&] {
    shell(fmt::format("curl -sS --fail -o '{}' '{}' && sha256sum '{}' > /dev/null", file.string(),
                      url, file.string()));
  });
}

void BM_HydrateChunked(benchmark::State& state) {
  timed(state, "HydrateChunked", [] {
    empty_cache(inner());
    hydrate(setup.chunked);
  });
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_CurlChunked(benchmark::State& state) {
  auto d = download(setup.chunked);
  auto parts = setup.dir / "parts";
  fs::create_directories(parts);
  {
    std::ofstream list(setup.dir / "urls");
    for (std::size_t i = 0; i < d.chunks->size(); ++i) {
      list << fmt::format("{}/{:05} {}\n", parts.string(), i, (*d.chunks)[i].request.url.reveal());
    }
  }
  timed(state, "CurlChunked", [&] {
    shell(
        fmt::format("xargs -P 4 -L 1 sh -c 'curl -sS --fail -o \"$0\" \"$1\"' < '{}' && "
                    "cat '{}'/* | sha256sum > /dev/null",
                    (setup.dir / "urls").string(), parts.string()));
  });
}

BENCHMARK(BM_HydrateSingle)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlSingle)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HydrateChunked)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlChunked)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/vesk-hydrate-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  setup.dir = tmpl;

  auto child = fork_service(serve);
  if (!child) return 1;
  setup.child = *child;
  setup.base = read_line(setup.child.from);
  setup.ws = parse<types::Workspace>(read_line(setup.child.from));
  setup.single = parse<types::Entry>(read_line(setup.child.from));
  setup.chunked = parse<types::Entry>(read_line(setup.child.from));

  EngineConfig config(setup.dir / "data", setup.base);
  config.cache_max_bytes = std::uint64_t{8} << 30;
  auto engine = Runtime::global().block_on(
      Engine::open(std::move(config), std::make_shared<Tokens>("test-token")));
  if (!engine) return 1;
  setup.engine = std::move(*engine);
  if (!inner().db.tx([](vesk::core::state::Connection& c) {
        return vesk::core::meta::insert_workspace(
            c, {setup.ws.id, setup.ws.name, setup.ws.root_entry_id, 0});
      })) {
    return 1;
  }
  know(setup.single);
  know(setup.chunked);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double peak_before_edit = peak_rss_mib();

  // After a 1% edit on the service: the bytes fetched again, counted from the engine's side
  // as the chunks of the new version that no cached body held.
  empty_cache(inner());
  hydrate(setup.chunked);
  send_line(setup.child.to, "edit");
  setup.chunked = parse<types::Entry>(read_line(setup.child.from));
  know(setup.chunked);
  auto d = download(setup.chunked);
  std::uint64_t missing = 0;
  for (const auto& c : *d.chunks) {
    auto local = setup.engine->local_chunk(c.sha256, static_cast<std::uint64_t>(c.size));
    if (!local || !*local) missing += static_cast<std::uint64_t>(c.size);
  }
  auto start = std::chrono::steady_clock::now();
  hydrate(setup.chunked);
  double rehydrate =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  setup.child.end();
  setup.engine.reset();
  fs::remove_all(setup.dir);

  auto ratio = [](const char* ours, const char* theirs) {
    return setup.seconds[ours] / setup.seconds[theirs];
  };
  std::printf("1 GiB single object: hydrate %.2f s, curl+sha256sum %.2f s, ratio %.2f\n",
              setup.seconds["HydrateSingle"], setup.seconds["CurlSingle"],
              ratio("HydrateSingle", "CurlSingle"));
  std::printf("1 GiB in 4 MiB chunks: hydrate %.2f s, 4 curls+sha256sum %.2f s, ratio %.2f\n",
              setup.seconds["HydrateChunked"], setup.seconds["CurlChunked"],
              ratio("HydrateChunked", "CurlChunked"));
  std::printf("after a 1%% edit: %.1f MiB fetched again (%.2f%% of the file) in %.2f s\n",
              static_cast<double>(missing) / (1 << 20),
              100.0 * static_cast<double>(missing) / static_cast<double>(kChunk * kChunks),
              rehydrate);
  std::printf("peak RSS of this process: %.0f MiB before the edit, %.0f MiB at the end\n",
              peak_before_edit, peak_rss_mib());
  return 0;
}
