/*
 * Pins down the JSON form of the file-system records: what requests look like when written, how
 * long lists are cut into several requests, and what responses are accepted or refused when read.
 * Request tests compare json::write output with literal text, so member order, spelled-out nulls
 * and missing whitespace all count. Split tests look at the size and the order of the pieces.
 * Response tests build bodies from small string helpers that leave a gap for extra members, then
 * read them either with json::read for the values or with read_error for the message. The tests
 * share only constants and these helpers, so they can run in any order.
 */
#include "vesk/types/fs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_support.hpp"

namespace vesk::types {
namespace {

using testing::at;
using testing::kId1;
using testing::kId2;
using testing::kId3;
using testing::read_error;
using testing::uuid;

// ---------------------------------------------------------------------------------------
// Written bodies

struct WriteCase {
  const char* what;
  // Filled by json::write while the table is being built, so rows with different request types fit
  // in one array.
  std::string written;
  std::string expected;
};

// An absent optional is written as null and its key is kept, as in both MoveEntry rows. The delete
// row uses the largest signed 64-bit value, whose last digits would be lost if it passed through a
// double. In the stat row b comes before a in the output too: writing keeps the given order, and
// sorting is left to StatMany::split.
TEST(FsWrite, RequestBodiesAreByteExact) {
  const Uuid a = uuid("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");  // written lower case
  const Uuid b = uuid(kId2);
  const std::string a_text = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  // Used as expected output, so kId2 must already be spelled the way the writer spells ids: lower
  // case with hyphens.
  const std::string b_text(kId2);
  const WriteCase cases[] = {
      {"create folder", json::write(CreateFolder{a, "Plans"}),
       R"({"parent_id":")" + a_text + R"(","name":"Plans"})"},
      {"rename without move", json::write(MoveEntry{3, std::nullopt, "new.txt"}),
       R"({"expected_version":3,"new_parent_id":null,"new_name":"new.txt"})"},
      {"move keeping the name", json::write(MoveEntry{4, b, std::nullopt}),
       R"({"expected_version":4,"new_parent_id":")" + b_text + R"(","new_name":null})"},
      {"move with neither", json::write(MoveEntry{-1, std::nullopt, std::nullopt}),
       R"({"expected_version":-1,"new_parent_id":null,"new_name":null})"},
      {"delete", json::write(DeleteEntry{9223372036854775807}),
       R"({"expected_version":9223372036854775807})"},
      {"stat two ids", json::write(StatMany{{b, a}}),
       R"({"ids":[")" + b_text + R"(",")" + a_text + R"("]})"},
      {"empty batch", json::write(BatchCommit{}), R"({"ops":[]})"},
      {"create workspace", json::write(CreateWorkspace{"Team"}), R"({"name":"Team"})"},
      {"rename workspace", json::write(RenameWorkspace{"Team"}), R"({"name":"Team"})"},
      {"search settings", json::write(SearchSettings{true}), R"({"content_search":true})"},
      {"restore without version", json::write(RestoreEntry{}), R"({"version":null})"},
      {"restore version 2", json::write(RestoreEntry{2}), R"({"version":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.what;
}

// The tag comes first, then the fields of the chosen alternative, with idempotency_key at the end
// as null when there is no key. The order of the expected text is therefore part of the check.
TEST(FsWrite, BatchOpsPutTheTagFirstAndTheKeyLast) {
  const Uuid a = uuid(kId1), b = uuid(kId2), c = uuid(kId3);
  // The braces nest as record, then its list, then one BatchOp around each alternative. The
  // one-operation case further down needs the same three levels.
  BatchCommit batch{{
      {BatchOp::CreateFolder{a, "docs", "k1"}},
      {BatchOp::Move{b, 5, c, "x", "k2"}},
      {BatchOp::Move{b, 6, std::nullopt, std::nullopt, std::nullopt}},
      {BatchOp::Delete{c, 7, "k3"}},
  }};
  const std::string sa(kId1), sb(kId2), sc(kId3);
  EXPECT_EQ(
      json::write(batch),
      R"({"ops":[)"
      R"({"op":"create_folder","parent_id":")" +
          sa +
          R"(","name":"docs","idempotency_key":"k1"},)"
          R"({"op":"move","entry_id":")" +
          sb + R"(","expected_version":5,"new_parent_id":")" + sc +
          R"(","new_name":"x","idempotency_key":"k2"},)"
          R"({"op":"move","entry_id":")" +
          sb +
          R"(","expected_version":6,"new_parent_id":null,"new_name":null,"idempotency_key":null},)"
          R"({"op":"delete","entry_id":")" +
          sc + R"(","expected_version":7,"idempotency_key":"k3"}]})");

  // One operation is still a list of one element.
  EXPECT_EQ(json::write(BatchCommit{{{BatchOp::Delete{c, 1, std::nullopt}}}}),
            R"({"ops":[{"op":"delete","entry_id":")" + sc +
                R"(","expected_version":1,"idempotency_key":null}]})");
}

