#pragma once

// The process-wide task runtime and the small synchronisation primitives the core's tasks
// share: a wake signal, a FIFO semaphore with owned permits (and a one-permit lock on it),
// and timers on an injectable clock.
//
// Tasks are asio::awaitable coroutines. Rules that keep them sound: no mutex is held across
// co_await; coroutine parameters are taken by value; coroutine lambdas capture nothing by
// reference. Waiting can be given up through Asio's per-operation cancellation (for example
// `co_await (sem->acquire() || clock->sleep_for(1s))`): every wait here then returns an
// empty result instead of throwing.

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace vesk::core::runtime {

template <class T>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// An io_context run by worker threads named "vesk-core", and a pool for blocking work
// (file input and output, hashing, chunking).
class Runtime {
 public:
  explicit Runtime(unsigned workers = 2, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The one runtime of the process, started on first use and never stopped.
  static Runtime& global();

  // A new strand of the workers for each call: the steps of a task started on it never run
  // at the same time, which Asio's cancellation (e.g. `a || b`) relies on. Tasks on
  // different strands run in parallel.
  Executor executor() { return asio::make_strand(io_); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Starts a task; the future yields its result.
  template <class T>
  std::future<T> spawn(Task<T> task) {
    // The worker that finishes the task hands the result over itself. (Asio's use_future
    // would pass it through the system executor, whose threads are torn down with the static
    // objects at exit while a worker may still be waking them.)
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(executor(), std::move(task), [promise](std::exception_ptr e) {
        if (e) {
          promise->set_exception(e);
        } else {
          promise->set_value();
        }
      });
    } else {
      asio::co_spawn(executor(), std::move(task), [promise](std::exception_ptr e, T value) {
        if (e) {
          promise->set_exception(e);
        } else {
          promise->set_value(std::move(value));
        }
      });
    }
    return future;
  }
  // Starts a task whose result nobody waits for.
  void detach(Task<void> task) { asio::co_spawn(executor(), std::move(task), asio::detached); }
  // Runs a task to completion from a thread outside the runtime.
  template <class T>
  T block_on(Task<T> task) {
    return spawn(std::move(task)).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

namespace detail {
// The body of run_blocking: a coroutine function that holds `fn` as its own parameter. (A
// coroutine lambda that captured it would be copied bytewise by g++ 12 on its way through
// co_spawn, destroying its captures twice.)
template <class F>
Task<std::invoke_result_t<F>> call(F fn) {
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    fn();
    co_return;
  } else {
    co_return fn();
  }
}
}  // namespace detail

// Runs fn on the global runtime's blocking pool; the caller resumes on its own executor
// with fn's result. `fn` may own what it works on (it is moved along and destroyed on the
// pool).
template <class F>
Task<std::invoke_result_t<F>> run_blocking(F fn) {
  auto pool = Runtime::global().blocking_pool().get_executor();
  return asio::co_spawn(pool, detail::call(std::move(fn)), asio::use_awaitable);
}

namespace detail {
// A one-shot wake-up that may be sent before anyone waits for it. (The int is there only
// because this Asio cannot build a channel whose signature is the error code alone.)
using Bell = asio::experimental::concurrent_channel<void(std::error_code, int)>;
inline void ring(Bell& bell) { bell.try_send(std::error_code{}, 0); }
}  // namespace detail

// Wakes one waiter, or keeps one wake for the next wait when nobody waits; further
// notifications before that wait fold into the one kept.
class WakeSignal {
 public:
  explicit WakeSignal(Executor ex = Runtime::global().executor()) : bell_(ex, 1) {}
  void notify() { detail::ring(bell_); }
  // True when woken; false when the wait was given up.
  Task<bool> wait();

 private:
  detail::Bell bell_;
};

// A counting semaphore that serves waiters strictly in arrival order. A permit is owned: it
// keeps the semaphore alive and gives its slot back when destroyed. A waiter that gives up
// leaves the queue without taking a slot.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
  struct Private {};

 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        sem_ = std::move(other.sem_);
      }
      return *this;
    }
    ~Permit() { release(); }
    explicit operator bool() const { return sem_ != nullptr; }
    void release();

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<Semaphore> s) : sem_(std::move(s)) {}
    std::shared_ptr<Semaphore> sem_;
  };

  Semaphore(Private, std::size_t permits) : permits_(permits) {}
  static std::shared_ptr<Semaphore> create(std::size_t permits);

  // Waits for a slot; empty when the wait was given up.
  Task<std::optional<Permit>> acquire();
  // A slot if one is free and nobody waits before us.
  std::optional<Permit> try_acquire();
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    explicit Waiter(Executor ex) : bell(ex, 1) {}
    detail::Bell bell;
    bool granted = false;  // under mu_
  };
  void give_back();

  mutable std::mutex mu_;
  std::size_t permits_;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// A one-permit asynchronous lock: its guard is a permit of a one-slot semaphore.
class AsyncLock {
 public:
  using Guard = Semaphore::Permit;
  AsyncLock() : sem_(Semaphore::create(1)) {}
  Task<std::optional<Guard>> lock() { return sem_->acquire(); }
  std::optional<Guard> try_lock() { return sem_->try_acquire(); }
  // For threads other than the runtime's workers: blocks the calling thread.
  Guard lock_blocking() {
    if (auto g = try_lock()) return std::move(*g);
    return std::move(*Runtime::global().block_on(lock()));
  }

 private:
  std::shared_ptr<Semaphore> sem_;
};

// Monotonic time that tests can drive by hand.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // True at the deadline; false when the wait was given up.
  virtual Task<bool> sleep_until(TimePoint deadline) = 0;
  Task<bool> sleep_for(Duration d) { return sleep_until(now() + d); }
};

// The real steady clock, on Asio timers.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told to; sleepers whose deadline is reached wake then.
class ManualClock : public Clock {
 public:
  TimePoint now() const override;
  Task<bool> sleep_until(TimePoint deadline) override;
  void advance(Duration d);
  std::size_t sleepers() const;

 private:
  struct Sleeper {
    explicit Sleeper(Executor ex) : bell(ex, 1) {}
    detail::Bell bell;
  };
  mutable std::mutex mu_;
  TimePoint now_{};
  std::multimap<TimePoint, std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace vesk::core::runtime
