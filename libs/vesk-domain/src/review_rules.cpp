/*
 * Validates review rules, tells whether a rule applies to a given change, and maps an action to
 * the decision it makes without people. `validate_rule` uses `auto_decision` to learn whether an
 * action needs reviewers, so a change to that mapping also changes which rules are accepted.
 * Failures come back as a `RuleError`, which `message` puts in words.
 */
#include "vesk/domain/review_rules.hpp"

#include <algorithm>
#include <array>

#include "vesk/domain/text.hpp"
#include "vesk/domain/glob.hpp"

namespace vesk::domain::review_rules {
namespace {

// `auto_decision` gives a decision for three of these; `review` and `always_branch` give none and
// so need people.
constexpr std::array<std::string_view, 5> kActions = {"review", "always_branch", "last_write_wins",
                                                      "auto_take_branch", "auto_keep_current"};

}  // namespace

std::string_view message(RuleError e) {
  switch (e) {
    case RuleError::PathPattern:
      return "the path pattern is empty, too long, or has `..` or control characters";
    case RuleError::AppliesTo:
      return "applies_to is `any`, `agent` or `human`";
    case RuleError::Priority:
      return "priority is 1-100000 (lower runs first)";
    case RuleError::Reviewers:
      return "a rule needs at least one reviewer or group, and at most 50 of each";
    case RuleError::Action:
      return "the action is review, auto_keep_current or auto_take_branch";
  }
  return {};
}

std::string_view word(AutoDecision d) {
  return d == AutoDecision::TakeBranch ? "take_branch" : "keep_current";
}

// Returns the trimmed pattern, which is the text that was checked. Checks run in a fixed order, so
// a rule with several problems reports the first.
std::expected<std::string, RuleError> validate_rule(std::string_view path_pattern,
                                                    std::string_view applies_to,
                                                    std::string_view action,
                                                    std::optional<std::int32_t> priority,
                                                    std::size_t reviewers, std::size_t groups) {
  const std::string_view pattern = text::trim(path_pattern);
  if (!text::is_clean_name(pattern, kMaxPathPattern) || text::has_dot_dot_segment(pattern)) {
    return std::unexpected(RuleError::PathPattern);
  }
  if (applies_to != "any" && applies_to != "agent" && applies_to != "human") {
    return std::unexpected(RuleError::AppliesTo);
  }
  // A missing priority passes; no default is filled in here.
  if (priority && (*priority < kMinPriority || *priority > kMaxPriority)) {
    return std::unexpected(RuleError::Priority);
  }
  // Must come before the reviewer check: an unknown action has no automatic decision either, and
  // with no reviewers it would be reported as `Reviewers`.
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end()) {
    return std::unexpected(RuleError::Action);
  }
  const bool needs_people = !auto_decision(action);
  // One reviewer or one group is enough for `review`, and `auto_keep_current` passes with neither.
  // The upper limits hold for both sorts of action.
  if ((needs_people && reviewers == 0 && groups == 0) || reviewers > kMaxReviewers ||
      groups > kMaxGroups) {
    return std::unexpected(RuleError::Reviewers);
  }
  return std::string(pattern);
}

bool rule_applies(std::string_view path_pattern, std::string_view applies_to, std::string_view path,
                  bool by_agent) {
  // `any` fails both comparisons and so lets agents and humans through.
  if ((applies_to == "agent" && !by_agent) || (applies_to == "human" && by_agent)) return false;
  return glob::PathGlob(path_pattern).matches(path);
}

std::optional<AutoDecision> auto_decision(std::string_view action) {
  if (action == "auto_take_branch" || action == "last_write_wins") return AutoDecision::TakeBranch;
  if (action == "auto_keep_current") return AutoDecision::KeepCurrent;
  return std::nullopt;
}

}  // namespace vesk::domain::review_rules
