/*
 * Checks two kinds of name handling: joining three ids into an object key, where a refusal names
 * the offending part, and mapping characters Windows forbids to private-use characters and back.
 */
#include "vesk/domain/names.hpp"

#include <gtest/gtest.h>

namespace vesk::domain::names {
namespace {

TEST(ObjectKey, Forms) {
  EXPECT_EQ(object_key("o1", "c_2", "v-3"), "objects/o1/c_2/v-3");
  // 64 characters is the longest part accepted; the refusals below use 65.
  const std::string max(64, 'Z');
  EXPECT_EQ(object_key(max, "a", "b"), "objects/" + max + "/a/b");
}

TEST(ObjectKey, RefusesTheFirstBadPart) {
  struct Case {
    std::string org, content, version;
    const char* part;
  };
  const Case cases[] = {
      {"o", std::string(65, 'c'), "v", "content_id"},
      {"o", "c", "", "version_id"},
      {"o/x", "c", "v", "org_id"},
      {"o.x", "c", "v", "org_id"},
      {"é", "c", "v", "org_id"},
      {"o", "c d", "", "content_id"},  // two bad parts: the first is named
  };
  for (const auto& c : cases) {
    const auto r = object_key(c.org, c.content, c.version);
    ASSERT_FALSE(r) << c.part;
    EXPECT_EQ(r.error().part, c.part);
  }
  EXPECT_EQ(object_key("o", std::string(65, 'c'), "v").error().message(),
            "content_id must be 1-64 chars of [A-Za-z0-9_-]");
}

TEST(WindowsNames, MapsForbiddenCharacters) {
  struct Case {
    std::string stored, windows;
  };
  // A mapped character becomes U+F000 plus its code, so ":" (0x3A) becomes U+F03A. Every row is
  // checked in both directions.
  const Case cases[] = {
      {"a:b?", "a\uF03Ab\uF03F"},
      {"\t", "\uF009"},
      {std::string("\0x", 2), "\uF000x"},
      {"\"*<>\\|", "\uF022\uF02A\uF03C\uF03E\uF05C\uF07C"},
      {"d/é.txt", "d/é.txt"},  // "/" and other characters are kept
      {"\x7f", "\x7f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_windows(c.stored), c.windows);
    EXPECT_EQ(from_windows(c.windows), c.stored);
  }
  // The way back covers more than to_windows produces: letters, "." and "/" are restored too,
  // while U+F080 lies past the ASCII range and stays.
  EXPECT_EQ(from_windows("\uF041"), "A");
  EXPECT_EQ(from_windows("\uF02E\uF02E\uF02F"), "../");
  EXPECT_EQ(from_windows("\uF080"), "\uF080");
  EXPECT_EQ(to_windows("a\xff:"), "a\xff\uF03A");  // stray bytes are kept as they are
}

}  // namespace
}  // namespace vesk::domain::names
