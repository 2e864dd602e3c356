// The client object's synchronous queries on a state database of 100,000 entries with 1,000
// journal rows, each beside the same store queries run directly on one read of the database
// (the engine's own SQL and row decoding, without the facade's conversion into records), the
// two interleaved call by call: status(), changes() of the last 1,000 changes, and changes()
// of the whole workspace. Then the latency from a sync event sent on the loop's channel to
// the listener call made by the forwarding task. Times are µs per call, p50 and p99; the load
// average is printed before and after.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/inner.hpp"
#include "forward.hpp"
#include "support/fixture.hpp"
#include "vesk/core/journal.hpp"
#include "vesk/core/meta.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/ffi/client.hpp"

namespace {

using namespace vesk::bench;
namespace fs = std::filesystem;
namespace core = vesk::core;
namespace ffi = vesk::ffi;
using core::Result;
using core::state::Id;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kEntries = 100'000;
constexpr int kJournal = 1'000;  // 800 pending, 150 failed, 50 branched
constexpr int kEvents = 5'000;

// Fixed ids: populate() stores rows under kWs, and changes_of() and the event benchmark name the
// same workspace later, so the value has to stay the same throughout the run.
const Id kWs = numbered(0xAAAA);
const Id kRoot = numbered(0xF000);

// One global shared by all the benchmarks. main() sets dir and client, then populate() fills the
// database and sets anchor, so nothing below may run before both have finished.
struct Setup {
  fs::path dir;
  std::shared_ptr<ffi::VeskClient> client;
  std::int64_t anchor = 0;
} setup;

// Dereferences setup.client unchecked, so it is valid only between the open in main() and the
// reset at its end.
core::engine::Inner& inner() { return *setup.client->engine().inner(); }

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "setup failed: %s\n", what);
    std::abort();
  }
}

// Writes the workspace, its files and the journal rows in one transaction. An error at any step is
// returned out of the lambda and ends the process through must(), so no benchmark runs on a partly
// filled database.
void populate() {
  auto r = inner().db.tx([](core::state::Connection& c) -> Result<void> {
    if (auto w = core::meta::insert_workspace(c, {kWs, "Bench", kRoot, 0}); !w) return w;
    if (auto rows = insert_numbered_files(c, kWs, 0x1000000, kEntries); !rows) return rows;
    for (int i = 0; i < kJournal; ++i) {
      core::journal::NewOp op;
      op.workspace_id = kWs;
      // The step of 97 spreads the operations over the files and gives each its own entry. The
      // last offset is 999 * 97 = 96,903, still below kEntries; a larger step or more rows could
      // pass the end of the inserted range.
      op.entry_id = numbered(0x1000000 + static_cast<std::uint64_t>(i) * 97);
      op.base_version = 1;
      auto made = core::journal::insert(c, core::journal::JournalOp::Write, op);
      if (!made) return std::unexpected(std::move(made.error()));
      // The test for 20 comes first, so a number divisible by both, such as 140, becomes branched.
      // Over 0 to 999 that gives 50 branched and 135 failed rows; for the rest the pointer is null
      // and the row keeps the state that insert gave it.
      const char* state = i % 20 == 0 ? "branched" : i % 7 == 0 ? "failed" : nullptr;
      if (state) {
        // Arguments are bound by number, not by their place in the text: the id is ?1 and the
        // state ?2, although ?2 appears first in the statement.
        auto set =
            c.run("update journal set state = ?2 where id = ?1", made->id, std::string(state));
        if (!set) return std::unexpected(std::move(set.error()));
      }
    }
    return {};
  });
  must(r.has_value(), "rows");
  // Read after the transaction has returned, so that the anchor takes in the rows just written.
  // changes_of() counts back from it.
  auto anchor = setup.client->engine().local_anchor();
  must(anchor.has_value(), "anchor");
  setup.anchor = *anchor;
}

double micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// Runs `facade` and `direct` alternately `rounds` times and reports both and their ratio.
template <class Facade, class Direct>
void compare(benchmark::State& state, const char* what, int rounds, Facade facade, Direct direct) {
  // Samples are appended only after t2 has been taken, so growth of these vectors falls outside
  // both timed spans.
  std::vector<double> ours, theirs;
  const std::string before = load_averages();
  // The benchmarks are registered with Iterations(1), so this loop body runs once and the inner
  // loop alone sets the number of samples.
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      facade();
      // t1 both ends the facade's span and starts the direct one, so nothing else may be placed
      // between the two calls without being charged to one of them.
      auto t1 = Clock::now();
      direct();
      auto t2 = Clock::now();
      ours.push_back(micros(t0, t1));
      theirs.push_back(micros(t1, t2));
    }
  }
  const double p50 = percentile(ours, 0.5), p99 = percentile(ours, 0.99);
  const double d50 = percentile(theirs, 0.5), d99 = percentile(theirs, 0.99);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["direct_p50_us"] = d50;
  state.counters["direct_p99_us"] = d99;
  state.counters["ratio_p50"] = p50 / d50;
  std::printf(
      "%s, %d interleaved rounds: facade p50 %.1f us p99 %.1f us; direct p50 %.1f us "
      "p99 %.1f us; ratio p50 %.2f p99 %.2f; load %s -> %s\n",
      what, rounds, p50, p99, d50, d99, p50 / d50, p99 / d99, before.c_str(),
      load_averages().c_str());
}

void BM_Status(benchmark::State& state) {
  compare(
      state, "status()", 300,
      [] {
        auto s = setup.client->status();
        if (!s) std::abort();
        benchmark::DoNotOptimize(s);
      },
      [] {
        // All the queries run inside a single read callback, so the direct side pays for entering
        // the database once per round.
        auto r = inner().db.read([](core::state::Connection& c) -> Result<std::size_t> {
          auto usage = inner().cache.usage(c);
          if (!usage) return std::unexpected(std::move(usage.error()));
          auto active = core::journal::active(c);
          if (!active) return std::unexpected(std::move(active.error()));
          auto failed = core::journal::with_state(c, core::journal::JournalState::Failed);
          if (!failed) return std::unexpected(std::move(failed.error()));
          auto branched = core::journal::unacknowledged_branched(c);
          if (!branched) return std::unexpected(std::move(branched.error()));
          // Each branched operation costs two more lookups: its entry id is resolved first, and
          // the row is then fetched under the resolved id. The rows are checked only for errors,
          // since just the time matters.
          for (const auto& op : *branched) {
            auto id = core::meta::resolve(c, op.entry_id);
            if (!id) return std::unexpected(std::move(id.error()));
            auto row = core::meta::get(c, *id);
            if (!row) return std::unexpected(std::move(row.error()));
          }
          // The sum depends on all three lists and goes to DoNotOptimize, which keeps the result
          // from being discarded as unused.
          return active->size() + failed->size() + branched->size();
        });
        if (!r) std::abort();
        benchmark::DoNotOptimize(r);
      });
}

template <int Since>
void changes_of(benchmark::State& state, const char* what, int rounds) {
  // A negative Since counts back from the anchor, and zero or more is taken as it stands. With an
  // anchor of 100,000, for example, -1000 gives 99,000, while 0 starts from the beginning.
  const std::int64_t since = Since < 0 ? setup.anchor + Since : Since;
  const std::string ws = kWs.to_string();
  compare(
      state, what, rounds,
      [&] {
        auto c = setup.client->changes(ws, since);
        if (!c) std::abort();
        benchmark::DoNotOptimize(c);
      },
      [&] {
        auto r = inner().db.read([&](core::state::Connection& c) -> Result<std::size_t> {
          // Only the cost of this query counts here: the rows are selected by since alone.
          auto anchor = core::meta::feed_anchor(c);
          if (!anchor) return std::unexpected(std::move(anchor.error()));
          auto changed = core::meta::changed_since(c, kWs, since);
          if (!changed) return std::unexpected(std::move(changed.error()));
          return changed->changed.size();
        });
        if (!r) std::abort();
        benchmark::DoNotOptimize(r);
      });
}

void BM_ChangesLast1000(benchmark::State& state) {
  changes_of<-1000>(state, "changes() of the last 1,000 changes", 300);
}
void BM_ChangesAll(benchmark::State& state) {
  // Ten rounds are enough for a query this large, but p99 then rests on the slowest sample or so
  // and says little about the tail.
  changes_of<0>(state, "changes() of all 100,000 entries", 10);
}