TEST(FsWrite, NamesAreEscapedAndReadBackUnchanged) {
  // The slash also ends the \x1f escape. A hex escape takes every hex digit that follows it, so a
  // letter from a to f placed there would change the byte.
  const std::string name = "a \"q\" \\ b\t\x1f/Ünïcødé";
  const std::string body = json::write(CreateFolder{uuid(kId1), name});
  EXPECT_EQ(body, R"({"parent_id":")" + std::string(kId1) +
                      R"(","name":"a \"q\" \\ b\t\u001f/Ünïcødé"})");
  auto back = json::read<CreateFolder>(body);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->name, name);
}

// ---------------------------------------------------------------------------------------
// Splitting requests

using Sizes = std::vector<std::size_t>;

// The number of items in each request.
template <class Request, class List>
Sizes sizes(const std::vector<Request>& requests, List Request::*list) {
  // The list is chosen by a pointer to member, so the same helper measures BatchCommit::ops and
  // StatMany::ids.
  Sizes out;
  for (const auto& r : requests) out.push_back((r.*list).size());
  return out;
}

// Every operation names the same entry, and expected_version carries its position from 0 to n - 1.
// That number is what lets a test see whether the order survived a split.
std::vector<BatchOp> deletes(std::size_t n) {
  std::vector<BatchOp> ops;
  for (std::size_t i = 0; i < n; ++i) {
    ops.push_back({BatchOp::Delete{uuid(kId1), static_cast<std::int64_t>(i), std::nullopt}});
  }
  return ops;
}

// The sizes sit on both sides of the limit: 200 operations still fit in one batch, and 401 need
// three, of 200, 200 and 1.
TEST(FsSplit, BatchesHoldAtMost200OperationsInOrder) {
  // No operations means no request at all, not one request with an empty list.
  EXPECT_TRUE(BatchCommit::split({}).empty());
  EXPECT_EQ(sizes(BatchCommit::split(deletes(1)), &BatchCommit::ops), (Sizes{1}));
  EXPECT_EQ(sizes(BatchCommit::split(deletes(200)), &BatchCommit::ops), (Sizes{200}));
  auto three = BatchCommit::split(deletes(401));
  EXPECT_EQ(sizes(three, &BatchCommit::ops), (Sizes{200, 200, 1}));
  // Counts on across the batches, so the second must start at 200 and the third must hold
  // operation 400. A lost, repeated or moved operation breaks the run.
  std::int64_t expected = 0;
  for (const auto& batch : three) {
    for (const auto& op : batch.ops) {
      EXPECT_EQ(std::get<BatchOp::Delete>(op.op).expected_version, expected++);
    }
  }
}

// Puts n in the first four bytes with the highest byte first, so comparing ids byte by byte gives
// the same order as comparing the numbers. For example 1000 is 0x3e8 and gives 00 00 03 e8. With
// the low byte first, 256 would sort before 1.
Uuid nth_id(std::uint32_t n) {
  Uuid id;
  id.bytes[0] = static_cast<std::uint8_t>(n >> 24);  // leading byte decides the order
  id.bytes[1] = static_cast<std::uint8_t>(n >> 16);
  id.bytes[2] = static_cast<std::uint8_t>(n >> 8);
  id.bytes[3] = static_cast<std::uint8_t>(n);
  id.bytes[15] = 0xff;
  return id;
}

