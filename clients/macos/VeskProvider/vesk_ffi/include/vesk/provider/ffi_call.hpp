#pragma once

// The extension's side of calling the core: the call status of every fallible call
// (makeFfiCall), the check at first use that the core was built from the same interface
// description (ensureVeskFfiInitialized), the handle maps through which the core names
// native objects, and the driver of asynchronous calls (ffiCallAsync).
//
// Errors are values: a call gives the C result or a CallError, which is the core's FfiError
// as it came, or one of the bridge's own FfiInternalError cases (with the core's message for
// corePanic). Calls that declare no error stop the process on any failure instead.
//
//   auto plan = makeFfiCall([&](FfiCallStatus* s) { return vesk_ffi_fn_method_veskclient_plan(h,
//   s); },
//                           liftFfiError);
//   auto item = co_await ffiCallAsync(
//       [=] { return vesk_ffi_fn_method_veskclient_item_for(h, id); },
//       ffi_vesk_ffi_future_poll_buffer, ffi_vesk_ffi_future_complete_buffer,
//       ffi_vesk_ffi_future_free_buffer, FfiConverterTypeItem::lift, liftFfiError);
//
// An asynchronous call runs on the extension's shared concurrent executor: it polls the core's
// future with futureContinuationCallback and a handle of continuationHandleMap, is suspended
// until the core calls back (from any thread, possibly before the poll returns), and is then
// resumed through its own executor, never inline on the core's thread.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "vesk/provider/ffi_bridge.hpp"
#include "vesk/provider/ffi_records.hpp"
#include "vesk_ffi.h"

namespace vesk::provider {

// One of the bridge's own errors; `message` is the core's text for corePanic.
struct InternalFailure {
  FfiInternalError kind;
  std::string message;

