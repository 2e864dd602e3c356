/*
 * Decides which failures of a transfer deserve another try, limits how many transfers run at once,
 * and waits between attempts. A semaphore hands out the slots, while the retry policy supplies
 * each wait and the clock carries it out, so time can be replaced from outside.
 */
#include "vesk/core/transfers.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vesk/core/log.hpp"

namespace vesk::core::transfers {

// For an answered request the status decides: 408, 429 and 500 upwards are worth repeating, while
// a 404 would fail the same way again.
bool is_transient(const CoreError& error) {
  switch (error.kind()) {
    case CoreError::Kind::Network:
    case CoreError::Kind::Integrity:
      return true;
    case CoreError::Kind::Api:
    case CoreError::Kind::Storage: {
      auto status = *error.http_status();
      return status == 408 || status == 429 || status >= 500;
    }
    default:
      return false;
  }
}

std::string duration_text(Duration d) {
  auto ns = d.count();
  if (ns == 0) return "0ns";
  auto show = [](std::int64_t whole, std::int64_t frac, int digits, std::string_view unit) {
    // The fraction is padded to the unit's width before trailing zeros go: 1,050,000,000 ns leaves
    // 50,000,000, padded to "050000000", and prints "1.05s", not "1.5s".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? fmt::format("{}{}", whole, unit) : fmt::format("{}.{}{}", whole, f, unit);
  };
  if (ns >= 1'000'000'000) return show(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return show(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return show(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

Transfers::Transfers(std::size_t slots, RetryPolicy policy, std::shared_ptr<runtime::Clock> clock)
    : policy_(policy),
      slots_(runtime::Semaphore::create(std::max<std::size_t>(slots, 1))),
      clock_(std::move(clock)) {}

runtime::Task<Result<Transfers::Slot>> Transfers::slot() const {
  // The semaphore is passed as a parameter, so the coroutine's frame keeps it alive even if this
  // object goes away during the wait.
  return [](std::shared_ptr<runtime::Semaphore> slots) -> runtime::Task<Result<Slot>> {
    auto permit = co_await slots->acquire();
    // The semaphore is never closed: the wait ends without a slot only when it was given up.
    if (!permit) co_return std::unexpected(CoreError::Invalid{"transfer scheduler closed"});
    co_return std::move(*permit);
  }(slots_);
}

runtime::Task<bool> Transfers::pause(RetryPolicy policy, std::shared_ptr<runtime::Clock> clock,
                                     Retried retried, std::string what, std::uint32_t attempt,
                                     CoreError error) {
  std::string text = error.message();
  // Only network failures are announced to `retried`; the log below records every kind.
  if (error.is<CoreError::Network>()) retried->send(text);
  Duration wait = policy.delay(attempt);
  log::emit(log::Level::Debug, "vesk_core::transfer", "transient failure; retrying",
            {{"what", std::move(what)},
             {"attempt", std::to_string(attempt)},
             {"error", std::move(text)},
             {"wait", duration_text(wait)}});
  co_return co_await clock->sleep_for(wait);
}

}  // namespace vesk::core::transfers
