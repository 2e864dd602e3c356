#pragma once

// An organisation's role words and what a person's roles (one text, the words separated by
// commas) allow.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::domain::roles {

enum class Role : std::uint8_t { Owner, Admin, Billing, Member, Viewer };

// The access modes, weakest first; the same words as the grant modes
// ("read", "branch_only", "direct").
enum class AccessMode : std::uint8_t { Read, BranchOnly, Direct };

// The role named by the text once trimmed of white space; letter case counts.
std::optional<Role> parse_role(std::string_view text);

// read: any role but billing; branch_only: owner, admin or member; direct: owner or admin.
bool roles_allow(std::string_view roles, AccessMode mode);
// Owner or admin.
bool roles_manage_audit(std::string_view roles);
bool roles_include_owner(std::string_view roles);

}  // namespace vesk::domain::roles
