/*
 * Checks the whole filter text for given, blank and missing values, with the pinned driver
 * directive at the end.
 */
#include "vesk/domain/log_filter.hpp"

#include <gtest/gtest.h>

namespace vesk::domain::log_filter {
namespace {

TEST(LogFilter, BuildsTheFilterText) {
  const std::string driver = std::string(kDriverTarget) + "=error";
  // Pins the length of the target, so a changed constant fails here first.
  ASSERT_EQ(kDriverTarget.size(), 22u);
  struct Case {
    std::optional<std::string> value;
    std::string fallback, want;
  };
  // Blank pieces vanish, a driver directive in the value gives way to the pinned one, and with no
  // value and an empty fallback the pinned directive stands alone.
  const Case cases[] = {
      {std::nullopt, "info", "info," + driver},
      {" debug , ,x=trace ", "info", "debug,x=trace," + driver},
      {"debug," + std::string(kDriverTarget) + "=debug", "info", "debug," + driver},
      {std::string(kDriverTarget) + "::sub=trace,y", "", "y," + driver},
      {"   ", "warn", "warn," + driver},
      {std::nullopt, "", driver},
      {std::nullopt, " a ,\u00a0b", "a,b," + driver},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> value;
    if (c.value) value = *c.value;
    EXPECT_EQ(log_filter_spec(value, c.fallback), c.want) << c.value.value_or("(none)");
  }
}

}  // namespace
}  // namespace vesk::domain::log_filter
