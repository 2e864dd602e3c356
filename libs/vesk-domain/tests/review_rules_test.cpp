/*
 * Pins down how review rules are validated, matched and turned into automatic decisions.
 * validate_rule gives the pattern to store or the first error, rule_applies tests a pattern and an
 * audience word against a path and its author, and auto_decision maps an action to a decision or
 * to none. The tables mostly sit on the limits, so a changed bound or a reordered check shows up
 * as a failed row.
 */
#include "vesk/domain/review_rules.hpp"

#include <gtest/gtest.h>

namespace vesk::domain::review_rules {
namespace {

TEST(ReviewRules, ValidateAccepts) {
  struct Case {
    const char* pattern;
    const char* action;
    std::optional<std::int32_t> priority;
    std::size_t reviewers, groups;
    const char* stored;
  };
  // The stored pattern is trimmed. Priorities 1 and 100000 are the two ends of the range, and none
  // at all is fine too. The automatic actions and last_write_wins need no reviewer, while a single
  // group is enough for always_branch.
  const Case cases[] = {
      {" docs/** ", "review", std::nullopt, 1, 0, "docs/**"},
      {"**", "auto_keep_current", 1, 0, 0, "**"},
      {"**", "auto_take_branch", 100000, 0, 0, "**"},
      {"**", "last_write_wins", std::nullopt, 0, 0, "**"},
      {"**", "always_branch", std::nullopt, 0, 1, "**"},
      {"a", "review", std::nullopt, 50, 50, "a"},
  };
  for (const auto& c : cases) {
    const auto r = validate_rule(c.pattern, "any", c.action, c.priority, c.reviewers, c.groups);
    // The streamed text is evaluated only when the assertion fails, which is when r.error() may be
    // read.
    ASSERT_TRUE(r) << c.pattern << " " << c.action << ": " << message(r.error());
    EXPECT_EQ(*r, c.stored);
  }
  EXPECT_TRUE(validate_rule(std::string(4096, 'p'), "human", "review", {}, 1, 0));
  EXPECT_TRUE(validate_rule("x", "agent", "review", {}, 1, 0));
}

TEST(ReviewRules, ValidateRefuses) {
  struct Case {
    std::string pattern;
    const char* applies_to;
    const char* action;
    std::optional<std::int32_t> priority;
    std::size_t reviewers, groups;
    RuleError want;
  };
  // Unlike the pattern, applies_to is not trimmed, and both it and the action are case-sensitive.
  // A priority of 0 is refused although an absent one is accepted. The limit of 50 reviewers holds
  // even for an action that needs none. "merge" without reviewers reports the action, not the
  // reviewers. U+009F is a control character outside ASCII, two bytes in UTF-8.
  const Case cases[] = {
      {"docs/../x", "any", "review", {}, 1, 0, RuleError::PathPattern},
      {"  ", "any", "review", {}, 1, 0, RuleError::PathPattern},
      {std::string(4097, 'p'), "any", "review", {}, 1, 0, RuleError::PathPattern},
      {"a\u009fb", "any", "review", {}, 1, 0, RuleError::PathPattern},
      {"**", "Any", "review", {}, 1, 0, RuleError::AppliesTo},
      {"**", " any", "review", {}, 1, 0, RuleError::AppliesTo},
      {"**", "any", "review", 0, 1, 0, RuleError::Priority},
      {"**", "any", "review", 100001, 1, 0, RuleError::Priority},
      {"**", "any", "review", {}, 0, 0, RuleError::Reviewers},
      {"**", "any", "always_branch", {}, 0, 0, RuleError::Reviewers},
      {"**", "any", "auto_keep_current", {}, 51, 0, RuleError::Reviewers},
      {"**", "any", "review", {}, 1, 51, RuleError::Reviewers},
      {"**", "any", "merge", {}, 0, 0, RuleError::Action},
      {"**", "any", "Review", {}, 1, 0, RuleError::Action},
  };
  for (const auto& c : cases) {
    const auto r =
        validate_rule(c.pattern, c.applies_to, c.action, c.priority, c.reviewers, c.groups);
    // The pattern is cut to 20 characters because one row holds 4,097 of them.
    ASSERT_FALSE(r) << c.pattern.substr(0, 20) << " " << c.applies_to << " " << c.action;
    EXPECT_EQ(r.error(), c.want) << c.pattern.substr(0, 20) << " " << c.action;
  }
}

TEST(ReviewRules, Messages) {
  EXPECT_EQ(message(RuleError::PathPattern),
            "the path pattern is empty, too long, or has `..` or control characters");
  EXPECT_EQ(message(RuleError::AppliesTo), "applies_to is `any`, `agent` or `human`");
  EXPECT_EQ(message(RuleError::Priority), "priority is 1-100000 (lower runs first)");
  EXPECT_EQ(message(RuleError::Reviewers),
            "a rule needs at least one reviewer or group, and at most 50 of each");
  EXPECT_EQ(message(RuleError::Action),
            "the action is review, auto_keep_current or auto_take_branch");
}

TEST(ReviewRules, Applies) {
  struct Case {
    const char* pattern;
    const char* applies_to;
    const char* path;
    bool by_agent;
    bool want;
  };
  const Case cases[] = {
      {"docs/**", "any", "docs/a.md", true, true},
      {"docs/**", "any", "docs/a.md", false, true},
      {"docs/**", "agent", "docs/a.md", false, false},
      {"docs/**", "agent", "docs/a.md", true, true},
      {"**", "human", "anything", true, false},
      {"**", "human", "anything", false, true},
      {"**", "other", "x", true, true},  // any other word covers both
      {"docs/**", "any", "other/a.md", false, false},
      {"docs/**", "any", "docs/../secret/x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rule_applies(c.pattern, c.applies_to, c.path, c.by_agent), c.want)
        << c.pattern << " " << c.applies_to << " " << c.path << " agent=" << c.by_agent;
  }
}

TEST(ReviewRules, AutoDecision) {
  EXPECT_EQ(auto_decision("auto_take_branch"), AutoDecision::TakeBranch);
  // Two actions share one decision, so word() can't give back the stored action: last_write_wins
  // comes out as "take_branch".
  EXPECT_EQ(auto_decision("last_write_wins"), AutoDecision::TakeBranch);
  EXPECT_EQ(auto_decision("auto_keep_current"), AutoDecision::KeepCurrent);
  // No decision is the answer for known actions without an automatic outcome and for unknown words
  // alike.
  EXPECT_EQ(auto_decision("review"), std::nullopt);
  EXPECT_EQ(auto_decision("always_branch"), std::nullopt);
  EXPECT_EQ(auto_decision("x"), std::nullopt);
  EXPECT_EQ(word(AutoDecision::TakeBranch), "take_branch");
  EXPECT_EQ(word(AutoDecision::KeepCurrent), "keep_current");
}

}  // namespace
}  // namespace vesk::domain::review_rules
