// The client object's asynchronous operations over loopback, each beside a peer measured in
// the same run, the two interleaved round by round:
//
//  - item_for of a cached entry driven through the runtime (spawned as a task and awaited
//    from this thread, as an exported future is), beside the same cached read and conversion
//    made directly on this thread (VeskClient::entry and VeskClient::item): µs per call, p50
//    and p99;
//  - fetch of a 100 MiB file from an empty cache, beside the curl command-line tool fetching
//    the same presigned URL and sha256sum hashing the file: wall time, CPU time (this process
//    for fetch; curl and sha256sum for the peer) and the ratio of the medians.
//
// The fake service runs in a child process forked before any thread starts, so neither its
// CPU time nor its memory is counted for either side. The load average is printed before
// and after.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/inner.hpp"
#include "support/empty_cache.hpp"
#include "support/fixture.hpp"
#include "support/forked_service.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/ffi/client.hpp"
#include "vesk/testing/fake_service.hpp"
#include "vesk/types/json.hpp"

namespace {

using namespace vesk::bench;
namespace fs = std::filesystem;
namespace types = vesk::types;
using vesk::ffi::ClientConfig;
using vesk::ffi::VeskClient;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBigBytes = std::size_t{100} << 20;
constexpr int kFetchRounds = 5;
constexpr int kItemCalls = 20'000;

std::string random_body(std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

[[noreturn]] void serve(int out, int in) {
  auto fake = std::move(*vesk::testing::FakeService::start());
  fake->add_session("bench-session");
  auto ws = fake->add_workspace("Bench");
  auto big = fake->add_file(ws.root_entry_id, "big.bin", random_body(kBigBytes));
  auto small = fake->add_file(ws.root_entry_id, "small.txt", "small");
  send_line(out, fake->base_url());
  send_line(out, types::json::write(ws));
  send_line(out, types::json::write(big));
  send_line(out, types::json::write(small));
  read_line(in);  // end
  ::_exit(0);
}

struct Setup {
  fs::path dir;
  std::string base;
  types::Workspace ws;
  types::Entry big, small;
  std::shared_ptr<VeskClient> client;
} setup;

vesk::core::engine::Inner& inner() { return *setup.client->engine().inner(); }

void BM_ItemForCached(benchmark::State& state) {
  const std::string id = setup.small.id.to_string();
  std::vector<double> through_rt, direct;
  through_rt.reserve(kItemCalls);
  direct.reserve(kItemCalls);
  for (auto _ : state) {
    for (int i = 0; i < kItemCalls; ++i) {
      auto t0 = Clock::now();
      auto item = run(setup.client->item_for(id));
      auto t1 = Clock::now();
      auto entry = setup.client->entry(id);
      auto same = setup.client->item(**entry);
      auto t2 = Clock::now();
      if (!item || !same || item->name != same->name) std::abort();
      through_rt.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      direct.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
  }
  state.counters["rt_p50_us"] = percentile(through_rt, 0.5);
  state.counters["rt_p99_us"] = percentile(through_rt, 0.99);
  state.counters["direct_p50_us"] = percentile(direct, 0.5);
  state.counters["direct_p99_us"] = percentile(direct, 0.99);
  std::printf(
      "item_for cached, %d calls: through the runtime p50 %.1f us p99 %.1f us; "
      "direct read p50 %.1f us p99 %.1f us\n",
      kItemCalls, percentile(through_rt, 0.5), percentile(through_rt, 0.99),
      percentile(direct, 0.5), percentile(direct, 0.99));
}

void BM_Fetch100MiBAgainstCurl(benchmark::State& state) {
  const std::string id = setup.big.id.to_string();
  auto url = run(inner().api.download(setup.big.id, {}));
  if (!url || !url->request) std::abort();
  const std::string presigned = url->request->url.reveal();
  const fs::path file = setup.dir / "curl-big";
  const std::string curl = fmt::format("curl -sS --fail -o '{}' '{}' && sha256sum '{}' > /dev/null",
                                       file.string(), presigned, file.string());
  std::vector<double> fetch_wall, fetch_cpu, curl_wall, curl_cpu;
  const std::string load_before = load_averages();
  for (auto _ : state) {
    for (int round = 0; round < kFetchRounds; ++round) {
      empty_cache(inner());
      double c0 = cpu_seconds(RUSAGE_SELF);
      auto t0 = Clock::now();
      auto path = run(setup.client->fetch(id, std::nullopt));
      auto t1 = Clock::now();
      double c1 = cpu_seconds(RUSAGE_SELF);
      if (!path || fs::file_size(*path) != kBigBytes) std::abort();
      fetch_wall.push_back(std::chrono::duration<double>(t1 - t0).count());
      fetch_cpu.push_back(c1 - c0);

      double k0 = cpu_seconds(RUSAGE_CHILDREN);
      auto u0 = Clock::now();
      if (std::system(curl.c_str()) != 0) std::abort();
      auto u1 = Clock::now();
      double k1 = cpu_seconds(RUSAGE_CHILDREN);
      curl_wall.push_back(std::chrono::duration<double>(u1 - u0).count());
      curl_cpu.push_back(k1 - k0);
      fs::remove(file);
    }
  }
  const double fw = percentile(fetch_wall, 0.5), cw = percentile(curl_wall, 0.5);
  const double fc = percentile(fetch_cpu, 0.5), cc = percentile(curl_cpu, 0.5);
  state.counters["fetch_s"] = fw;
  state.counters["curl_s"] = cw;
  state.counters["ratio"] = fw / cw;
  std::printf(
      "fetch 100 MiB, median of %d interleaved rounds: fetch %.3f s (CPU %.3f s), "
      "curl+sha256sum %.3f s (CPU %.3f s); wall ratio %.2f, CPU ratio %.2f; "
      "load %s -> %s\n",
      kFetchRounds, fw, fc, cw, cc, fw / cw, fc / cc, load_before.c_str(), load_averages().c_str());
}

BENCHMARK(BM_ItemForCached)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fetch100MiBAgainstCurl)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/vesk-ffi-ops-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  setup.dir = tmpl;

  auto child = fork_service(serve);
  if (!child) return 1;
  setup.base = read_line(child->from);
  setup.ws = parse<types::Workspace>(read_line(child->from));
  setup.big = parse<types::Entry>(read_line(child->from));
  setup.small = parse<types::Entry>(read_line(child->from));

  auto opened = VeskClient::open(ClientConfig{(setup.dir / "acct").string(), setup.base, setup.base,
                                              "VeskBench/1", std::uint64_t{4} << 30, ""},
                                 "bench-session");
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
    return 1;
  }
  setup.client = std::move(*opened);
  if (!run(setup.client->attach(setup.ws.id.to_string())) ||
      !run(setup.client->children(setup.ws.root_entry_id.to_string()))) {
    return 1;
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  child->end();
  setup.client.reset();
  fs::remove_all(setup.dir);
  return 0;
}
