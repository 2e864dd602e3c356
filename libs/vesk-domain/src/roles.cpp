/*
 * Parses role words and answers access questions about a comma-separated list of them. The three
 * public checks differ in the predicate they give `any_role`, which grants access as soon as one
 * known role satisfies it, so a further role can add rights but not take them away.
 */
#include "vesk/domain/roles.hpp"

#include <array>

#include "vesk/domain/text.hpp"

namespace vesk::domain::roles {
namespace {

// The order must match the enumerators of `Role`, since `parse_role` casts the index straight to
// one.
constexpr std::array<std::string_view, 5> kWords = {"owner", "admin", "billing", "member",
                                                    "viewer"};

// Whether some piece of the comma-separated roles is a role word that `yes` accepts.
template <class Pred>
bool any_role(std::string_view roles, Pred yes) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = roles.find(',', start);
    const auto piece = roles.substr(start, comma == std::string_view::npos ? comma : comma - start);
    // Unknown or blank pieces are skipped, so an empty list ends in false.
    if (const auto role = parse_role(piece); role && yes(*role)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

}  // namespace

std::optional<Role> parse_role(std::string_view text) {
  const std::string_view t = text::trim(text);
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (t == kWords[i]) return static_cast<Role>(i);
  }
  return std::nullopt;
}

// With `billing,viewer`, `Read` is allowed through `viewer`, while `BranchOnly` and `Direct` are
// refused.
bool roles_allow(std::string_view roles, AccessMode mode) {
  return any_role(roles, [mode](Role r) {
    switch (mode) {
      case AccessMode::Read:
        return r != Role::Billing;
      case AccessMode::BranchOnly:
        return r == Role::Owner || r == Role::Admin || r == Role::Member;
      case AccessMode::Direct:
        return r == Role::Owner || r == Role::Admin;
    }
    return false;
  });
}

bool roles_manage_audit(std::string_view roles) {
  return any_role(roles, [](Role r) { return r == Role::Owner || r == Role::Admin; });
}

bool roles_include_owner(std::string_view roles) {
  return any_role(roles, [](Role r) { return r == Role::Owner; });
}

}  // namespace vesk::domain::roles