// Records when each notice reached the listener.
class Stamp : public ffi::SyncListener {
 public:
  // Called from the forwarding task while the benchmark thread waits. The time is stored before
  // count is raised with release order, so a thread that sees the new count also sees the time
  // belonging to it.
  void notice(ffi::SyncNotice) override {
    at.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    count.fetch_add(1, std::memory_order_release);
  }
  std::optional<std::uint64_t> foreign_handle() override { return std::nullopt; }
  std::atomic<Clock::rep> at{0};
  std::atomic<int> count{0};
};

// Conversion step handed to forward(). It passes the notice through unchanged, so the measured
// latency contains no real conversion work.
std::optional<ffi::SyncNotice> same(const ffi::SyncNotice& e, const core::engine::Engine&,
                                    const std::string&) {
  return e;
}

void BM_EventToListener(benchmark::State& state) {
  auto listener = std::make_shared<Stamp>();
  auto sender = std::make_unique<core::runtime::Broadcast<ffi::SyncNotice>>(256);
  // The subscription is made before the task is spawned and before the first send, so the receiver
  // exists by the time events arrive.
  auto task = ffi::detail::forward<ffi::SyncNotice>(sender->subscribe(), setup.client->engine(),
                                                    setup.client->web_url(), listener, same);
  auto done = core::runtime::Runtime::global().spawn(std::move(task));
  std::vector<double> latency;
  latency.reserve(kEvents);
  const std::string before = load_averages();
  for (auto _ : state) {
    for (int i = 0; i < kEvents; ++i) {
      const auto sent = Clock::now();
      sender->send(ffi::SyncNotice{ffi::SyncNotice::Changed{kWs.to_string()}});
      // Waits until notice number i + 1 has arrived, so only one event is in flight and the
      // channel's 256 places never fill. It spins instead of sleeping, which starts the next send
      // promptly. count is never reset, so i matches it only during a single pass of the outer
      // loop.
      while (listener->count.load(std::memory_order_acquire) <= i) {
      }
      // Rebuilds the time point from the listener's stored tick count. The latency therefore ends
      // at the listener call itself, not when this thread notices it; both sides read the same
      // steady clock.
      const auto got =
          Clock::time_point(Clock::duration(listener->at.load(std::memory_order_acquire)));
      latency.push_back(micros(sent, got));
    }
  }
  // Destroying the sender closes the channel, which lets the forwarding task finish. It must come
  // before done.get(), which would otherwise wait for a task still expecting events.
  sender.reset();
  done.get();
  state.counters["p50_us"] = percentile(latency, 0.5);
  state.counters["p99_us"] = percentile(latency, 0.99);
  std::printf("sync event to listener call, %d events: p50 %.1f us p99 %.1f us; load %s -> %s\n",
              kEvents, percentile(latency, 0.5), percentile(latency, 0.99), before.c_str(),
              load_averages().c_str());
}

BENCHMARK(BM_Status)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangesLast1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangesAll)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// The single iteration is required here: on a second one i would restart at 0 while the listener's
// count stood at 5,000, and the wait would end before the notice arrived.
BENCHMARK(BM_EventToListener)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A writable array, because mkdtemp replaces the trailing X characters in place with the name it
  // created.
  char tmpl[] = "/tmp/vesk-ffi-queries-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  setup.dir = tmpl;
  // Nothing here asks the service: the URLs lead nowhere.
  auto opened = ffi::VeskClient::open(
      ffi::ClientConfig{(setup.dir / "acct").string(), "http://127.0.0.1:9", "http://127.0.0.1:9",
                        "VeskBench/1", std::uint64_t{1} << 30, ""},
      "bench-session");
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
    return 1;
  }
  setup.client = std::move(*opened);
  // Runs before any benchmark and outside their timings; it needs the open client, and the
  // last-1,000 query needs the anchor it records.
  populate();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The global would otherwise hold the client until static destruction, after its directory had
  // been deleted. Releasing it first drops this reference while the database files still exist.
  setup.client.reset();
  fs::remove_all(setup.dir);
  return 0;
}
