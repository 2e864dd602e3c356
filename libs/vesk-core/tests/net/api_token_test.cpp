/*
 * Formatting a token, padded or not, gives a 23-character placeholder, so width 25 adds two
 * spaces; reveal() returns the text.
 */
#include <gtest/gtest.h>

#include "vesk/core/api.hpp"

namespace vesk::core::api {
namespace {

TEST(AccessToken, NeverPrintsItsText) {
  AccessToken t("eyJ.secret.sig");
  EXPECT_EQ(fmt::format("{}", t), "AccessToken(<redacted>)");
  EXPECT_EQ(fmt::format("{:>25}", t), "  AccessToken(<redacted>)");
  EXPECT_EQ(t.reveal(), "eyJ.secret.sig");
}

}  // namespace
}  // namespace vesk::core::api
