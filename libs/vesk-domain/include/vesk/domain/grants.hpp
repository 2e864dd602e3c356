#pragma once

// Agent grants: the check of a request to create one, who may mint one, and what an existing
// grant lets its holder read, write, see and list.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/domain/glob.hpp"
#include "vesk/domain/roles.hpp"

namespace vesk::domain::grants {

using GrantMode = roles::AccessMode;

enum class GrantAnswer : std::uint8_t { Refused, Allowed, AllowedAsBranch };

// The compiled globs of a grant, in the grant's order, and its mode.
class GrantScope {
 public:
  GrantScope(std::span<const std::string> globs, GrantMode mode);

  // The answer for one path; `write` asks for writing rather than reading.
  GrantAnswer check(std::string_view path, bool write) const;
  // The answer for a path together with everything below it.
  GrantAnswer check_tree(std::string_view path, bool write) const;
  // Whether the entry at the path is shown; a folder is also shown when entries inside it
  // could match, so that they can be reached.
  bool visible(std::string_view path, bool is_folder) const;
  // Whether the folder at the path may be listed.
  bool can_list(std::string_view path) const;

 private:
  bool any_matches(std::string_view path) const;
  std::vector<glob::PathGlob> globs_;
  GrantMode mode_;
};

inline constexpr std::size_t kMaxAgentName = 200;
inline constexpr std::size_t kMaxGlobs = 100;
inline constexpr std::size_t kMaxGlobLength = 500;
inline constexpr std::int64_t kMinLifetime = 300;
inline constexpr std::int64_t kMaxLifetime = 86400;
inline constexpr std::int64_t kDefaultLifetime = 3600;

enum class ScopeError : std::uint8_t { AgentName, GlobCount, GlobText, Lifetime };
std::string message(ScopeError e);

// A grant request once cleaned.
struct ScopeRequest {
  std::string agent_name;          // trimmed
  std::vector<std::string> globs;  // trimmed; "**" when none were given
  std::int64_t lifetime_seconds = kDefaultLifetime;
  friend bool operator==(const ScopeRequest&, const ScopeRequest&) = default;
};

std::expected<ScopeRequest, ScopeError> validate_scope(
    std::string_view agent_name, std::optional<std::span<const std::string>> globs,
    std::optional<std::int64_t> lifetime_seconds);

// Whether a person with the comma-separated roles may create a grant of the mode.
bool may_mint(std::string_view roles, GrantMode mode);

}  // namespace vesk::domain::grants
