/*
 * Builds change pages as JSON text and checks what reading them as ChangesPage yields: the decoded
 * rows, or the exact error text. A row goes into a page as plain text, and a test breaks one part
 * of it at a time. Since row() leaves parent_id out and the reader requires it, a readable row
 * needs kParent among its members. read_error returns "<read>" when the text was read without an
 * error.
 */
#include "vesk/types/changes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "record_support.hpp"

namespace vesk::types {
namespace {

using testing::at;
using testing::kId1;
using testing::kId2;
using testing::kId3;
using testing::read_error;
using testing::uuid;

// A row of `seq` for entry `entry`, without parent_id, with `members` after the others.
std::string row(int seq, std::string_view entry, const std::string& members = "",
                std::string_view op = "delete", std::string_view kind = "file") {
  return R"({"seq":)" + std::to_string(seq) + R"(,"entry_id":")" + std::string(entry) +
         R"(","op":")" + std::string(op) + R"(","version_id":")" + std::string(kId2) +
         R"(","version_number":4,"kind":")" + std::string(kind) +
         R"(","name":"a.txt","created_at":"2024-05-01T12:00:00Z")" + members + "}";
}
// Starts with a comma because row() splices it in right after created_at; further members can be
// appended to it in the same way.
const std::string kParent = R"(,"parent_id":")" + std::string(kId3) + R"(")";

// `tail` stands for everything after last_seq, so a test that passes its own must bring has_more
// along, and "" gives a page without it.
std::string page(const std::string& rows, const std::string& tail = R"(,"has_more":false)") {
  return R"({"status":"ok","changes":[)" + rows + R"(],"next_since":7,"last_seq":9)" + tail + "}";
}

// Both rows carry seq 7 and must both survive in list order. Unknown members are skipped at either
// level, even nested ones, and op takes a word nobody has defined.
TEST(ChangesRead, RowsInListOrder) {
  auto read = json::read<ChangesPage>(
      page(row(7, kId1, kParent + R"(,"author_user_id":null,"x":{"y":[1]})") + "," +
               row(7, kId2, kParent, "unheard-of"),
           R"(,"has_more":true,"extra":null)"));
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(read->changes.size(), 2u);
  const Change& first = read->changes[0];
  EXPECT_EQ(first.seq, 7);
  EXPECT_EQ(first.entry_id, uuid(kId1));
  EXPECT_EQ(first.op, "delete");
  EXPECT_EQ(first.version_number, 4);
  EXPECT_EQ(first.kind, EntryKind::File);
  EXPECT_EQ(first.parent_id, uuid(kId3));
  EXPECT_EQ(first.created_at, at("2024-05-01T12:00:00Z"));
  // A null author_user_id and the two author members that are absent all read as empty.
  EXPECT_FALSE(first.author_user_id || first.author_device_id || first.author_agent_session_id);
  EXPECT_EQ(read->changes[1].entry_id, uuid(kId2));
  EXPECT_EQ(read->changes[1].seq, 7);
  EXPECT_EQ(read->changes[1].op, "unheard-of");
  EXPECT_TRUE(read->has_more);
  EXPECT_EQ(read->next_since, 7);
  EXPECT_EQ(read->last_seq, 9);

  auto empty = json::read<ChangesPage>(page(""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->changes.empty());
  EXPECT_FALSE(empty->has_more);
}

// One bad row costs the whole page; no shorter list comes back. A required member that is null
// fails with a type error, not as a missing field, and a known key may not appear twice.
TEST(ChangesRead, FailuresFailTheWholePage) {
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"no has_more", page(row(1, kId1, kParent), ""), "missing field `has_more`"},
      {"has_more null", page(row(1, kId1, kParent), R"(,"has_more":null)"),
       "invalid type: null, expected a boolean"},
      {"no parent_id", page(row(1, kId1)), "missing field `parent_id`"},
      {"null parent_id", page(row(1, kId1, R"(,"parent_id":null)")),
       "invalid type: null, expected a formatted UUID string"},
      {"kind folder", page(row(1, kId1, kParent, "move", "folder")),
       "unknown variant `folder`, expected `file` or `dir`"},
      {"seq twice", page(row(1, kId1, kParent + R"(,"seq":2)")), "duplicate field `seq`"},
      {"no changes", R"({"status":"ok","next_since":1,"has_more":false,"last_seq":1})",
       "missing field `changes`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ChangesPage>(c.body), c.error) << c.what;
}

// The array form goes by position, with the boolean has_more fourth, so nothing can be left out:
// four elements fail on length before a field is named.
TEST(ChangesRead, ArrayFormNeedsEveryField) {
  EXPECT_EQ(read_error<ChangesPage>(R"(["ok",[],1,false])"),
            "invalid length 4, expected struct ChangesPage with 5 elements");
  EXPECT_EQ(read_error<ChangesPage>(R"(["ok",[],1,false,1])"), "<read>");
}

}  // namespace
}  // namespace vesk::types
