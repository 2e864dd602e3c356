// What the extension's proxies add to a call of the core: the same operation through the C
// interface directly (clone the handle, call, check the status, hand the result buffer back,
// or for an asynchronous one start the future, poll it with a callback that wakes the caller,
// complete and free it) and through the proxy (which also decodes the result into its record
// and, for an asynchronous call, hops to the shared executor and back), against one client of
// the core opened on the fake service on loopback.
//
// The two forms alternate call by call inside each iteration, so both see the same machine
// load. Counters: direct_us and proxy_us (wall time per call), direct_cpu_us and proxy_cpu_us
// (process CPU per call, all threads), overhead_pct (wall, proxy over direct) and
// cpu_overhead_pct; load1 is the one-minute load average when the benchmark ended.

#include <benchmark/benchmark.h>
#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "vesk/provider/ffi_client.hpp"
#include "vesk/testing/fake_service.hpp"

namespace {

using namespace vesk::provider;

std::int64_t nanos(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double loadAverage() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

struct World {
  std::unique_ptr<vesk::testing::FakeService> fake;
  std::shared_ptr<VeskClient> client;
  std::string root;

  static World& get() {
    static World world = [] {
      World w;
      w.fake = std::move(*vesk::testing::FakeService::start());
      w.fake->add_session("s1");
      auto ws = w.fake->add_workspace("Docs");
      for (int i = 0; i < 20; ++i) {
        w.fake->add_file(ws.root_entry_id, "file-" + std::to_string(i) + ".txt", "x");
      }
      std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-bench-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
      const std::string web = w.fake->base_url();
      w.client = VeskClient::open(ClientConfig{tmpl + "/acct", web, web, "VeskBench/1",
                                               std::uint64_t{1} << 30, ""},
                                  "s1")
                     .value();
      w.root = ws.root_entry_id.to_string();
      auto call = w.client->attach(ws.id.to_string());
      auto attached =
          asio::co_spawn(sharedConcurrentExecutor(), std::move(call), asio::use_future).get();
      if (!attached) std::abort();
      auto listed =
          asio::co_spawn(sharedConcurrentExecutor(), w.client->children(w.root), asio::use_future)
              .get();
      if (!listed) std::abort();
      return w;
    }();
    return world;
  }
};

FfiBuffer textBuffer(const std::string& text) {
  FfiCallStatus status{0, FfiBuffer{0, 0, nullptr}};
  return ffi_vesk_ffi_buffer_from_bytes(
      ForeignBytes{static_cast<int32_t>(text.size()),
                   reinterpret_cast<const std::uint8_t*>(text.data())},
      &status);
}
void dropBuffer(FfiBuffer buffer) {
  FfiCallStatus status{0, FfiBuffer{0, 0, nullptr}};
  ffi_vesk_ffi_buffer_free(buffer, &status);
}
std::uint64_t cloneOf(std::uint64_t handle) {
  FfiCallStatus status{0, FfiBuffer{0, 0, nullptr}};
  return vesk_ffi_fn_clone_veskclient(handle, &status);
}

// The caller's wait for a poll result, woken by the core's callback.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::int8_t result = 0;

  static void callback(std::uint64_t data, std::int8_t pollResult) {
    auto* w = reinterpret_cast<Waiter*>(data);
    std::lock_guard lock(w->mu);
    w->done = true;
    w->result = pollResult;
    w->cv.notify_one();
  }
  std::int8_t poll(std::uint64_t future) {
    {
      std::lock_guard lock(mu);
      done = false;
    }
    ffi_vesk_ffi_future_poll_buffer(future, callback, reinterpret_cast<std::uint64_t>(this));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    return result;
  }
};

// Polls an exported future until it is ready, completes it and frees it and its buffer;
// whether it succeeded.
bool completed(std::uint64_t future) {
  Waiter waiter;
  while (waiter.poll(future) != 0) {
  }
  FfiCallStatus status{0, FfiBuffer{0, 0, nullptr}};
  FfiBuffer out = ffi_vesk_ffi_future_complete_buffer(future, &status);
  ffi_vesk_ffi_future_free_buffer(future);
  if (status.code != 0) return false;
  dropBuffer(out);
  return true;
}

// One operation in both forms; each returns false on a failure.
struct Pair {
  bool (*direct)(World&);
  bool (*proxy)(World&);
};

const Pair kPlan{
    [](World& w) {
      FfiCallStatus status{0, FfiBuffer{0, 0, nullptr}};
      FfiBuffer out = vesk_ffi_fn_method_veskclient_plan(cloneOf(w.client->handle()), &status);
      if (status.code != 0) return false;
      dropBuffer(out);
      return true;
    },
    [](World& w) { return w.client->plan().has_value(); },
};

const Pair kAnchor{
    [](World& w) {
      FfiCallStatus status{0, FfiBuffer{0, 0, nullptr}};
      (void)vesk_ffi_fn_method_veskclient_anchor(cloneOf(w.client->handle()), &status);
      return status.code == 0;
    },
    [](World& w) { return w.client->anchor().has_value(); },
};

const Pair kItemFor{
    [](World& w) {
      const std::uint64_t future =
          vesk_ffi_fn_method_veskclient_item_for(cloneOf(w.client->handle()), textBuffer(w.root));
      return completed(future);
    },
    [](World& w) {
      return asio::co_spawn(sharedConcurrentExecutor(), w.client->itemFor(w.root), asio::use_future)
          .get()
          .has_value();
    },
};

const Pair kChildren{
    [](World& w) {
      const std::uint64_t future =
          vesk_ffi_fn_method_veskclient_children(cloneOf(w.client->handle()), textBuffer(w.root));
      return completed(future);
    },
    [](World& w) {
      return asio::co_spawn(sharedConcurrentExecutor(), w.client->children(w.root),
                            asio::use_future)
          .get()
          .has_value();
    },
};

void interleaved(benchmark::State& state, const Pair& pair) {
  World& w = World::get();
  std::int64_t wall[2] = {0, 0};
  std::int64_t cpu[2] = {0, 0};
  std::int64_t calls = 0;
  for (auto _ : state) {
    for (int form = 0; form < 2; ++form) {
      // Alternate which form goes first, so neither always follows the other.
      const int which = (calls % 2 == 0) ? form : 1 - form;
      const std::int64_t w0 = nanos(CLOCK_MONOTONIC);
      const std::int64_t c0 = nanos(CLOCK_PROCESS_CPUTIME_ID);
      const bool ok = which == 0 ? pair.direct(w) : pair.proxy(w);
      cpu[which] += nanos(CLOCK_PROCESS_CPUTIME_ID) - c0;
      wall[which] += nanos(CLOCK_MONOTONIC) - w0;
      if (!ok) {
        state.SkipWithError("the call failed");
        return;
      }
    }
    ++calls;
  }
  const double n = static_cast<double>(std::max<std::int64_t>(calls, 1));
  state.counters["direct_us"] = static_cast<double>(wall[0]) / n / 1e3;
  state.counters["proxy_us"] = static_cast<double>(wall[1]) / n / 1e3;
  state.counters["direct_cpu_us"] = static_cast<double>(cpu[0]) / n / 1e3;
  state.counters["proxy_cpu_us"] = static_cast<double>(cpu[1]) / n / 1e3;
  state.counters["overhead_pct"] =
      100.0 * static_cast<double>(wall[1] - wall[0]) / static_cast<double>(wall[0]);
  state.counters["cpu_overhead_pct"] =
      100.0 * static_cast<double>(cpu[1] - cpu[0]) / static_cast<double>(cpu[0]);
  state.counters["load1"] = loadAverage();
}

void BM_Plan(benchmark::State& state) { interleaved(state, kPlan); }
void BM_Anchor(benchmark::State& state) { interleaved(state, kAnchor); }
void BM_ItemFor(benchmark::State& state) { interleaved(state, kItemFor); }
void BM_Children(benchmark::State& state) { interleaved(state, kChildren); }

BENCHMARK(BM_Plan)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Anchor)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ItemFor)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Children)->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
