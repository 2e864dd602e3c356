#include <gtest/gtest.h>

#include <set>

#include "vesk/core/runtime.hpp"
#include "vesk/core/transfers.hpp"

namespace vesk::core::runtime {
namespace {

using namespace std::chrono_literals;
using Duration = Backoff::Duration;
using Jitter = Backoff::Jitter;

// A draw that always gives the value at `fraction` of its range (1.0: the largest) and
// remembers the ranges asked for.
struct FixedDraw {
  double fraction;
  std::shared_ptr<std::vector<std::uint64_t>> asked =
      std::make_shared<std::vector<std::uint64_t>>();
  std::uint64_t operator()(std::uint64_t max) const {
    asked->push_back(max);
    auto v = static_cast<std::uint64_t>((static_cast<long double>(max) + 1) * fraction);
    return std::min(v, max);
  }
};

TEST(Backoff, GrowsToItsCap) {
  struct Case {
    Backoff backoff;
    std::vector<std::pair<std::int64_t, Duration>> delays;  // n, delay without jitter
  };
  const Case cases[] = {
      // Retried calls: the exponent stops at 16, the cap at 8 s.
      {{250ms, 8s, 16, Jitter::None},
       {{0, 250ms}, {1, 500ms}, {2, 1s}, {5, 8s}, {40, 8s}, {-3, 250ms}}},
      // Journal entries, n counting from 1: 2, 4, … 256 s, then the cap with its sub-second part.
      {{1s, 300s, 20, Jitter::None},
       {{1, 2s}, {8, 256s}, {9, 300s}, {25, 300s}, {INT64_MAX, 300s}, {-3, 1s}}},
      {{1s, 300500ms, 20, Jitter::None}, {{9, 300500ms}}},
      {{1s, Duration::max(), 20, Jitter::None}, {{30, 1s * (1 << 20)}}},
      // Event streams: doubling to a minute.
      {{1s, 60s, 62, Jitter::None}, {{0, 1s}, {1, 2s}, {5, 32s}, {6, 60s}, {70, 60s}}},
      // The doubling saturates instead of overflowing; a zero or negative base stays zero.
      {{Duration::max() / 2, Duration::max(), 62, Jitter::None},
       {{1, Duration::max() - 1ns}, {2, Duration::max()}, {62, Duration::max()}}},
      {{0ms, 8s, 16, Jitter::None}, {{0, 0ms}, {100, 0ms}}},
      {{-1s, 8s, 16, Jitter::None}, {{3, 0ms}}},
  };
  for (const auto& c : cases) {
    for (auto [n, expected] : c.delays) {
      EXPECT_EQ(c.backoff.grown(n), expected) << c.backoff.base.count() << " n=" << n;
      EXPECT_EQ(c.backoff.delay(n), expected) << c.backoff.base.count() << " n=" << n;
    }
  }
}

TEST(Backoff, JitterFromAnInjectedDraw) {
  // Full jitter: a draw of whole milliseconds from 0 to the grown delay, both ends included.
  for (double fraction : {0.0, 0.5, 1.0}) {
    FixedDraw draw{fraction};
    Backoff b{250ms, 8s, 16, Jitter::Full, draw};
    EXPECT_EQ(b.delay(2), std::chrono::milliseconds(static_cast<int>(1000 * fraction)));
    EXPECT_EQ(*draw.asked, std::vector<std::uint64_t>{1000});
  }
  FixedDraw sub_ms{1.0};
  EXPECT_EQ((Backoff{1500us, 8s, 16, Jitter::Full, sub_ms}.delay(0)), 1ms);
  EXPECT_EQ((Backoff{900us, 8s, 16, Jitter::Full, sub_ms}.delay(0)), 0ms);

  // Spread: a factor in [0.8, 1.2), never 1.2 itself even for the largest draw.
  struct Spread {
    double fraction;
    Duration of_60s;
  };
  for (auto [fraction, expected] : {Spread{0.0, 48s}, Spread{0.5, 60s}, Spread{0.25, 54s}}) {
    FixedDraw draw{fraction};
    Backoff b{1s, 60s, 62, Jitter::Spread, draw};
    EXPECT_EQ(b.jittered(60s), expected) << fraction;
    EXPECT_EQ(*draw.asked, std::vector<std::uint64_t>{(std::uint64_t{1} << 52) - 1});
  }
  Backoff top{1s, 60s, 62, Jitter::Spread, FixedDraw{1.0}};
  EXPECT_LT(top.jittered(60s), 72s);
  EXPECT_GT(top.jittered(60s), 71999ms);
  EXPECT_EQ(top.jittered(0s), 0s);
  EXPECT_EQ(top.jittered(Duration::max()), Duration::max());
}

TEST(Backoff, RealDrawsCoverTheRange) {
  Backoff full{250ms, 8s, 16, Jitter::Full};
  Backoff spread{1s, 60s, 62, Jitter::Spread};
  Duration largest{}, smallest_spread = Duration::max(), largest_spread{};
  for (int i = 0; i < 300; ++i) {
    Duration d = full.delay(2);
    EXPECT_GE(d, 0ms);
    EXPECT_LE(d, 1s);
    EXPECT_EQ(d % 1ms, 0ms);
    largest = std::max(largest, d);
    Duration s = spread.delay(6);
    EXPECT_GE(s, 48s);
    EXPECT_LT(s, 72s);
    smallest_spread = std::min(smallest_spread, s);
    largest_spread = std::max(largest_spread, s);
  }
  EXPECT_GT(largest, 500ms);  // a draw over the whole range, not a fixed value
  EXPECT_LT(smallest_spread, 56s);
  EXPECT_GT(largest_spread, 64s);

  std::set<std::uint64_t> seen;
  for (int i = 0; i < 200; ++i) seen.insert(random_draw(1));
  EXPECT_EQ(seen, (std::set<std::uint64_t>{0, 1}));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(random_draw(0), 0u);
}

TEST(Backoff, RetryPolicyUsesItsDrawForCallsAndNoneForTheJournal) {
  transfers::RetryPolicy p;
  FixedDraw draw{1.0};
  p.draw = draw;
  EXPECT_EQ(p.delay(0), 250ms);
  EXPECT_EQ(p.delay(3), 2s);
  EXPECT_EQ(p.journal_delay(1), 2s);
  EXPECT_EQ(p.journal_delay(9), 300s);
  EXPECT_EQ(*draw.asked, (std::vector<std::uint64_t>{250, 2000}));
}

}  // namespace
}  // namespace vesk::core::runtime
