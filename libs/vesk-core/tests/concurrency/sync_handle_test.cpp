// The sync loop's handle used from several threads at once: receivers subscribed and draining
// while sync-now starts turns and another thread stops the loop. Every stop must return, and
// every receiver must then see the channel closed (the loop task has ended and dropped its
// sending end). The engine has no workspace and an empty journal, so a turn sends nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "concurrency/run.hpp"
#include "engine/engine_support.hpp"
#include "support.hpp"
#include "vesk/core/sync.hpp"

namespace vesk::core::testing {
namespace {

using namespace std::chrono_literals;

// Reads until the channel closes; true when it did (false when the wait was given up).
runtime::Task<bool> drain(sync::Events::Receiver rx) {
  for (;;) {
    auto got = co_await rx.recv();
    if (!got) co_return false;
    if (std::holds_alternative<runtime::Closed>(*got)) co_return true;
  }
}

// The handle, shared by the threads of one round until one of them takes it to stop it.
struct Shared {
  std::mutex mu;
  std::optional<sync::SyncHandle> handle;

  // Subscribes while the handle is still there.
  std::optional<sync::Events::Receiver> subscribe() {
    std::lock_guard lock(mu);
    if (!handle) return std::nullopt;
    return handle->subscribe();
  }
  void sync_now() {
    std::lock_guard lock(mu);
    if (handle) handle->sync_now();
  }
  std::optional<sync::SyncHandle> take() {
    std::lock_guard lock(mu);
    auto h = std::move(handle);
    handle.reset();
    return h;
  }
};

TEST(SyncHandleRaces, SubscribersSyncNowAndStopFromSeveralThreads) {
  TempDir dir;
  auto engine = open_engine(EngineConfig(dir.path() / "acct", kOfflineApi));
  ASSERT_TRUE(engine) << engine.error().message();

  constexpr int kRounds = 40;
  constexpr int kThreads = 3;
  std::mt19937 rng(20261216);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Shared shared;
    shared.handle.emplace(engine->start_sync(sync::SyncConfig{}));
    // The stopper waits this many steps of the others (0: at once, maybe before the first
    // turn has begun).
    const int stop_after = static_cast<int>(rng() % 12);

    std::mutex mu;
    std::vector<std::future<bool>> drained;
    std::barrier go(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        go.arrive_and_wait();
        for (int i = 0; i < 8; ++i) {
          if (auto rx = shared.subscribe()) {
            auto done = runtime::Runtime::global().spawn(drain(std::move(*rx)));
            std::lock_guard lock(mu);
            drained.push_back(std::move(done));
          }
          shared.sync_now();
          std::this_thread::yield();
        }
      });
    }
    std::thread stopper([&] {
      go.arrive_and_wait();
      for (int i = 0; i < stop_after; ++i) std::this_thread::yield();
      auto h = shared.take();
      ASSERT_TRUE(h);
      run(std::move(*h).stop());
    });
    // Stop must return, however the others ran.
    stopper.join();
    for (auto& t : threads) t.join();
    for (auto& d : drained) {
      ASSERT_EQ(d.wait_for(kPatience), std::future_status::ready) << "a receiver was never closed";
      EXPECT_TRUE(d.get());
    }
  }
}

TEST(SyncHandleRaces, SeveralLoopsStoppedTogether) {
  TempDir dir;
  auto engine = open_engine(EngineConfig(dir.path() / "acct", kOfflineApi));
  ASSERT_TRUE(engine) << engine.error().message();

  // Loops on the same engine, each with a receiver, all stopped from their own threads at the
  // same moment while a sync-now of each is under way.
  constexpr int kLoops = 4;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::vector<sync::SyncHandle> handles;
    std::vector<std::future<bool>> drained;
    for (int i = 0; i < kLoops; ++i) {
      handles.push_back(engine->start_sync(sync::SyncConfig{}));
      drained.push_back(runtime::Runtime::global().spawn(drain(handles.back().subscribe())));
    }
    std::barrier go(kLoops);
    std::vector<std::thread> threads;
    for (auto& h : handles) {
      threads.emplace_back([&go, h = std::move(h)]() mutable {
        h.sync_now();
        go.arrive_and_wait();
        run(std::move(h).stop());
      });
    }
    for (auto& t : threads) t.join();
    for (auto& d : drained) {
      ASSERT_EQ(d.wait_for(kPatience), std::future_status::ready) << "a receiver was never closed";
      EXPECT_TRUE(d.get());
    }
  }
}

}  // namespace
}  // namespace vesk::core::testing
