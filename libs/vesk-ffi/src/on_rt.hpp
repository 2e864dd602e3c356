#pragma once

// The frame of every asynchronous operation of the facade: its main work runs as one task of
// its own on the process-wide runtime, and the operation awaits it. The task is not tied to
// its caller: when the caller stops waiting (its wait is cancelled or its future dropped), the
// task still runs to its end, so a change it records stays recorded; its result is then
// discarded. The task must own everything it uses.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <string>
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

// Runs `task` on the runtime and awaits its result. A runtime that could not be built fails
// with its stored text and starts nothing; a task that threw fails with FfiError::Other.
template <class T>
core::runtime::Task<FfiResult<T>> on_rt(core::runtime::Task<FfiResult<T>> task) {
  auto rt = runtime();
  if (!rt) co_return std::unexpected(rt.error());
  // An empty cancellation slot: cancelling the caller's wait does not reach the task.
  auto [error, result] = co_await asio::co_spawn(
      (*rt)->executor(), std::move(task),
      asio::bind_cancellation_slot(asio::cancellation_slot(),
                                   asio::experimental::as_tuple(asio::use_awaitable)));
  if (error) co_return std::unexpected(other(task_failure(error)));
  co_return std::move(result);
}

}  // namespace vesk::ffi
