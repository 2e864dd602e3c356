#pragma once

// The process-wide task runtime and the small synchronisation primitives the core's tasks
// share: a wake signal, a FIFO semaphore with owned permits (and a one-permit lock on it),
// a set of running tasks and a bounded window of them, a broadcast channel, a watched value,
// an injectable clock and the backoff of retries.
//
// Tasks are asio::awaitable coroutines. Rules that keep them sound: no mutex is held across
// co_await; coroutine parameters are taken by value; coroutine lambdas capture nothing by
// reference. Waiting can be given up through Asio's per-operation cancellation (for example
// `co_await (sem->acquire() || clock->sleep_for(1s))`): every wait here then returns an
// empty result instead of throwing.

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
#include <utility>
#include <variant>
#include <vector>

namespace vesk::core::runtime {

template <class T>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// Completion token for a wait whose error comes back as a value rather than as an exception.
inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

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
// pool). Blocking work cannot be stopped half-way, so a caller that is cancelled meanwhile
// is not passed on to the pool (that would touch the work's cancellation state from two
// threads): it waits for fn to end, and its next wait sees the cancellation.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(F fn) {
  auto pool = Runtime::global().blocking_pool().get_executor();
  return asio::co_spawn(
      pool, detail::call(std::move(fn)),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

namespace detail {
// A one-shot wake-up that may be sent before anyone waits for it. (The int is there only
// because this Asio cannot build a channel whose signature is the error code alone.)
using Bell = asio::experimental::concurrent_channel<void(std::error_code, int)>;

// Sends on a buffered channel without waiting; what finds the buffer full is dropped. Use it
// in place of `try_send`: once a receive was given up on an empty channel, this Asio's
// channel refuses `try_send` as if full until the next receive starts, and what was sent
// meanwhile would be lost. Then the message waits as a pending send, which the next receive
// takes. (Two senders racing there may both leave one: the receiver then sees one extra.)
template <class Channel, class... Args>
void offer(Channel& channel, Args... args) {
  if (channel.try_send(args...)) return;
  // Nothing to receive although the send was refused: the buffer is not full.
  if (!channel.ready()) channel.async_send(args..., [](std::error_code) {});
}
inline void ring(Bell& bell) { offer(bell, std::error_code{}, 0); }

// One wait of one task: rung once to wake it.
struct Waiter {
  explicit Waiter(Executor ex) : bell(ex, 1) {}
  Bell bell;
};
// True when `w` was rung; false when the wait was given up.
Task<bool> wait(std::shared_ptr<Waiter> w);
// Rings every waiter (call it after letting go of the lock that guarded the list).
void ring_all(std::vector<std::shared_ptr<Waiter>> waiters);
// Takes `w` out of `waiters` when it is still there (a wait that was given up).
void forget(std::vector<std::shared_ptr<Waiter>>& waiters, const std::shared_ptr<Waiter>& w);
}  // namespace detail

// Wakes one waiter, or keeps one wake for the next wait when nobody waits; further
// notifications before that wait fold into the one kept.
class WakeSignal {
 public:
  explicit WakeSignal(Executor ex = Runtime::global().executor()) : bell_(ex, 1) {}
  void notify() { detail::ring(bell_); }
  // True when woken; false when the wait was given up.
  Task<bool> wait();
  // Takes a kept wake without waiting; true when there was one.
  bool try_take() {
    return bell_.try_receive([](std::error_code, int) {});
  }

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
  // How many wait for the lock now.
  std::size_t waiting() const { return sem_->waiting(); }
  // For threads other than the runtime's workers: blocks the calling thread.
  Guard lock_blocking() {
    if (auto g = try_lock()) return std::move(*g);
    return std::move(*Runtime::global().block_on(lock()));
  }

 private:
  std::shared_ptr<Semaphore> sem_;
};

// A set of running tasks that hands back each task's result as the task finishes:
//
//   runtime::TaskSet<Result<Step>> tasks;
//   for (auto& op : ops) tasks.spawn(run_one(engine, op));
//   while (auto step = co_await tasks.next()) collect(std::move(*step));
//
// Each task runs on a strand of its own of the global runtime (so tasks run in parallel), or
// on the executor given, which must then be a strand or a context run by one thread. With
// Order::Finished, next() yields results in the order the tasks finished; with
// Order::Started, in the order they were spawned (a result that is ready waits for the ones
// spawned before it). An exception that ends a task is rethrown by the next() that takes its
// result. Destroying the set cancels the tasks still running (terminal cancellation: their
// waits end early) and drops their results. One task at a time uses a set.
template <class T>
class TaskSet {
  static_assert(!std::is_void_v<T>, "the tasks of a set yield values");

 public:
  enum class Order { Finished, Started };

  explicit TaskSet(Order order = Order::Finished) : st_(std::make_shared<State>(order)) {}
  TaskSet(Order order, Executor ex) : st_(std::make_shared<State>(order)), ex_(std::move(ex)) {}
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&&) = delete;
  ~TaskSet() { abandon(); }

  void spawn(Task<T> task) {
    Executor ex = ex_ ? *ex_ : Runtime::global().executor();
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::uint64_t seq = 0;
    {
      std::lock_guard lock(st_->mu);
      seq = st_->started++;
      st_->running.emplace(seq, Running{ex, signal});
    }
    asio::co_spawn(ex, run(st_, seq, std::move(task)),
                   asio::bind_cancellation_slot(signal->slot(),
                                                // Keeps the signal alive as long as the task.
                                                [signal](std::exception_ptr) {}));
  }

  // Tasks spawned whose results have not been taken yet.
  std::size_t size() const {
    std::lock_guard lock(st_->mu);
    return static_cast<std::size_t>(st_->started - st_->taken);
  }
  bool empty() const { return size() == 0; }

  // Cancels the tasks still running (terminal cancellation), drops every result and waits
  // until each task has ended. The wait itself cannot be given up, so a caller that was
  // cancelled can still make sure that nothing it started goes on after it.
  Task<void> cancel_and_wait() {
    auto w = std::make_shared<detail::Waiter>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(st_->mu);
      if (!st_->running.empty()) st_->drained.push_back(w);
    }
    abandon();
    {
      std::lock_guard lock(st_->mu);
      if (st_->running.empty()) {
        detail::forget(st_->drained, w);
        co_return;
      }
    }
    // A cancelled caller would otherwise have this wait refused at once.
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    (void)co_await w->bell.async_receive(asio::bind_cancellation_slot(
        asio::cancellation_slot(), kAsTuple));
    co_await asio::this_coro::throw_if_cancelled(throwing);
  }