// Repeats have to go before the cut is made. The input holds 2,001 ids plus 201 repeats (0, 10, up
// to 2000), 2,202 in all. Cutting first would leave 202 ids in the third request instead of 1.
TEST(FsSplit, StatsAreSortedDeduplicatedAndCutAt1000) {
  EXPECT_TRUE(StatMany::split({}).empty());

  // 2,001 distinct ids given backwards, every tenth one twice.
  std::vector<Uuid> ids;
  // The test runs before the decrement, so the body sees 2000 down to 0 and the unsigned counter
  // never wraps while it is in use.
  for (std::uint32_t n = 2001; n-- > 0;) {
    ids.push_back(nth_id(n));
    if (n % 10 == 0) ids.push_back(nth_id(n));
  }
  auto requests = StatMany::split(ids);
  // Stops the test on a mismatch, because the text comparison below indexes into the first
  // request.
  ASSERT_EQ(sizes(requests, &StatMany::ids), (Sizes{1000, 1000, 1}));
  std::uint32_t n = 0;
  for (const auto& r : requests) {
    // The counter runs on from one request to the next, so the ids must be in order over the whole
    // result and not just inside each request. The single id in the last request has to be number
    // 2000.
    for (const auto& id : r.ids) EXPECT_EQ(id, nth_id(n++));
  }
  // Byte order is the order of the text.
  EXPECT_LT(requests[0].ids[0].to_string(), requests[0].ids[1].to_string());

  // Depends on kId1 sorting before kId2. The repeated kId2 stands at both ends of the input, so
  // dropping only neighbouring repeats without sorting first would keep both.
  auto two = StatMany::split({uuid(kId2), uuid(kId1), uuid(kId2)});
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].ids, (std::vector<Uuid>{uuid(kId1), uuid(kId2)}));
}

// ---------------------------------------------------------------------------------------
// Entries

std::string entry_body(const std::string& members) {
  // The extra members follow workspace_id directly, so a non-empty argument must begin with its
  // own comma. The entry, the list and the body are closed here.
  return R"({"status":"ok","entries":[{"id":")" + std::string(kId1) + R"(","workspace_id":")" +
         std::string(kId2) + R"(")" + members + "}]}";
}

// How error is compared depends on the test: whole text in most, only the start of the message in
// the commit failures, and in EntryKeysAndKinds an empty string asks for a failure of any wording.
struct ReadCase {
  const char* what;
  std::string body;
  std::string error;  // "<read>" when the body reads
};

// deleted_at may be null but its key must be there, while parent_id can be left out, as the second
// row shows. When several keys are missing, the message names the first in record order, hence
// name before deleted_at. Kind words are matched exactly, including case.
TEST(FsRead, EntryKeysAndKinds) {
  const std::string parent = R"(,"parent_id":")" + std::string(kId3) + R"(")";
  const ReadCase cases[] = {
      {"no deleted_at", entry_body(parent + R"(,"name":"a","kind":"file")"),
       "missing field `deleted_at`"},
      {"deleted_at null", entry_body(R"(,"name":"a","kind":"file","deleted_at":null)"), "<read>"},
      {"no name nor deleted_at", entry_body(R"(,"kind":"file")"), "missing field `name`"},
      {"kind folder", entry_body(R"(,"name":"a","kind":"folder","deleted_at":null)"),
       "unknown variant `folder`, expected `file` or `dir`"},
      {"kind File", entry_body(R"(,"name":"a","kind":"File","deleted_at":null)"),
       "unknown variant `File`, expected `file` or `dir`"},
      {"bad deleted_at", entry_body(R"(,"name":"a","kind":"dir","deleted_at":"yesterday")"), ""},
      {"deleted_at twice",
       entry_body(R"(,"name":"a","kind":"dir","deleted_at":null,"deleted_at":null)"),
       "duplicate field `deleted_at`"},
  };
  for (const auto& c : cases) {
    auto got = read_error<EntryList>(c.body);
    // read_error gives "<read>" when the body is accepted, so any other text proves a refusal
    // without tying the test to the wording of the date error.
    if (c.error.empty()) {
      EXPECT_NE(got, "<read>") << c.what;
    } else {
      EXPECT_EQ(got, c.error) << c.what;
    }
  }
}

