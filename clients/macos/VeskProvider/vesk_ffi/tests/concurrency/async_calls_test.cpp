// Many asynchronous calls at once, finished from several threads while they poll.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>

#include "support/manual_operation.hpp"
#include "vesk/ffi/codec.hpp"
#include "vesk/provider/ffi_call.hpp"

namespace {

using namespace vesk::provider;
namespace core = vesk::ffi;

TEST(FfiCallAsyncConcurrency, ManyCallsFinishedFromOtherThreads) {
  constexpr int kCalls = 200;
  asio::io_context io;
  // The guard keeps run() from returning while no call has been spawned yet.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  // Sized once and never resized, so the finishing threads can index it without a lock.
  std::vector<core::testing::ManualOperation<std::uint64_t>> ops(kCalls);
  std::vector<std::future<CallOutcome<std::uint64_t>>> results;
  for (int i = 0; i < kCalls; ++i) {
    auto future = core::FfiFuture<std::uint64_t>::start(ops[i].poll_fn());
    // Each call's coroutine runs on the single runner thread, while the finishes come from four
    // others.
    results.push_back(asio::co_spawn(
        io,
        ffiCallAsync<std::uint64_t>([future] { return future; }, ffi_vesk_ffi_future_poll_u64,
                                    ffi_vesk_ffi_future_complete_u64, ffi_vesk_ffi_future_free_u64,
                                    FfiConverterUInt64::lift, liftFfiError),
        asio::use_future));
  }
  // Four threads finish the operations, racing the calls' polls.
  std::vector<std::thread> finishers;
  for (int t = 0; t < 4; ++t) {
    finishers.emplace_back([&, t] {
      // Thread t takes every fourth index, so each operation is finished exactly once: thread 1
      // does 1, 5, 9 and so on up to 197.
      for (int i = t; i < kCalls; i += 4) ops[i].finish(static_cast<std::uint64_t>(i));
    });
  }
  for (auto& f : finishers) f.join();
  for (int i = 0; i < kCalls; ++i) {
    auto out = results[i].get();
    ASSERT_TRUE(out);
    // The value equals the index, so a result delivered to the wrong call shows.
    EXPECT_EQ(*out, static_cast<std::uint64_t>(i));
  }
  // Without this run() would not return and the join would hang.
  work.reset();
  runner.join();
}

}  // namespace