  friend bool operator==(const InternalFailure&, const InternalFailure&) = default;
};
using CallError = std::variant<FfiError, InternalFailure>;
template <class T>
using CallOutcome = std::expected<T, CallError>;

// The description of an error: FfiError's rendering, an internal error's description (the
// core's message for corePanic).
std::string describe(const CallError& error);

// Turns a status's error buffer (code 1) into the declared error. Takes over the buffer.
using ErrorHandler = CallError (*)(FfiBuffer);
// The whole-buffer lift of FfiError: the error, or the internal error of a failed lift.
CallError liftFfiError(FfiBuffer buffer);

// The message of a failure inside the core whose error buffer was empty.
inline constexpr std::string_view kDefaultPanicMessage = "The core failed without giving a reason";

// ---------------------------------------------------------------------------------------
// Interface check

enum class InitializationResult : std::uint8_t {
  ok = 0,
  contractMismatch = 1,
  checksumMismatch = 2
};
// Computed once per process, at first use, and never changed: the contract version, then
// each checksum in turn until the first that differs; when all match, the listener table is
// registered with the core.
InitializationResult initializationResult();
// Returns when the check passed; stops the process otherwise.
void ensureVeskFfiInitialized();

// ---------------------------------------------------------------------------------------
// Calls with a status

// The error a finished call's status stands for, if any; code 3 stops the process. Frees
// the error buffer except for a code outside 0 to 3, where it is left alone.
std::optional<CallError> checkCallStatus(FfiCallStatus& status, ErrorHandler errorHandler);

template <class F>
auto makeFfiCall(F&& call, ErrorHandler errorHandler = nullptr)
    -> CallOutcome<std::invoke_result_t<F, FfiCallStatus*>> {
  using R = std::invoke_result_t<F, FfiCallStatus*>;
  ensureVeskFfiInitialized();
  FfiCallStatus status{0, FfiBuffer{0, 0, nullptr}};
  if constexpr (std::is_void_v<R>) {
    call(&status);
    if (auto error = checkCallStatus(status, errorHandler))
      return std::unexpected(std::move(*error));
    return {};
  } else {
    R result = call(&status);
    if (auto error = checkCallStatus(status, errorHandler))
      return std::unexpected(std::move(*error));
    return result;
  }
}

// For calls that declare no error: the value, or a stop of the process with the error's text.
template <class T>
T orFatal(CallOutcome<T> outcome) {
  if (!outcome) fatalError(describe(outcome.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

// ---------------------------------------------------------------------------------------
// Handle maps

// Native objects handed to the core, by odd handle: 1, 3, 5, ... never reused. The lock is
// held only for the map access, never while an object is used.
template <class V>
class HandleMap {
 public:
  std::uint64_t insert(V object) {
    std::lock_guard lock(lock_);
    std::uint64_t handle = currentHandle_;
    currentHandle_ += 2;
    map_.emplace(handle, std::move(object));
    return handle;
  }
  FfiResult<V> get(std::uint64_t handle) {
    std::lock_guard lock(lock_);
    auto it = map_.find(handle);
    if (it == map_.end()) return std::unexpected(FfiInternalError::unexpectedStaleHandle);
    return it->second;
  }
  // The object of `handle` once more, under a new handle.
  FfiResult<std::uint64_t> clone(std::uint64_t handle) {
    std::lock_guard lock(lock_);
    auto it = map_.find(handle);
    if (it == map_.end()) return std::unexpected(FfiInternalError::unexpectedStaleHandle);
    std::uint64_t fresh = currentHandle_;
    currentHandle_ += 2;
    V copy = it->second;
    map_.emplace(fresh, std::move(copy));
    return fresh;
  }
  FfiResult<V> remove(std::uint64_t handle) {
    std::lock_guard lock(lock_);
    auto it = map_.find(handle);
    if (it == map_.end()) return std::unexpected(FfiInternalError::unexpectedStaleHandle);
    V object = std::move(it->second);
    map_.erase(it);
    return object;
  }

 private:
  std::mutex lock_;
  std::unordered_map<std::uint64_t, V> map_;
  std::uint64_t currentHandle_ = 1;
};

// ---------------------------------------------------------------------------------------
// Asynchronous calls

// The extension's shared concurrent executor: a process-wide pool, built at first use.
asio::thread_pool::executor_type sharedConcurrentExecutor();

// A suspended task waiting for one poll result.
class Continuation {
 public:
  virtual ~Continuation() = default;
  // Schedules the task's resumption on its own executor; never runs it inline.
  virtual void resume(std::int8_t pollResult) = 0;
};
HandleMap<std::unique_ptr<Continuation>>& continuationHandleMap();

// Called by the core with a continuationHandleMap handle: removes that continuation and
// resumes it. An unknown handle prints one line and does nothing else.
extern "C" void futureContinuationCallback(std::uint64_t handle, std::int8_t pollResult);

using PollFunc = void (*)(std::uint64_t, FfiFutureContinuation, std::uint64_t);
using FreeFunc = void (*)(std::uint64_t);
template <class C>
using CompleteFunc = C (*)(std::uint64_t, FfiCallStatus*);

namespace detail {

template <class Handler, class Executor>
class ContinuationOf final : public Continuation {
 public:
  ContinuationOf(Handler handler, Executor executor)
      : handler_(std::move(handler)), executor_(std::move(executor)) {}
  void resume(std::int8_t pollResult) override {
    asio::post(executor_, [h = std::move(handler_), pollResult]() mutable { h(pollResult); });
  }

 private:
  Handler handler_;
  Executor executor_;
};

// One poll of the core's future: suspends until the core calls back with a poll result.
inline asio::awaitable<std::int8_t> pollOnce(PollFunc pollFunc, std::uint64_t future) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::int8_t)>(
      [pollFunc, future](auto handler) {
        auto executor = asio::get_associated_executor(handler, sharedConcurrentExecutor());
        using Cont = ContinuationOf<decltype(handler), decltype(executor)>;
        std::uint64_t h =
            continuationHandleMap().insert(std::make_unique<Cont>(std::move(handler), executor));
        pollFunc(future, futureContinuationCallback, h);
      },
      asio::use_awaitable);
}

// The whole call, on the shared executor: start, poll until ready, complete, lift, free.
template <class C, class T, class StartFunc, class LiftFunc>
asio::awaitable<CallOutcome<T>> runCall(StartFunc futureFunc, PollFunc pollFunc,
                                        CompleteFunc<C> completeFunc, FreeFunc freeFunc,
                                        LiftFunc liftFunc, ErrorHandler errorHandler) {
  ensureVeskFfiInitialized();
  const std::uint64_t future = futureFunc();
  while (co_await pollOnce(pollFunc, future) != 0) {
  }
  auto completed = makeFfiCall([&](FfiCallStatus* status) { return completeFunc(future, status); },
                               errorHandler);
  CallOutcome<T> out = [&]() -> CallOutcome<T> {
    if (!completed) return std::unexpected(std::move(completed.error()));
    if constexpr (std::is_void_v<C>) {
      return {};
    } else {
      auto lifted = liftFunc(std::move(*completed));
      if (!lifted) return std::unexpected(InternalFailure{lifted.error(), {}});
      return std::move(*lifted);
    }
  }();
  freeFunc(future);
  co_return out;
}

}  // namespace detail

// No result to lift (the void kind).
struct NoLift {};

// The lifted result type of an operation whose C result is C.
template <class C, class LiftFunc>
struct AsyncResult {
  using type = typename std::invoke_result_t<LiftFunc, C>::value_type;
};
template <class LiftFunc>
struct AsyncResult<void, LiftFunc> {
  using type = void;
};

// Drives one asynchronous exported operation to its end and gives its lifted result or
// error. Cancelling the awaiting task does not stop the core's operation: the call still
// waits for it and gives its outcome.
template <class C, class StartFunc, class LiftFunc>
asio::awaitable<CallOutcome<typename AsyncResult<C, LiftFunc>::type>> ffiCallAsync(
    StartFunc futureFunc, PollFunc pollFunc, CompleteFunc<C> completeFunc, FreeFunc freeFunc,
    LiftFunc liftFunc, ErrorHandler errorHandler) {
  using T = typename AsyncResult<C, LiftFunc>::type;
  auto call = detail::runCall<C, T>(std::move(futureFunc), pollFunc, completeFunc, freeFunc,
                                    std::move(liftFunc), errorHandler);
  co_return co_await asio::co_spawn(sharedConcurrentExecutor(), std::move(call),
                                    asio::use_awaitable);
}

}  // namespace vesk::provider
