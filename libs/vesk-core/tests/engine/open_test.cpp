#include <gtest/gtest.h>

#include "engine/engine_support.hpp"
#include "engine/inner.hpp"

namespace vesk::core::testing {
namespace {

TEST(EngineOpen, DefaultsAndOffline) {
  TempDir dir;
  EngineConfig config(dir / "acct", kOfflineApi);
  EXPECT_EQ(config.user_agent, "VeskCore/0.1.2");
  EXPECT_EQ(config.cache_max_bytes, 10737418240u);
  EXPECT_EQ(config.plan_hold, std::chrono::seconds(900));
  EXPECT_EQ(config.transfer_slots, 4u);
  EXPECT_EQ(config.parallelism, 4u);
  EXPECT_FALSE(config.fault);
  EXPECT_FALSE(config.session);
  auto tokens = std::make_shared<CountingTokens>();
  auto engine = open_engine(std::move(config), tokens);
  VESK_ASSERT_OK(engine);
  EXPECT_EQ(tokens->asked, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "acct/state.sqlite3"));
  EXPECT_EQ(engine->inner()->parallelism, 4u);
}

}  // namespace
}  // namespace vesk::core::testing