// Optional values come out the same whether their key is missing or null. The check compares the
// whole entry, so a field that told the two apart would show up.
TEST(FsRead, EntryOptionalValues) {
  auto bare = json::read<EntryList>(entry_body(R"(,"name":"a","kind":"dir","deleted_at":null)"));
  ASSERT_TRUE(bare) << bare.error().to_string();
  // Refers into bare, which has to outlive it.
  const Entry& e = bare->entries.at(0);
  EXPECT_EQ(e.kind, EntryKind::Dir);
  EXPECT_FALSE(e.parent_id);
  EXPECT_FALSE(e.version);
  EXPECT_FALSE(e.deleted_at);

  auto nulls = json::read<EntryList>(
      entry_body(R"(,"parent_id":null,"name":"a","kind":"dir","version":null,"deleted_at":null)"));
  ASSERT_TRUE(nulls) << nulls.error().to_string();
  EXPECT_EQ(*nulls, *bare);

  // The unknown member x holds a nested list and object, which must be skipped without disturbing
  // the rest.
  auto deleted = json::read<EntryList>(
      entry_body(R"(,"name":"a","kind":"file","deleted_at":"2024-05-01T12:00:00Z","x":[1,{}])"));
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ(deleted->entries.at(0).kind, EntryKind::File);
  EXPECT_EQ(deleted->entries.at(0).deleted_at, at("2024-05-01T12:00:00Z"));

  // The array form: all seven values, deleted_at included.
  const std::string array = R"({"status":"ok","entries":[[")" + std::string(kId1) + R"(",")" +
                            std::string(kId2) + R"(",null,"a","dir",null)";
  // The text built above is left open after six values, so ",null" supplies the seventh. Closing
  // it at once gives the short form, which is refused even though the value left off could be
  // null.
  EXPECT_EQ(read_error<EntryList>(array + ",null]]}"), "<read>");
  EXPECT_EQ(read_error<EntryList>(array + "]]}"),
            "invalid length 6, expected struct Entry with 7 elements");
}

std::string version_body(const std::string& members) {
  // The version object stays open until members has been added, so the same leading comma is
  // needed here. The entry around it is complete, which means an error can only come from the
  // version.
  return entry_body(R"(,"name":"a","kind":"file","deleted_at":null,"version":{"id":")" +
                    std::string(kId3) + R"(","number":2)" + members + "}");
}

TEST(FsRead, VersionInfo) {
  // Unlike the kind of an entry, the kind of a version is kept as plain text, so a word nobody has
  // listed still reads.
  for (const char* kind : {"tombstone", "normal", "something-else"}) {
    auto page = json::read<EntryList>(version_body(R"(,"kind":")" + std::string(kind) +
                                                   R"(","created_at":"2024-05-01T12:00:00Z")"));
    ASSERT_TRUE(page) << page.error().to_string();
    const VersionInfo& v = *page->entries.at(0).version;
    EXPECT_EQ(v.kind, kind);
    EXPECT_EQ(v.number, 2);
    // One check covers all five optional fields: any that is set makes it fail, though the failure
    // does not say which.
    EXPECT_FALSE(v.size || v.sha256 || v.author_user_id || v.author_device_id ||
                 v.author_agent_session_id);
  }
  // created_at is not optional, so null is refused as a wrong type rather than taken as absent.
  EXPECT_EQ(read_error<EntryList>(version_body(R"(,"kind":"normal","created_at":null)")),
            "invalid type: null, expected an RFC 3339 date and time");
  EXPECT_EQ(read_error<EntryList>(version_body(R"(,"created_at":"2024-05-01T12:00:00Z")")),
            "missing field `kind`");
}

TEST(FsRead, EntryPagesAndLists) {
  // A missing next_cursor and a null one both mean that there is none. The entries key has no such
  // freedom: leaving it out or setting it to null is an error, and only [] is an empty page.
  for (const char* tail : {"", R"(,"next_cursor":null)"}) {
    auto last = json::read<EntryPage>(std::string(R"({"status":"ok","entries":[])") + tail + "}");
    ASSERT_TRUE(last) << last.error().to_string();
    EXPECT_TRUE(last->entries.empty());
    EXPECT_FALSE(last->next_cursor);
  }
  auto more = json::read<EntryPage>(R"({"status":"ok","entries":[],"next_cursor":"c/1 2"})");
  ASSERT_TRUE(more);
  // The cursor is kept exactly as received, slash and space included.
  EXPECT_EQ(more->next_cursor, "c/1 2");
  EXPECT_EQ(read_error<EntryPage>(R"({"status":"ok"})"), "missing field `entries`");
  EXPECT_EQ(read_error<EntryList>(R"({"status":"ok","entries":null})"),
            "invalid type: null, expected a sequence");
}

