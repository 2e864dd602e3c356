/*
 * Pins how a search query and a page of results are read from JSON: which members may be missing,
 * how match words become SearchMatch values, and the exact message of a refusal.
 */
#include "vesk/types/search.hpp"

#include <gtest/gtest.h>

#include <string>

#include "record_support.hpp"

namespace vesk::types {
namespace {

using testing::kId1;
using testing::kId2;
using testing::read_error;
using testing::uuid;

TEST(SearchRead, QueryNeedsOnlyQ) {
  auto only_q = json::read<SearchQuery>(R"({"q":"docs/plan"})");
  ASSERT_TRUE(only_q);
  SearchQuery expected;
  expected.q = "docs/plan";
  EXPECT_EQ(*only_q, expected);
  EXPECT_EQ(read_error<SearchQuery>(R"({"kind":"file","limit":5})"), "missing field `q`");
}

// `match` is pasted between the quotes as it is, so it must need no JSON escaping. The rest of the
// result reads well, which leaves `match` as the only possible cause of a refusal.
std::string hit(std::string_view match) {
  return R"({"entry":{"id":")" + std::string(kId1) + R"(","workspace_id":")" + std::string(kId2) +
         R"(","name":"plan.md","kind":"file","deleted_at":null},"path":"docs/plan.md",)"
         R"("workspace_name":"Team","match":")" +
         std::string(match) + R"("})";
}

TEST(SearchRead, PagesAndMatchWords) {
  auto page = json::read<SearchPage>(R"({"status":"ok","results":[)" + hit("name") + "," +
                                     hit("content") + R"(],"next_cursor":"n"})");
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->results.size(), 2u);
  EXPECT_EQ(page->results[0].match, SearchMatch::Name);
  EXPECT_EQ(page->results[1].match, SearchMatch::Content);
  EXPECT_EQ(page->results[0].entry.id, uuid(kId1));
  EXPECT_EQ(page->results[0].path, "docs/plan.md");
  EXPECT_EQ(page->next_cursor, "n");

  // Match words are case-sensitive: `Name` is refused although `name` reads above.
  EXPECT_EQ(read_error<SearchPage>(R"({"status":"ok","results":[)" + hit("Name") + "]}"),
            "unknown variant `Name`, expected one of `name`, `path`, `content`");
}

}  // namespace
}  // namespace vesk::types
