/*
 * Runs coroutines on a pool of worker threads, keeps a second pool for blocking work, and provides
 * the waiting primitives tasks share. A waiting task sleeps on a bell and is resumed when another
 * task rings it or when the wait is cancelled. The semaphore queues its waiters and passes a
 * returned slot directly to the oldest one.
 */
#include "vesk/core/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <asio/this_coro.hpp>

namespace vesk::core::runtime {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(io_.get_executor()), blocking_(blocking_threads) {
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "vesk-core");
      io_.run();
    });
  }
}

Runtime::~Runtime() {
  // Without stop(), run() would go on until the remaining work is done; the joins need it to
  // return. A worker cannot join itself, so the destructor must not run on one.
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  blocking_.join();
}

Runtime& Runtime::global() {
  // Lives until the process ends: tasks may still run while static objects are destroyed.
  static Runtime* rt = new Runtime();
  return *rt;
}

namespace detail {

Task<bool> wait(std::shared_ptr<Waiter> w) {
  auto [ec, unused] = co_await w->bell.async_receive(kAsTuple);
  co_return !ec;
}

void ring_all(std::vector<std::shared_ptr<Waiter>> waiters) {
  for (auto& w : waiters) ring(w->bell);
}

void forget(std::vector<std::shared_ptr<Waiter>>& waiters, const std::shared_ptr<Waiter>& w) {
  std::erase(waiters, w);
}

}  // namespace detail

Task<bool> WakeSignal::wait() {
  auto [ec, unused] = co_await bell_.async_receive(kAsTuple);
  co_return !ec;
}

// ---------------------------------------------------------------------------------------
// Semaphore

std::shared_ptr<Semaphore> Semaphore::create(std::size_t permits) {
  return std::make_shared<Semaphore>(Private{}, permits);
}

void Semaphore::Permit::release() {
  // Moving sem_ out leaves it null, so a second release() does nothing.
  if (auto s = std::move(sem_)) s->give_back();
}

void Semaphore::give_back() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    ++permits_;
    return;
  }
  // Hand the slot straight to the first waiter; it takes it even if it is giving up at
  // this moment (the permit it returns is then dropped, which passes the slot on).
  auto w = std::move(queue_.front());
  queue_.pop_front();
  // permits_ stays as it is, because the slot never becomes free. Hence permits_ is above zero
  // only while the queue is empty.
  w->granted = true;
  detail::ring(w->bell);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(mu_);
  if (!queue_.empty() || permits_ == 0) return std::nullopt;
  --permits_;
  return Permit(shared_from_this());
}

Task<std::optional<Semaphore::Permit>> Semaphore::acquire() {
  // Keeps the semaphore alive while this coroutine is suspended.
  auto self = shared_from_this();
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty() && permits_ > 0) {
      --permits_;
      co_return Permit(self);
    }
    w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    queue_.push_back(w);
  }
  // The outcome of the wait is ignored: a cancellation can coincide with a grant, so only the
  // flag, read under the lock, decides.
  co_await w->bell.async_receive(kAsTuple);
  std::lock_guard lock(mu_);
  if (w->granted) co_return Permit(self);
  // Not granted means still queued, since give_back() removes the waiter and sets the flag under
  // one lock; find() therefore succeeds.
  queue_.erase(std::find(queue_.begin(), queue_.end(), w));
  co_return std::nullopt;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mu_);
  return permits_;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace vesk::core::runtime