// ---------------------------------------------------------------------------------------
// Commit results

TEST(FsRead, CommitResponses) {
  auto bare = json::read<CommitResponse>(R"({"status":"ok"})");
  ASSERT_TRUE(bare);
  // Holds only if a default CommitResponse has status ok and nothing else set. A field added later
  // with another default would make this fail.
  EXPECT_EQ(*bare, CommitResponse{});

  auto branched = json::read<CommitResponse>(R"({"status":"branched","branch_id":")" +
                                             std::string(kId1) + R"(","conflict_id":")" +
                                             std::string(kId2) + R"(","extra":{"a":[]}})");
  ASSERT_TRUE(branched);
  EXPECT_EQ(branched->status, Status::Branched);
  EXPECT_EQ(branched->branch_id, uuid(kId1));
  EXPECT_EQ(branched->conflict_id, uuid(kId2));
  EXPECT_FALSE(branched->seq);

  auto conflict = json::read<CommitResponse>(
      R"({"status":"name_conflict","code":"name_taken","message":"taken","existing_entry_id":")" +
      std::string(kId3) + R"("})");
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->status, Status::NameConflict);
  EXPECT_EQ(conflict->code, ErrorCode::NameTaken);
  EXPECT_EQ(conflict->message, "taken");
  EXPECT_EQ(conflict->existing_entry_id, uuid(kId3));

  // Null stands for no code, while an unlisted word is an error, as the next test shows.
  auto null_code = json::read<CommitResponse>(R"({"status":"ok","code":null})");
  ASSERT_TRUE(null_code);
  EXPECT_FALSE(null_code->code);
}

TEST(FsRead, CommitResponseFailuresFailTheWholeBatch) {
  const ReadCase cases[] = {
      {"unknown code", R"({"status":"ok","code":"nope"})", "unknown variant `nope`"},
      {"no status", R"({"code":null})", "missing field `status`"},
  };
  for (const auto& c : cases) {
    // Only the start is compared, because the unknown-variant message goes on to list every
    // accepted word.
    EXPECT_EQ(read_error<CommitResponse>(c.body).substr(0, c.error.size()), c.error) << c.what;
    // A good result stands before the bad one, so the failure shows that no partial list is
    // returned. The batch has a status of its own, so the missing-status message can only come
    // from the element.
    const std::string batch = R"({"status":"ok","results":[{"status":"ok"},)" + c.body + "]}";
    EXPECT_EQ(read_error<BatchResponse>(batch).substr(0, c.error.size()), c.error) << c.what;
  }
  auto empty = json::read<BatchResponse>(R"({"status":"ok","results":[],"x":1})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->results.empty());
  EXPECT_EQ(read_error<BatchResponse>(R"({"status":"ok"})"), "missing field `results`");
}

// ---------------------------------------------------------------------------------------
// Workspaces

std::string workspace(const std::string& members) {
  // Same pattern as entry_body: members needs a leading comma, and the object is closed here.
  return R"({"id":")" + std::string(kId1) + R"(","org_id":")" + std::string(kId2) + R"(")" +
         members + "}";
}
// The remaining required members. It leaves out region_lock and content_search so that a test can
// add either without making a duplicate.
const std::string kRest = R"(,"name":"Team","root_entry_id":")" + std::string(kId3) +
                          R"(","created_at":"2024-05-01T12:00:00Z")";

// The three workspaces differ only in the two optional members: the first has neither, the second
// has a null lock and a true flag, and the third has a lock of arbitrary text, which is not
// checked against a list.
TEST(FsRead, WorkspaceDefaultsAndAbsences) {
  auto list =
      json::read<WorkspaceList>(R"({"status":"ok","workspaces":[)" + workspace(kRest) + "," +
                                workspace(kRest + R"(,"region_lock":null,"content_search":true)") +
                                "," + workspace(kRest + R"(,"region_lock":"eu anything")") + "]}");
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->workspaces.size(), 3u);
  EXPECT_FALSE(list->workspaces[0].content_search);
  EXPECT_FALSE(list->workspaces[0].region_lock);
  EXPECT_TRUE(list->workspaces[1].content_search);
  EXPECT_FALSE(list->workspaces[1].region_lock);
  EXPECT_EQ(list->workspaces[2].region_lock, "eu anything");
  EXPECT_EQ(list->workspaces[2].root_entry_id, uuid(kId3));

  auto empty = json::read<WorkspaceList>(R"({"status":"ok","workspaces":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->workspaces.empty());
}