  // The next result; empty when the set holds no task or the wait was given up.
  Task<std::optional<T>> next() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<detail::Waiter> w;
      {
        std::unique_lock lock(st_->mu);
        if (auto out = st_->take()) {
          lock.unlock();
          if (out->error) std::rethrow_exception(out->error);
          co_return std::move(out->value);
        }
        if (st_->taken == st_->started) co_return std::nullopt;
        w = std::make_shared<detail::Waiter>(ex);
        st_->waiters.push_back(w);
      }
      if (!co_await detail::wait(w)) {
        std::lock_guard lock(st_->mu);
        detail::forget(st_->waiters, w);
        co_return std::nullopt;
      }
    }
  }

 private:
  struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
  };
  struct Running {
    Executor ex;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  struct State {
    explicit State(Order o) : order(o) {}
    // The next result to hand out, if it is there.
    std::optional<Outcome> take() {
      auto it = done.begin();
      if (order == Order::Started) it = done.find(taken);
      if (it == done.end()) return std::nullopt;
      Outcome out = std::move(it->second);
      done.erase(it);
      ++taken;
      return out;
    }

    const Order order;
    std::mutex mu;
    std::uint64_t started = 0;   // tasks spawned, numbered from 0
    std::uint64_t taken = 0;     // results handed out
    std::uint64_t finished = 0;  // tasks finished, counting the order of finishing
    // Finished results by finishing order (Order::Finished) or by spawn number.
    std::map<std::uint64_t, Outcome> done;
    std::map<std::uint64_t, Running> running;
    std::vector<std::shared_ptr<detail::Waiter>> waiters;
    // Rung when the last running task has ended (cancel_and_wait).
    std::vector<std::shared_ptr<detail::Waiter>> drained;
    bool abandoned = false;
  };

  static Task<void> run(std::shared_ptr<State> st, std::uint64_t seq, Task<T> task) {
    Outcome out;
    try {
      out.value.emplace(co_await std::move(task));
    } catch (...) {
      out.error = std::current_exception();
    }
    std::vector<std::shared_ptr<detail::Waiter>> wake;
    {
      std::lock_guard lock(st->mu);
      st->running.erase(seq);
      if (st->abandoned) {
        if (st->running.empty()) wake.swap(st->drained);
      } else {
        const std::uint64_t key = st->order == Order::Started ? seq : st->finished;
        ++st->finished;
        st->done.emplace(key, std::move(out));
        wake.swap(st->waiters);
      }
    }
    detail::ring_all(std::move(wake));
  }

  void abandon() {
    if (!st_) return;
    std::map<std::uint64_t, Running> running;
    {
      std::lock_guard lock(st_->mu);
      st_->abandoned = true;
      st_->done.clear();
      running = st_->running;
    }
    for (auto& [seq, r] : running) {
      // Cancelling is done on the task's own executor, and only while the task still runs:
      // its end (which takes it out of `running`) happens on that executor too.
      asio::post(r.ex, [st = st_, seq = seq, signal = r.signal] {
        {
          std::lock_guard lock(st->mu);
          if (!st->running.contains(seq)) return;
        }
        signal->emit(asio::cancellation_type::terminal);
      });
    }
  }

  std::shared_ptr<State> st_;
  std::optional<Executor> ex_;
};

