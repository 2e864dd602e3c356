#pragma once

// Transfer slots and the retry loop of calls to the service and to object storage.
//
// `Transfers` bounds how many uploads and downloads run at once: a slot is an owned permit
// of a FIFO semaphore, held for a whole content operation and given back when dropped.
// `Transfers::retry` runs one call again after transient failures, waiting a full-jitter
// delay (a uniform draw from zero to an exponentially growing cap) on the injected clock.
// Before each retry of a call that got no answer it tells `retries()`' receivers why, so that
// the sync loop can say the service is offline at once rather than after the last attempt.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "vesk/core/error.hpp"
#include "vesk/core/runtime.hpp"

namespace vesk::core::transfers {

using Duration = std::chrono::nanoseconds;

struct RetryPolicy {
  Duration base_delay = std::chrono::milliseconds(250);    // cap of the first retry's delay
  Duration max_delay = std::chrono::seconds(8);            // largest cap of a retried call
  Duration journal_max_delay = std::chrono::seconds(300);  // largest delay of a journal entry
  std::uint32_t max_attempts = 4;                          // runs of a call, the first included
  runtime::Draw draw = runtime::random_draw;               // the random part of the delays

  // The backoff of retried calls: retry n (0 for the retry after the first failed run) waits
  // a uniform draw of whole milliseconds from 0 to min(base_delay * 2^min(n, 16), max_delay).
  runtime::Backoff backoff() const {
    return {base_delay, max_delay, 16, runtime::Backoff::Jitter::Full, draw};
  }
  // The backoff of journal entries: after the n-th failed attempt an entry waits
  // min(2^clamp(n, 0, 20) s, journal_max_delay). No random part.
  runtime::Backoff journal_backoff() const {
    return {std::chrono::seconds(1), journal_max_delay, 20, runtime::Backoff::Jitter::None, draw};
  }
  Duration delay(std::uint32_t n) const { return backoff().delay(n); }
  Duration journal_delay(std::int64_t n) const { return journal_backoff().delay(n); }
};

// Whether a failure may go away by itself: network and integrity failures always, refusals
// of the service or of object storage with HTTP 408, 429 or 500 and above.
bool is_transient(const CoreError& error);

// "0ns", "412ms", "1.5s": how a delay shows in the log.
std::string duration_text(Duration d);

class Transfers {
 public:
  using Slot = runtime::Semaphore::Permit;

  // `slots` permits (1 when 0). The clock times the waits between retries.
  Transfers(std::size_t slots, RetryPolicy policy,
            std::shared_ptr<runtime::Clock> clock = runtime::system_clock());

  const RetryPolicy& policy() const { return policy_; }

  // Waits for a free slot, in arrival order.
  runtime::Task<Result<Slot>> slot() const;

  // Runs `operation` (a callable yielding Task<Result<T>>, making a fresh attempt each time)
  // until it succeeds, fails for good, or has run policy().max_attempts times; yields the
  // last result unchanged. Each retry is logged at debug level under `what`.
  template <class F>
  std::invoke_result_t<F&> retry(std::string what, F operation) const {
    return loop(policy_, clock_, retried_, std::move(what), std::move(operation));
  }

  // A receiver of what is sent from now on: the error text of each call that could not reach
  // the service or got no answer (a network error) and is about to be tried again.
  runtime::Watch<std::string>::Receiver retries() const { return retried_->subscribe(); }

 private:
  using Retried = std::shared_ptr<runtime::Watch<std::string>>;

  // Tells of the retry, logs it and sleeps before it; false when the sleep was given up.
  static runtime::Task<bool> pause(RetryPolicy policy, std::shared_ptr<runtime::Clock> clock,
                                   Retried retried, std::string what, std::uint32_t attempt,
                                   CoreError error);

  template <class F>
  static std::invoke_result_t<F&> loop(RetryPolicy policy, std::shared_ptr<runtime::Clock> clock,
                                       Retried retried, std::string what, F operation) {
    for (std::uint32_t attempt = 0;; ++attempt) {
      auto result = co_await operation();
      if (result || !is_transient(result.error()) || attempt + 1 >= policy.max_attempts) {
        co_return result;
      }
      if (!co_await pause(policy, clock, retried, what, attempt, result.error())) {
        co_return result;
      }
    }
  }

  RetryPolicy policy_;
  std::shared_ptr<runtime::Semaphore> slots_;
  std::shared_ptr<runtime::Clock> clock_;
  Retried retried_ = std::make_shared<runtime::Watch<std::string>>(std::string());
};

}  // namespace vesk::core::transfers
