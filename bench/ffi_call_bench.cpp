// The cost of crossing the C interface, beside the same work called directly in C++, from 1
// and from 8 threads at once:
//   - a synchronous call through the extension's proxy (clone of the handle, the call, the
//     status check): is_paused, and anchor (one read of the state database);
//   - a ready asynchronous call's poll, complete and free through the C functions;
//   - a whole asynchronous call through the proxy (pause of a paused client: one task on the
//     core's runtime, resumed on the extension's executor).
// Run with --benchmark_enable_random_interleaving=true and repetitions so that the proxied
// and the direct cases alternate.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "vesk/ffi/call.hpp"
#include "vesk/ffi/client.hpp"
#include "vesk/ffi/future.hpp"
#include "vesk/provider/ffi_client.hpp"
#include "vesk/testing/fake_service.hpp"

namespace {

namespace core = vesk::ffi;
namespace native = vesk::provider;

// One core client against the fake service, and the extension's proxy of it.
struct Setup {
  Setup() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto started = vesk::testing::FakeService::start();
    if (!started) std::abort();
    fake = std::move(*started);
    fake->add_session("session-secret");
    auto opened =
        core::VeskClient::open(core::ClientConfig{(dir / "acct").string(), fake->base_url() + "//",
                                                  fake->base_url(), "VeskBench/1", 1 << 20, ""},
                               "session-secret");
    if (!opened) std::abort();
    client = *opened;
    proxy = std::make_shared<native::VeskClient>(
        native::VeskClient::UnsafeFromHandle{},
        core::new_handle<std::shared_ptr<core::VeskClient>>(client));
    native::ensureVeskFfiInitialized();
  }
  ~Setup() {
    proxy.reset();
    client.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<vesk::testing::FakeService> fake;
  std::shared_ptr<core::VeskClient> client;
  std::shared_ptr<native::VeskClient> proxy;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_IsPausedProxy(benchmark::State& state) {
  auto& proxy = *setup().proxy;
  for (auto _ : state) benchmark::DoNotOptimize(proxy.isPaused());
}
void BM_IsPausedDirect(benchmark::State& state) {
  auto& client = *setup().client;
  for (auto _ : state) benchmark::DoNotOptimize(client.is_paused());
}

void BM_AnchorProxy(benchmark::State& state) {
  auto& proxy = *setup().proxy;
  for (auto _ : state) {
    auto anchor = proxy.anchor();
    if (!anchor) state.SkipWithError("anchor failed");
    benchmark::DoNotOptimize(anchor);
  }
}
void BM_AnchorDirect(benchmark::State& state) {
  auto& client = *setup().client;
  for (auto _ : state) {
    auto anchor = client.anchor();
    if (!anchor) state.SkipWithError("anchor failed");
    benchmark::DoNotOptimize(anchor);
  }
}

// A future whose operation is finished at its first poll.
void ready(std::uint64_t data, std::int8_t result) {
  *reinterpret_cast<std::int8_t*>(data) = result;
}
void BM_ReadyFuturePollCompleteFree(benchmark::State& state) {
  for (auto _ : state) {
    const std::uint64_t future = core::FfiFuture<std::int8_t>::start(
        [](const core::Waker&) -> std::optional<core::Outcome<std::int8_t>> {
          return core::Outcome<std::int8_t>(std::int8_t{1});
        });
    std::int8_t polled = -1;
    ffi_vesk_ffi_future_poll_i8(future, ready, reinterpret_cast<std::uint64_t>(&polled));
    FfiCallStatus status{0, FfiBuffer{0, 0, nullptr}};
    const std::int8_t value = ffi_vesk_ffi_future_complete_i8(future, &status);
    ffi_vesk_ffi_future_free_i8(future);
    if (polled != 0 || value != 1 || status.code != 0) state.SkipWithError("not ready");
  }
}

// Pause of a paused client: the whole path of an asynchronous call.
void BM_PauseProxy(benchmark::State& state) {
  auto& proxy = *setup().proxy;
  for (auto _ : state) {
    asio::co_spawn(native::sharedConcurrentExecutor(), proxy.pause(), asio::use_future).get();
  }
}
void BM_PauseDirect(benchmark::State& state) {
  auto& client = *setup().client;
  for (auto _ : state) {
    vesk::core::runtime::Runtime::global().block_on(client.pause());
  }
}

void threads(benchmark::internal::Benchmark* b) { b->Threads(1)->Threads(8)->UseRealTime(); }

BENCHMARK(BM_IsPausedProxy)->Apply(threads);
BENCHMARK(BM_IsPausedDirect)->Apply(threads);
BENCHMARK(BM_AnchorProxy)->Apply(threads);
BENCHMARK(BM_AnchorDirect)->Apply(threads);
BENCHMARK(BM_ReadyFuturePollCompleteFree)->Apply(threads);
BENCHMARK(BM_PauseProxy)->Apply(threads);
BENCHMARK(BM_PauseDirect)->Apply(threads);

}  // namespace

BENCHMARK_MAIN();