// At most `limit` operations in flight, for the parts and chunks of one transfer. An
// operation is in flight from start() until next() hands back its result, so whoever takes
// the results decides when the next operation may start:
//
//   runtime::Window<Result<Part>> window(limit);
//   for (auto& part : parts) {
//     while (window.full()) {  // room only once a finished part was looked at
//       auto done = co_await window.next();
//       if (!done || !*done) co_return ...;  // a failure starts nothing more
//     }
//     (void)window.start(send_part(part));
//   }
//   while (auto done = co_await window.next()) ...
//
// Results come in the order the operations finished, or with Order::Started in the order
// they were started. Destroying the window abandons the operations still running.
template <class T>
class Window {
 public:
  using Order = typename TaskSet<T>::Order;

  explicit Window(std::size_t limit, Order order = Order::Finished)
      : limit_(std::max<std::size_t>(limit, 1)), set_(order) {}
  Window(std::size_t limit, Order order, Executor ex)
      : limit_(std::max<std::size_t>(limit, 1)), set_(order, std::move(ex)) {}

  std::size_t limit() const { return limit_; }
  std::size_t size() const { return set_.size(); }
  bool full() const { return size() >= limit_; }
  bool empty() const { return set_.empty(); }

  // Starts `op`; when the window is full nothing is started and false comes back.
  [[nodiscard]] bool start(Task<T> op) {
    if (full()) return false;
    set_.spawn(std::move(op));
    return true;
  }
  // The next result; empty when nothing is in flight or the wait was given up.
  Task<std::optional<T>> next() { return set_.next(); }

 private:
  std::size_t limit_;
  TaskSet<T> set_;
};

// What a broadcast receiver gets besides an event.
struct Lagged {
  std::uint64_t missed = 0;  // events sent past this receiver and no longer held
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

// A channel whose every event goes to every receiver subscribed when it was sent. It holds
// the last `capacity` events: a receiver that falls further behind is told how many it
// missed (Lagged) and then gets the oldest event still held and the rest in order. An event
// sent while nobody is subscribed is dropped. Copies of the sending end share the channel;
// when the last one goes, receivers get what is still held and then Closed. Sending never
// waits.
template <class T>
class Broadcast {
  struct State;

