/*
 * Checks that a fault point set in the configuration is armed once the engine is open, surfaces as
 * a CoreError::Fault at the step that reaches it, and is then disarmed, so the same step succeeds
 * when run again.
 */
#include <gtest/gtest.h>

#include "engine/engine_support.hpp"

namespace vesk::core::testing {
namespace {

Engine open_with(const TempDir& dir, std::optional<FaultPoint> point) {
  EngineConfig config(dir / "acct", kOfflineApi);
  config.fault = point;
  return open_engine(std::move(config)).value();
}

TEST(EngineFault, ArmedFromTheConfigurationAndFiredOnce) {
  TempDir dir;
  Engine engine = open_with(dir, FaultPoint::after_parts(2));
  EXPECT_TRUE(engine.has_fault());
  // A step of another kind passes and leaves the fault armed for its own point.
  VESK_EXPECT_OK(engine.fault(FaultPoint{FaultPoint::Kind::AfterUploadBeforeCommit}));
  VESK_EXPECT_OK(engine.fault_after_parts(1));
  // One part was below the threshold of 2; five is past it. The error names the configured point,
  // 2, not the count passed in.
  auto fired = engine.fault_after_parts(5);
  ASSERT_FALSE(fired);
  ASSERT_TRUE(fired.error().is<CoreError::Fault>());
  EXPECT_EQ(fired.error().get<CoreError::Fault>()->point, FaultPoint::after_parts(2));
  EXPECT_EQ(fired.error().message(), "injected fault at AfterParts(2)");
  // The retried step runs without a fault.
  EXPECT_FALSE(engine.has_fault());
  VESK_EXPECT_OK(engine.fault_after_parts(5));

  Engine commit = open_with(dir, FaultPoint{FaultPoint::Kind::AfterCommitBeforeRecord});
  auto e = commit.fault(FaultPoint{FaultPoint::Kind::AfterCommitBeforeRecord});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "injected fault at AfterCommitBeforeRecord");
  VESK_EXPECT_OK(commit.fault(FaultPoint{FaultPoint::Kind::AfterCommitBeforeRecord}));

  // Without a configured point, even a count of zero passes.
  Engine none = open_with(dir, std::nullopt);
  EXPECT_FALSE(none.has_fault());
  VESK_EXPECT_OK(none.fault_after_parts(0));
}

}  // namespace
}  // namespace vesk::core::testing
