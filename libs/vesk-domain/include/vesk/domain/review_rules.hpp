#pragma once

// Review rules: the check of a rule before it is stored, whether a stored rule covers a
// change, and the automatic decision of a rule's action. Rules are given field by field.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::domain::review_rules {

inline constexpr std::size_t kMaxPathPattern = 4096;
inline constexpr std::int32_t kMinPriority = 1;
inline constexpr std::int32_t kMaxPriority = 100'000;
inline constexpr std::size_t kMaxReviewers = 50;
inline constexpr std::size_t kMaxGroups = 50;

enum class RuleError : std::uint8_t { PathPattern, AppliesTo, Priority, Reviewers, Action };
std::string_view message(RuleError e);

enum class AutoDecision : std::uint8_t { TakeBranch, KeepCurrent };
// "take_branch" or "keep_current".
std::string_view word(AutoDecision d);

// The trimmed path pattern of a rule that may be stored, or the first failing field.
std::expected<std::string, RuleError> validate_rule(std::string_view path_pattern,
                                                    std::string_view applies_to,
                                                    std::string_view action,
                                                    std::optional<std::int32_t> priority,
                                                    std::size_t reviewers, std::size_t groups);

// Whether a stored rule covers a change of `path`; `by_agent` when an agent made the change.
bool rule_applies(std::string_view path_pattern, std::string_view applies_to, std::string_view path,
                  bool by_agent);

// The decision taken without people for the action, or nothing when people decide.
std::optional<AutoDecision> auto_decision(std::string_view action);

}  // namespace vesk::domain::review_rules