 public:
  using Received = std::variant<T, Lagged, Closed>;

  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!st_) return;
      std::lock_guard lock(st_->mu);
      if (--st_->receivers == 0) {
        // Nobody can read the held events any more.
        st_->first += st_->events.size();
        st_->events.clear();
      }
    }

    // The next event, Lagged or Closed; empty when the wait was given up.
    Task<std::optional<Received>> recv() {
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        std::shared_ptr<detail::Waiter> w;
        {
          std::lock_guard lock(st_->mu);
          if (next_ < st_->first) {
            const std::uint64_t missed = st_->first - next_;
            next_ = st_->first;
            co_return Received(Lagged{missed});
          }
          if (next_ - st_->first < st_->events.size()) {
            co_return Received(std::in_place_index<0>, st_->events[next_++ - st_->first]);
          }
          if (st_->senders == 0) co_return Received(Closed{});
          w = std::make_shared<detail::Waiter>(ex);
          st_->waiters.push_back(w);
        }
        if (!co_await detail::wait(w)) {
          std::lock_guard lock(st_->mu);
          detail::forget(st_->waiters, w);
          co_return std::nullopt;
        }
      }
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> st, std::uint64_t next) : st_(std::move(st)), next_(next) {}
    std::shared_ptr<State> st_;
    std::uint64_t next_;  // the number of the next event to read
  };

  explicit Broadcast(std::size_t capacity) : st_(std::make_shared<State>(capacity)) {}
  Broadcast(const Broadcast& o) : st_(o.st_) {
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  Broadcast(Broadcast&& o) noexcept : st_(std::move(o.st_)) {}
  Broadcast& operator=(const Broadcast&) = delete;
  Broadcast& operator=(Broadcast&&) = delete;
  ~Broadcast() {
    if (!st_) return;
    std::vector<std::shared_ptr<detail::Waiter>> wake;
    {
      std::lock_guard lock(st_->mu);
      if (--st_->senders == 0) wake.swap(st_->waiters);
    }
    detail::ring_all(std::move(wake));
  }

  // Sends to every receiver; false (and the event dropped) when nobody is subscribed.
  bool send(T event) {
    std::vector<std::shared_ptr<detail::Waiter>> wake;
    {
      std::lock_guard lock(st_->mu);
      if (st_->receivers == 0) return false;
      st_->events.push_back(std::move(event));
      if (st_->events.size() > st_->capacity) {
        st_->events.pop_front();
        ++st_->first;
      }
      wake.swap(st_->waiters);
    }
    detail::ring_all(std::move(wake));
    return true;
  }

  // A receiver of every event sent from now on.
  Receiver subscribe() const {
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
    return Receiver(st_, st_->first + st_->events.size());
  }
  std::size_t receivers() const {
    std::lock_guard lock(st_->mu);
    return st_->receivers;
  }

 private:
  struct State {
    explicit State(std::size_t c) : capacity(std::max<std::size_t>(c, 1)) {}
    const std::size_t capacity;
    std::mutex mu;
    std::deque<T> events;     // the last events sent, oldest first
    std::uint64_t first = 0;  // the number of events[0]; events are numbered from 0
    std::size_t senders = 1;
    std::size_t receivers = 0;
    std::vector<std::shared_ptr<detail::Waiter>> waiters;
  };
  std::shared_ptr<State> st_;
};

// A value that receivers can read and wait to see change, such as a stop flag. The sending
// end is one object; when it goes, receivers waiting for a change stop waiting.
template <class T>
class Watch {
  struct State;

 public:
  class Receiver {
   public:
    // The current value.
    T get() const {
      std::lock_guard lock(st_->mu);
      return st_->value;
    }
    // True once a value was sent that this receiver has not seen (which it then has);
    // false when the sending end is gone without a new value, or the wait was given up.
    Task<bool> changed() {
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        std::shared_ptr<detail::Waiter> w;
        {
          std::lock_guard lock(st_->mu);
          if (st_->version != seen_) {
            seen_ = st_->version;
            co_return true;
          }
          if (st_->closed) co_return false;
          w = std::make_shared<detail::Waiter>(ex);
          st_->waiters.push_back(w);
        }
        if (!co_await detail::wait(w)) {
          std::lock_guard lock(st_->mu);
          detail::forget(st_->waiters, w);
          co_return false;
        }
      }
    }

