/*
 * Checks the reading of a single role name and the permissions that follow from a comma-separated
 * list of roles.
 */
#include "vesk/domain/roles.hpp"

#include <gtest/gtest.h>

namespace vesk::domain::roles {
namespace {

TEST(Roles, Parse) {
  EXPECT_EQ(parse_role(" member "), Role::Member);
  EXPECT_EQ(parse_role("owner"), Role::Owner);
  // Trimming covers Unicode spaces such as U+2003, not just ASCII ones.
  EXPECT_EQ(parse_role("\u2003viewer\n"), Role::Viewer);
  EXPECT_EQ(parse_role("Member"), std::nullopt);
  EXPECT_EQ(parse_role("members"), std::nullopt);
  EXPECT_EQ(parse_role(""), std::nullopt);
}

TEST(Roles, Questions) {
  struct Case {
    const char* roles;
    bool read, branch, direct, audit, owner;
  };
  // Names are trimmed and their permissions combined; an unknown name or empty entry grants
  // nothing and doesn't spoil the others. A member may read and branch, an admin also gets direct
  // access and audit, and the owner question is true for owner alone.
  const Case cases[] = {
      {"billing", false, false, false, false, false},
      {"billing, viewer", true, false, false, false, false},
      {"x,admin", true, true, true, true, false},
      {"member", true, true, false, false, false},
      {" owner ", true, true, true, true, true},
      {"Owner", false, false, false, false, false},
      {"", false, false, false, false, false},
      {",,", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roles_allow(c.roles, AccessMode::Read), c.read) << c.roles;
    EXPECT_EQ(roles_allow(c.roles, AccessMode::BranchOnly), c.branch) << c.roles;
    EXPECT_EQ(roles_allow(c.roles, AccessMode::Direct), c.direct) << c.roles;
    EXPECT_EQ(roles_manage_audit(c.roles), c.audit) << c.roles;
    EXPECT_EQ(roles_include_owner(c.roles), c.owner) << c.roles;
  }
}

}  // namespace
}  // namespace vesk::domain::roles
