/*
 * Answers what a grant permits by asking its compiled globs about a path and, for writes only, its
 * mode; it also cleans and checks the request for a grant. One matching glob is enough, so their
 * order does not change an answer. validate_scope works on plain text and builds no GrantScope,
 * and the GrantScope constructor repeats none of its checks.
 */
#include "vesk/domain/grants.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "vesk/domain/text.hpp"

namespace vesk::domain::grants {

GrantScope::GrantScope(std::span<const std::string> globs, GrantMode mode) : mode_(mode) {
  // An empty list gives a scope that refuses every path, whereas an empty text compiles to "**"
  // and matches from the root down.
  globs_.reserve(globs.size());
  for (const auto& g : globs) globs_.emplace_back(g);
}

bool GrantScope::any_matches(std::string_view path) const {
  return std::any_of(globs_.begin(), globs_.end(), [&](const auto& g) { return g.matches(path); });
}

GrantAnswer GrantScope::check(std::string_view path, bool write) const {
  if (!any_matches(path)) return GrantAnswer::Refused;
  if (!write) return GrantAnswer::Allowed;
  switch (mode_) {
    case GrantMode::Read:
      return GrantAnswer::Refused;
    case GrantMode::BranchOnly:
      return GrantAnswer::AllowedAsBranch;
    case GrantMode::Direct:
      return GrantAnswer::Allowed;
  }
  // Reached only by a value outside the named modes, which must not grant writing.
  return GrantAnswer::Refused;
}

GrantAnswer GrantScope::check_tree(std::string_view path, bool write) const {
  const bool covered =
      std::any_of(globs_.begin(), globs_.end(), [&](const auto& g) { return g.covers_tree(path); });
  return covered ? check(path, write) : GrantAnswer::Refused;
}

bool GrantScope::visible(std::string_view path, bool is_folder) const {
  return is_folder ? can_list(path) : any_matches(path);
}

bool GrantScope::can_list(std::string_view path) const {
  return std::any_of(globs_.begin(), globs_.end(),
                     [&](const auto& g) { return g.matches(path) || g.may_match_inside(path); });
}

std::string message(ScopeError e) {
  switch (e) {
    case ScopeError::AgentName:
      return fmt::format("agent names are 1-{} characters, without control characters",
                         kMaxAgentName);
    case ScopeError::GlobCount:
      return fmt::format("give 1-{} path globs", kMaxGlobs);
    case ScopeError::GlobText:
      return fmt::format("path globs are 1-{} characters, without control characters or `..`",
                         kMaxGlobLength);
    case ScopeError::Lifetime:
      return fmt::format("grants last {}-{} seconds", kMinLifetime, kMaxLifetime);
  }
  return {};
}

std::expected<ScopeRequest, ScopeError> validate_scope(
    std::string_view agent_name, std::optional<std::span<const std::string>> globs,
    std::optional<std::int64_t> lifetime_seconds) {
  ScopeRequest out;
  // Trimming comes first, so the length limit counts the trimmed name and one of only white space
  // is refused as empty.
  out.agent_name = text::trim(agent_name);
  if (!text::is_clean_name(out.agent_name, kMaxAgentName))
    return std::unexpected(ScopeError::AgentName);

  // A missing list means the whole workspace, but a list that is given and empty is an error.
  if (!globs) {
    out.globs.push_back("**");
  } else {
    if (globs->empty() || globs->size() > kMaxGlobs) return std::unexpected(ScopeError::GlobCount);
    for (const auto& g : *globs) out.globs.emplace_back(text::trim(g));
  }
  for (const auto& g : out.globs) {
    if (!text::is_clean_name(g, kMaxGlobLength) || text::has_dot_dot_segment(g)) {
      return std::unexpected(ScopeError::GlobText);
    }
  }

  out.lifetime_seconds = lifetime_seconds.value_or(kDefaultLifetime);
  // Both bounds are inclusive: 300 passes and 299 is refused.
  if (out.lifetime_seconds < kMinLifetime || out.lifetime_seconds > kMaxLifetime) {
    return std::unexpected(ScopeError::Lifetime);
  }
  return out;
}

bool may_mint(std::string_view roles, GrantMode mode) { return roles::roles_allow(roles, mode); }

}  // namespace vesk::domain::grants