   private:
    friend class Watch;
    Receiver(std::shared_ptr<State> st, std::uint64_t seen) : st_(std::move(st)), seen_(seen) {}
    std::shared_ptr<State> st_;
    std::uint64_t seen_;  // the version this receiver last saw
  };

  explicit Watch(T initial) : st_(std::make_shared<State>(std::move(initial))) {}
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&&) = delete;
  ~Watch() {
    if (!st_) return;
    std::vector<std::shared_ptr<detail::Waiter>> wake;
    {
      std::lock_guard lock(st_->mu);
      st_->closed = true;
      wake.swap(st_->waiters);
    }
    detail::ring_all(std::move(wake));
  }

  // Sets the value and wakes the receivers waiting for a change.
  void send(T value) {
    std::vector<std::shared_ptr<detail::Waiter>> wake;
    {
      std::lock_guard lock(st_->mu);
      st_->value = std::move(value);
      ++st_->version;
      wake.swap(st_->waiters);
    }
    detail::ring_all(std::move(wake));
  }
  T get() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }
  // A receiver that has seen the current value.
  Receiver subscribe() const {
    std::lock_guard lock(st_->mu);
    return Receiver(st_, st_->version);
  }

 private:
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::vector<std::shared_ptr<detail::Waiter>> waiters;
  };
  std::shared_ptr<State> st_;
};

// Time as the core sees it: steady (monotonic) time for deadlines and sleeps, and wall time
// (milliseconds since the Unix epoch) for what is stored or compared with the service's times.
// Code that is handed a clock reads both from it, so a test drives them with ManualClock
// instead of sleeping.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  // Steady time.
  virtual TimePoint now() const = 0;
  // Wall time: milliseconds since 1970-01-01T00:00:00Z, negative before it. It follows the
  // wall clock, so it goes back when that is set back.
  virtual std::int64_t now_ms() const = 0;
  // True at the deadline (steady time); false when the wait was given up.
  virtual Task<bool> sleep_until(TimePoint deadline) = 0;
  Task<bool> sleep_for(Duration d) { return sleep_until(now() + d); }
};

// The real clocks: std::chrono's steady and system clocks, sleeping on Asio timers. One
// object for the whole process, never destroyed.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told to: advance() moves steady and wall time together and
// wakes the sleepers whose deadline it reaches.
class ManualClock : public Clock {
 public:
  // 2023-11-14T22:13:20Z: a wall time of today's kind unless a test picks its own.
  static constexpr std::int64_t kStartMs = 1'700'000'000'000;

  explicit ManualClock(std::int64_t start_ms = kStartMs)
      : wall_(std::chrono::milliseconds(start_ms)) {}
  TimePoint now() const override;
  std::int64_t now_ms() const override;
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
  Duration wall_;  // since the Unix epoch
  std::multimap<TimePoint, std::shared_ptr<Sleeper>> sleepers_;
};

// A uniform random whole number from 0 to `max` inclusive: the random part of backoff delays.
// Tests inject a fixed one.
using Draw = std::function<std::uint64_t(std::uint64_t max)>;
// Draws from OpenSSL's generator, which keeps its state per thread (no shared lock).
std::uint64_t random_draw(std::uint64_t max);

// Delays that grow exponentially with the number of failures, with a random part so that
// many clients do not retry in step. The users and their settings:
//
//   retried calls      {250ms, 8s, 16, Jitter::Full}   0..250 ms, 0..500 ms, … 0..8 s
//   journal entries    {1s, 300s, 20, Jitter::None}    2, 4, … 256 s, then 300 s (n from 1)
//   event streams      {1s, 60s, 62, Jitter::Spread}   about 1, 2, 4, … 60 s, ±20 %
struct Backoff {
  enum class Jitter {
    None,    // the grown delay itself
    Full,    // a uniform draw of whole milliseconds from 0 to the grown delay
    Spread,  // the grown delay times a uniform factor in [0.8, 1.2)
  };
  using Duration = std::chrono::nanoseconds;

  Duration base{};
  Duration cap{};
  unsigned max_doublings = 16;  // at most 62
  Jitter jitter = Jitter::Full;
  Draw draw = random_draw;

  // base × 2^clamp(n, 0, max_doublings), at most cap and at least zero; the doubling
  // saturates instead of overflowing.
  Duration grown(std::int64_t n) const;
  // The delay after failure n: grown(n) with the jitter applied.
  Duration delay(std::int64_t n) const { return jittered(grown(n)); }
  // `d` (at least zero) with the jitter applied.
  Duration jittered(Duration d) const;
};

}  // namespace vesk::core::runtime
