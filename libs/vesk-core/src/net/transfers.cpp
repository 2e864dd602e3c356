#include "vesk/core/transfers.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "vesk/core/log.hpp"

namespace vesk::core::transfers {
namespace {

using namespace std::chrono_literals;

// A uniform draw from 0 to max inclusive. OpenSSL's generator keeps its state per thread,
// so drawing takes no shared lock.
std::uint64_t draw(std::uint64_t max) {
  auto next = [] {
    std::uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
    return v;
  };
  if (max == std::numeric_limits<std::uint64_t>::max()) return next();
  std::uint64_t range = max + 1;
  // Reject the top sliver that would make some values likelier than others.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                        std::numeric_limits<std::uint64_t>::max() % range;
  for (;;) {
    std::uint64_t v = next();
    if (v < limit) return v % range;
  }
}

}  // namespace

Duration RetryPolicy::delay(std::uint32_t n) const {
  unsigned k = std::min<std::uint32_t>(n, 16);
  Duration scaled = Duration::max();
  if (base_delay.count() <= (Duration::max().count() >> k)) scaled = base_delay * (1LL << k);
  Duration cap = std::max(std::min(scaled, max_delay), Duration::zero());
  auto whole_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(cap).count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(draw(whole_ms)));
}

Duration RetryPolicy::journal_delay(std::int64_t n) const {
  auto k = std::clamp<std::int64_t>(n, 0, 20);
  return std::min<Duration>(std::chrono::seconds(1LL << k), journal_max_delay);
}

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
  return [](std::shared_ptr<runtime::Semaphore> slots) -> runtime::Task<Result<Slot>> {
    auto permit = co_await slots->acquire();
    // The semaphore is never closed: the wait ends without a slot only when it was given up.
    if (!permit) co_return std::unexpected(CoreError::Invalid{"transfer scheduler closed"});
    co_return std::move(*permit);
  }(slots_);
}

runtime::Task<bool> Transfers::pause(RetryPolicy policy, std::shared_ptr<runtime::Clock> clock,
                                     std::string what, std::uint32_t attempt, std::string error) {
  Duration wait = policy.delay(attempt);
  log::emit(log::Level::Debug, "vesk_core::transfer", "transient failure; retrying",
            {{"what", std::move(what)},
             {"attempt", std::to_string(attempt)},
             {"error", std::move(error)},
             {"wait", duration_text(wait)}});
  co_return co_await clock->sleep_for(wait);
}

}  // namespace vesk::core::transfers
