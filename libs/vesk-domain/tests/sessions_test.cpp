/*
 * Checks how the fields of a new session are trimmed, limited in length and refused, with the
 * error naming the field at fault.
 */
#include "vesk/domain/sessions.hpp"

#include <gtest/gtest.h>

namespace vesk::domain::sessions {
namespace {

TEST(ValidateStart, Cleans) {
  // Line breaks inside a command survive, while a tab inside an agent name is refused below. A
  // task made only of Unicode spaces becomes none.
  const auto r = validate_start(" bot ", " run\ntests ", "\u00a0\u2028");
  ASSERT_TRUE(r) << message(r.error());
  EXPECT_EQ(*r, (StartFields{"bot", "run\ntests", std::nullopt}));

  const auto none = validate_start(std::string(200, 'a'), std::nullopt, "  ");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->command, std::nullopt);
  EXPECT_EQ(none->task, std::nullopt);

  std::string long_chars;  // 2,000 characters, 6,000 bytes
  // The euro sign takes three bytes, so this text passes only if the limit of 2,000 counts
  // characters.
  for (int i = 0; i < 2000; ++i) long_chars += "\u20ac";
  EXPECT_TRUE(validate_start("a", long_chars, long_chars));
}

TEST(ValidateStart, Refusals) {
  const std::string long_text(2001, 'x');
  struct Case {
    std::string agent;
    std::optional<std::string> command, task;
    SessionFieldError want;
  };
  // Lengths are one past their limits. In the last row both texts are too long, and the command is
  // reported before the task.
  const Case cases[] = {
      {"   ", {}, {}, SessionFieldError::AgentName},
      {"a\tb", {}, {}, SessionFieldError::AgentName},
      {std::string(201, 'a'), {}, {}, SessionFieldError::AgentName},
      {"a", long_text, {}, SessionFieldError::Command},
      {"a", {}, long_text, SessionFieldError::Task},
      {"a", long_text, long_text, SessionFieldError::Command},
  };
  for (const auto& c : cases) {
    const auto r = validate_start(c.agent, c.command, c.task);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_EQ(message(SessionFieldError::AgentName),
            "agent_name must be 1-200 characters, without control characters");
  EXPECT_EQ(message(SessionFieldError::Command), "command must be at most 2,000 characters");
  EXPECT_EQ(message(SessionFieldError::Task), "task must be at most 2,000 characters");
}

}  // namespace
}  // namespace vesk::domain::sessions
