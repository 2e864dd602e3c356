#pragma once

// The frame of every asynchronous operation of the facade: its main work runs as one task of
// its own on the process-wide runtime, and the operation awaits it. The task is not tied to
// its caller: when the caller stops waiting (its wait is cancelled or its future dropped), the
// task still runs to its end, so a change it records stays recorded; its result is then
// discarded. The task must own everything it uses.

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "vesk/core/runtime.hpp"
#include "vesk/ffi/client.hpp"

namespace vesk::ffi {

// The runtime's description of a task that ended by throwing.
inline std::string task_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return fmt::format("task failed: {}", e.what());
  } catch (...) {
    return "task failed";
  }
}

// A core result as the facade's: the value as it is, a failure as its FfiError.
template <class T>
FfiResult<T> converted(core::Result<T> r) {
  if (!r) return std::unexpected(FfiError::from(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// What a caller that stopped waiting gets; the task's own result is dropped when it comes.
inline constexpr std::string_view kCallerGaveUp = "the caller stopped waiting";

// Runs `task` on the runtime and awaits its result. A runtime that could not be built fails
// with its stored text and starts nothing; a task that threw fails with FfiError::Other.
//
// The task is spawned on a strand of its own with nothing to cancel it, and hands its result
// over through a wake signal on the caller's executor. Cancelling the caller ends only that
// wait (FfiError::Other kCallerGaveUp) and never reaches the task. (Awaiting the spawned task
// itself would tie the two together: with its cancellation cut off, a cancelled caller would
// still wait for the task's end, however long that is.)
template <class T>
core::runtime::Task<FfiResult<T>> on_rt(core::runtime::Task<FfiResult<T>> task) {
  auto rt = runtime();
  if (!rt) co_return std::unexpected(rt.error());
  struct Handoff {
    explicit Handoff(core::runtime::Executor caller) : done(std::move(caller)) {}
    std::mutex mu;
    std::optional<FfiResult<T>> result;  // under mu
    core::runtime::WakeSignal done;
  };
  auto caller = co_await asio::this_coro::executor;
  auto handoff = std::make_shared<Handoff>(std::move(caller));
  asio::co_spawn((*rt)->executor(), std::move(task),
                 [handoff](std::exception_ptr error, FfiResult<T> result) {
                   {
                     std::lock_guard lock(handoff->mu);
                     if (error) {
                       handoff->result.emplace(std::unexpected(other(task_failure(error))));
                     } else {
                       handoff->result.emplace(std::move(result));
                     }
                   }
                   handoff->done.notify();
                 });
  bool woken = false;
  try {
    woken = co_await handoff->done.wait();
  } catch (const std::system_error&) {
    // The caller was cancelled before it began to wait.
  }
  if (!woken) co_return std::unexpected(other(std::string(kCallerGaveUp)));
  std::lock_guard lock(handoff->mu);
  co_return std::move(*handoff->result);
}

}  // namespace vesk::ffi
