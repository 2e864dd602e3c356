#pragma once

// When a hold placed now ends: now plus the configured hold lifetime in milliseconds,
// saturating at the largest time.

#include <chrono>
#include <cstdint>
#include <limits>

namespace vesk::core::engine {

inline std::int64_t hold_until(std::int64_t now_ms, std::chrono::nanoseconds lifetime) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count();
  if (ms < 0) ms = 0;
  return now_ms > kMax - ms ? kMax : now_ms + ms;
}

}  // namespace vesk::core::engine
