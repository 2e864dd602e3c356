// Asynchronous calls driven against the core's own futures.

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
using core::testing::ManualOperation;

// Runs the call on its own io_context thread and gives the std::future of its outcome.
template <class Awaitable>
auto spawn(asio::io_context& io, Awaitable call) {
  // The io_context must be running on another thread, or get() on this future blocks forever. An
  // exception that leaves the coroutine is rethrown by get().
  return asio::co_spawn(io, std::move(call), asio::use_future);
}

// Member order matters: io and the work guard exist before the thread that calls run(). Without
// the guard, run() could return at once because nothing has been spawned yet.
struct Runner {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Runner() {
    // Dropping the guard lets run() return once the remaining work is done. The join has to come
    // before the members are destroyed, since the thread uses io and destroying a joinable
    // std::thread terminates the process.
    work.reset();
    thread.join();
  }
};

// Wraps a core future that already exists as the call's start step, so a test decides how that
// future ends and the rest of the call stays the same.
auto workspaceCall(std::uint64_t future) {
  return ffiCallAsync<FfiBuffer>([future] { return future; }, ffi_vesk_ffi_future_poll_buffer,
                                 ffi_vesk_ffi_future_complete_buffer,
                                 ffi_vesk_ffi_future_free_buffer,
                                 FfiConverterTypeWorkspaceRecord::lift, liftFfiError);
}

TEST(FfiCallAsync, WaitsForTheCoreAndLiftsTheResult) {
  Runner runner;
  ManualOperation<FfiBuffer> op;
  auto future = core::FfiFuture<FfiBuffer>::start(op.poll_fn());
  auto result = spawn(runner.io, workspaceCall(future));

  // Finished from another thread once the call has polled once and is waiting.
  while (op.polls() == 0) std::this_thread::yield();
  // Joined within the same statement, so the helper thread is done with op before the result is
  // read.
  std::thread([&] { op.finish(core::lower(core::WorkspaceRecord{"w", "Docs", "r"})); }).join();

  auto out = result.get();
  ASSERT_TRUE(out) << describe(out.error());
  EXPECT_EQ(*out, (WorkspaceRecord{"w", "Docs", "r"}));
  EXPECT_EQ(op.polls(), 2) << "a poll answered with 1, then one answered with 0";
}

// Both operations here are finished before their call is spawned, so no loop has to wait for a
// first poll as in the test above.
TEST(FfiCallAsync, DeclaredErrorAndUnreadableResult) {
  Runner runner;
  {
    ManualOperation<FfiBuffer> op;
    op.finish(std::unexpected(
        core::CallFailure(core::FfiError{core::FfiError::Kind::NotFound, "no such workspace"})));
    auto out =
        spawn(runner.io, workspaceCall(core::FfiFuture<FfiBuffer>::start(op.poll_fn()))).get();
    // A declared error comes out as FfiError with its kind and message, while the two cases below
    // come out as InternalFailure.
    EXPECT_EQ(out.error(), CallError(FfiError{FfiError::Kind::NotFound, "no such workspace"}));
  }
  {
    // A record with a byte left over.
    auto bytes = core::write(core::WorkspaceRecord{"w", "Docs", "r"});
    // The record itself still reads correctly. The lift fails because it must use up the whole
    // buffer, and one byte remains.
    bytes.push_back(0);
    ManualOperation<FfiBuffer> op;
    op.finish(core::buffer_from(bytes));
    auto out =
        spawn(runner.io, workspaceCall(core::FfiFuture<FfiBuffer>::start(op.poll_fn()))).get();
    EXPECT_EQ(out.error(), CallError(InternalFailure{FfiInternalError::incompleteData, {}}));
  }
  {
    // An argument the core could not lift: code 2 with its message.
    auto future = core::FfiFuture<FfiBuffer>::failed(
        core::arg_failure("is_dir", "unexpected byte for Boolean"));
    auto out = spawn(runner.io, workspaceCall(future)).get();
    // The argument name and the reason given to arg_failure are joined into one message, with a
    // line break between them.
    EXPECT_EQ(out.error(), CallError(InternalFailure{
                               FfiInternalError::corePanic,
                               "Failed to convert arg 'is_dir':\nunexpected byte for Boolean"}));
  }
}

TEST(FfiCallAsync, VoidResult) {
  Runner runner;
  ManualOperation<void> op;
  // The capture is initialised when the lambda is built, so the core future is started here and
  // not when the coroutine first runs.
  auto call =
      ffiCallAsync<void>([future = core::FfiFuture<void>::start(op.poll_fn())] { return future; },
                         ffi_vesk_ffi_future_poll_void, ffi_vesk_ffi_future_complete_void,
                         ffi_vesk_ffi_future_free_void, NoLift{}, liftFfiError);
  auto result = spawn(runner.io, std::move(call));
  while (op.polls() == 0) std::this_thread::yield();
  // There is no value to hand over, so std::monostate marks success.
  op.finish(std::monostate{});
  EXPECT_TRUE(result.get());
}

TEST(FutureContinuationCallback, StaleHandlePrintsAndChangesNothing) {
  // Capturing has to start before the callback runs, because the printed message is what the test
  // checks.
  testing::internal::CaptureStdout();
  futureContinuationCallback(1'000'001, 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("invalid handle 1000001"),
            std::string::npos);
}

}  // namespace
