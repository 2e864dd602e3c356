// Exponential backoff and its random part.

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "vesk/core/runtime.hpp"

namespace vesk::core::runtime {

std::uint64_t random_draw(std::uint64_t max) {
  auto next = [] {
    std::uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
    return v;
  };
  constexpr auto kAll = std::numeric_limits<std::uint64_t>::max();
  if (max == kAll) return next();
  const std::uint64_t range = max + 1;
  // Reject the top sliver that would make some values likelier than others.
  const std::uint64_t limit = kAll - kAll % range;
  for (;;) {
    const std::uint64_t v = next();
    if (v < limit) return v % range;
  }
}

Backoff::Duration Backoff::grown(std::int64_t n) const {
  const auto k = static_cast<unsigned>(
      std::clamp<std::int64_t>(n, 0, std::min<std::int64_t>(max_doublings, 62)));
  Duration scaled = Duration::max();
  if (base.count() <= (Duration::max().count() >> k)) scaled = base * (std::int64_t{1} << k);
  return std::max(std::min(scaled, cap), Duration::zero());
}

Backoff::Duration Backoff::jittered(Duration d) const {
  d = std::max(d, Duration::zero());
  switch (jitter) {
    case Jitter::None:
      return d;
    case Jitter::Full: {
      const auto whole_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      return std::chrono::milliseconds(static_cast<std::int64_t>(draw(whole_ms)));
    }
    case Jitter::Spread: {
      // A factor 0.8 + 0.4 u, with u uniform in [0, 1) from 52 random bits; where rounding
      // would make it 1.2, the largest factor below that.
      constexpr std::uint64_t kSteps = std::uint64_t{1} << 52;
      const double u = static_cast<double>(draw(kSteps - 1) % kSteps) / static_cast<double>(kSteps);
      const double factor = std::min(0.8 + 0.4 * u, std::nextafter(1.2, 0.0));
      const double ns = static_cast<double>(d.count()) * factor;
      // Durations near the largest one saturate (the double of that bound is just past it).
      if (ns >= static_cast<double>(Duration::max().count())) return Duration::max();
      return Duration(static_cast<Duration::rep>(ns));
    }
  }
  return d;
}

}  // namespace vesk::core::runtime
