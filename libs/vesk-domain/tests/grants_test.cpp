/*
 * Tests grant scopes, which combine path globs with a mode, and the validation of requests for
 * them. The scope tests ask about single paths, whole trees and what a listing may show; the
 * validation tests pin the defaults, both ends of the limits and the order of the checks. The last
 * test ties the grant modes to role words.
 */
#include "vesk/domain/grants.hpp"

#include <gtest/gtest.h>

namespace vesk::domain::grants {
namespace {

using enum GrantAnswer;

GrantScope scope(std::vector<std::string> globs, GrantMode mode) { return GrantScope(globs, mode); }

// The globs decide first whether a path is in reach at all; the mode then matters for writes. The
// same write to `docs/a.md` is refused under `Read`, becomes a branch under `BranchOnly` and goes
// through under `Direct`.
TEST(GrantScope, CheckFollowsTheMode) {
  struct Case {
    GrantMode mode;
    const char* path;
    bool write;
    GrantAnswer want;
  };
  const Case cases[] = {
      {GrantMode::BranchOnly, "docs/a.md", false, Allowed},
      {GrantMode::BranchOnly, "docs/a.md", true, AllowedAsBranch},
      {GrantMode::BranchOnly, "notes/a.md", false, Refused},
      {GrantMode::Read, "docs/a.md", false, Allowed},
      {GrantMode::Read, "docs/a.md", true, Refused},
      {GrantMode::Direct, "docs/a.md", true, Allowed},
      {GrantMode::Direct, "notes/a.md", true, Refused},
      // a ".." segment never escapes the globs
      {GrantMode::Direct, "docs/../secret/x", false, Refused},
      {GrantMode::Direct, "docs/../secret/x", true, Refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scope({"docs/**"}, c.mode).check(c.path, c.write), c.want)
        << c.path << " write=" << c.write;
  }
  // A scope without globs refuses even a read in the strongest mode.
  EXPECT_EQ(scope({}, GrantMode::Direct).check("docs/a.md", false), Refused);
  // One matching glob is enough, wherever it stands in the list, and case is ignored.
  EXPECT_EQ(scope({"x/**", "DOCS/*.md"}, GrantMode::Direct).check("docs/a.md", true), Allowed);
}

TEST(GrantScope, CheckTreeNeedsACoveringGlob) {
  const auto md = scope({"docs/*.md"}, GrantMode::Direct);
  EXPECT_EQ(md.check("docs/a.md", false), Allowed);
  EXPECT_EQ(md.check_tree("docs", false), Refused);
  EXPECT_EQ(md.check_tree("docs/a.md", false), Refused);

  const auto tree = scope({"docs/**"}, GrantMode::BranchOnly);
  EXPECT_EQ(tree.check_tree("docs", false), Allowed);
  // Once a tree is covered, the mode treats a write as it does for a single path.
  EXPECT_EQ(tree.check_tree("docs", true), AllowedAsBranch);
  EXPECT_EQ(tree.check_tree("docs/x/..", false), Refused);
  EXPECT_EQ(scope({"docs/**"}, GrantMode::Read).check_tree("docs", true), Refused);
}

TEST(GrantScope, VisibleAndCanList) {
  const auto md = scope({"docs/*.md"}, GrantMode::Read);
  // With the flag set, `docs` shows because something inside it may match; without it, the path
  // itself has to match, and `docs` doesn't.
  EXPECT_TRUE(md.visible("docs", true));
  EXPECT_TRUE(md.can_list("docs"));
  EXPECT_FALSE(md.visible("docs", false));
  EXPECT_TRUE(md.visible("docs/a.md", false));
  EXPECT_FALSE(md.visible("other", true));
  EXPECT_FALSE(md.can_list("other"));
  EXPECT_TRUE(md.can_list(""));  // the root leads to docs

  const auto tree = scope({"docs/**"}, GrantMode::Read);
  EXPECT_FALSE(tree.visible("docs/../secret", true));
  EXPECT_FALSE(tree.visible("docs/../secret/x", false));
  EXPECT_FALSE(tree.can_list("docs/../secret"));

  // Without globs even the root stays hidden.
  EXPECT_FALSE(scope({}, GrantMode::Read).visible("", true));
}

TEST(ValidateScope, CleansAndDefaults) {
  // The no-break space shows that trimming knows Unicode spaces. Missing globs become `**` and a
  // missing lifetime becomes 3600 seconds.
  const auto r = validate_scope("  bot\u00a0", std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << message(r.error());
  EXPECT_EQ(*r, (ScopeRequest{"bot", {"**"}, 3600}));

  const std::vector<std::string> globs = {" docs/** ", "\t*.md"};
  // Sits on two limits at once: the longest name, 200 characters, and the shortest lifetime, 300
  // seconds. The next check but two takes the other end, with 100 globs and 86400 seconds.
  const auto g = validate_scope(std::string(200, 'n'), globs, 300);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->globs, (std::vector<std::string>{"docs/**", "*.md"}));
  EXPECT_EQ(g->lifetime_seconds, 300);
  EXPECT_TRUE(validate_scope("é", std::vector<std::string>(100, "a"), 86400));
  // 200 characters of two bytes each
  std::string wide;
  // 400 bytes but 200 characters, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 200; ++i) wide += "é";
  EXPECT_TRUE(validate_scope(wide, std::nullopt, std::nullopt));
  EXPECT_TRUE(validate_scope("a", std::vector<std::string>{std::string(500, 'g')}, std::nullopt));
}

// The limits are tested one step outside: 201, 101, 501, 299 and 86401. U+0085 is also white
// space, so it sits mid-name, where trimming can't remove it. The last row breaks two rules and
// must report the name.
TEST(ValidateScope, Refusals) {
  using G = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string agent;
    // `{}` in a row means no globs given, which would get the default; `G{}` is a list that was
    // given but is empty, and is refused.
    std::optional<G> globs;
    std::optional<std::int64_t> lifetime;
    ScopeError want;
  };
  const Case cases[] = {
      {"long name", std::string(201, 'n'), {}, {}, ScopeError::AgentName},
      {"blank name", "   ", {}, {}, ScopeError::AgentName},
      {"C1 control in name", "a\u0085b", {}, {}, ScopeError::AgentName},
      {"DEL in name", "a\x7f", {}, {}, ScopeError::AgentName},
      {"no globs", "a", G{}, {}, ScopeError::GlobCount},
      {"101 globs", "a", G(101, "x"), {}, ScopeError::GlobCount},
      {"dot-dot", "a", G{"a/../b"}, {}, ScopeError::GlobText},
      {"leading dot-dot", "a", G{"../b"}, {}, ScopeError::GlobText},
      {"blank glob", "a", G{"ok", "   "}, {}, ScopeError::GlobText},
      {"long glob", "a", G{std::string(501, 'g')}, {}, ScopeError::GlobText},
      {"control in glob", "a", G{"a\nb"}, {}, ScopeError::GlobText},
      {"short life", "a", {}, 299, ScopeError::Lifetime},
      {"long life", "a", {}, 86401, ScopeError::Lifetime},
      {"name before lifetime", "", {}, 1, ScopeError::AgentName},
  };
  for (const auto& c : cases) {
    std::optional<std::span<const std::string>> globs;
    // Makes a span over the row's own vector, which outlives the call.
    if (c.globs) globs = *c.globs;
    const auto r = validate_scope(c.agent, globs, c.lifetime);
    // Stops the test here on success, because `error()` may be read just when there is no value.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
}

TEST(ValidateScope, Messages) {
  EXPECT_EQ(message(ScopeError::AgentName),
            "agent names are 1-200 characters, without control characters");
  EXPECT_EQ(message(ScopeError::GlobCount), "give 1-100 path globs");
  EXPECT_EQ(message(ScopeError::GlobText),
            "path globs are 1-500 characters, without control characters or `..`");
  EXPECT_EQ(message(ScopeError::Lifetime), "grants last 300-86400 seconds");
}

// Checks both sides of a role's limit: `viewer` may mint `Read` but not `BranchOnly`, and `member`
// `BranchOnly` but not `Direct`. `billing` can't even mint `Read`.
TEST(MayMint, FollowsTheRoles) {
  EXPECT_TRUE(may_mint("viewer", GrantMode::Read));
  EXPECT_FALSE(may_mint("viewer", GrantMode::BranchOnly));
  EXPECT_TRUE(may_mint("member", GrantMode::BranchOnly));
  EXPECT_FALSE(may_mint("member", GrantMode::Direct));
  EXPECT_TRUE(may_mint("admin", GrantMode::Direct));
  EXPECT_FALSE(may_mint("billing", GrantMode::Read));
}

}  // namespace
}  // namespace vesk::domain::grants