TEST(FsRead, WorkspaceFailures) {
  const std::string wrap = R"({"status":"ok","workspace":)";
  // content_search may be left out but may not be null, since the default applies only to a
  // missing key. The row without name and created_at expects name, the first in record order.
  const ReadCase cases[] = {
      {"content_search null", wrap + workspace(kRest + R"(,"content_search":null)") + "}",
       "invalid type: null, expected a boolean"},
      {"no name nor created_at",
       wrap + workspace(R"(,"root_entry_id":")" + std::string(kId3) + R"(")") + "}",
       "missing field `name`"},
      {"workspace twice", wrap + workspace(kRest) + R"(,"workspace":)" + workspace(kRest) + "}",
       "duplicate field `workspace`"},
      {"content_search twice",
       wrap + workspace(kRest + R"(,"content_search":true,"content_search":true)") + "}",
       "duplicate field `content_search`"},
      {"no status", R"({"workspace":)" + workspace(kRest) + "}", "missing field `status`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<WorkspaceResponse>(c.body), c.error) << c.what;

  EXPECT_EQ(read_error<WorkspaceList>(R"({"status":"ok"})"), "missing field `workspaces`");
  EXPECT_EQ(read_error<WorkspaceList>(R"({"status":"ok","workspaces":null})"),
            "invalid type: null, expected a sequence");
  // One bad workspace among good ones fails the whole list.
  auto bad =
      read_error<WorkspaceList>(R"({"status":"ok","workspaces":[)" + workspace(kRest) + "," +
                                workspace(R"(,"name":"B","root_entry_id":")" + std::string(kId3) +
                                          R"(","created_at":"2024-05-01T12:00:00")") +
                                "]}");
  // The second workspace has a created_at without Z or offset. Only the refusal matters here,
  // because the wording is checked with the timestamps.
  EXPECT_NE(bad, "<read>");
}

TEST(FsRead, WorkspaceArrayForm) {
  // Left without its closing bracket so that a caller can end it after six values or add the
  // seventh.
  const std::string six = R"([")" + std::string(kId1) + R"(",")" + std::string(kId2) +
                          R"(","Team",")" + std::string(kId3) + R"(",null,"2024-05-01T12:00:00Z")";
  auto read = json::read<WorkspaceResponse>(R"({"status":"ok","workspace":)" + six + "]}");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_FALSE(read->workspace.content_search);
  EXPECT_EQ(read->workspace.name, "Team");

  // Here the response itself is in array form too, so the status and the workspace are found by
  // position at both levels.
  auto seven = json::read<WorkspaceResponse>(R"(["ok",)" + six + ",true]]");
  ASSERT_TRUE(seven) << seven.error().to_string();
  EXPECT_TRUE(seven->workspace.content_search);

  const std::string five = R"([")" + std::string(kId1) + R"(",")" + std::string(kId2) +
                           R"(","Team",")" + std::string(kId3) + R"(",null])";
  // Six values were enough above because content_search has a default. Five also lack the creation
  // time, which has none, and the message still counts all 7 elements.
  EXPECT_EQ(read_error<WorkspaceResponse>(R"({"status":"ok","workspace":)" + five + "}"),
            "invalid length 5, expected struct Workspace with 7 elements");
}

TEST(FsRead, DeletedWorkspacePurgeAt) {
  // Stops inside the workspace object, so each body below either closes it or adds purge_at first.
  const std::string head = R"({"status":"ok","workspaces":[{"id":")" + std::string(kId1) +
                           R"(","name":"Old","deleted_at":"2024-05-01T12:00:00Z")";
  auto missing = json::read<DeletedWorkspaceList>(head + "}]}");
  auto null = json::read<DeletedWorkspaceList>(head + R"(,"purge_at":null}]})");
  auto set = json::read<DeletedWorkspaceList>(head + R"(,"purge_at":"2024-05-08T12:00:00Z"}]})");
  ASSERT_TRUE(missing && null && set);
  EXPECT_FALSE(missing->workspaces.at(0).purge_at);
  EXPECT_EQ(*missing, *null);
  EXPECT_EQ(set->workspaces.at(0).purge_at, at("2024-05-08T12:00:00Z"));
}

}  // namespace
}  // namespace vesk::types
