/*
 * Pins the JSON of download requests, download replies and version history. Replies are assembled
 * from text: response() holds the required members and takes further ones to append, while chunk()
 * and kRequest supply the nested objects. Over these the tests cover what may be missing or null,
 * the messages of refusals, and the array form, in which members go by position.
 */
#include "vesk/types/versions.hpp"

#include <gtest/gtest.h>

#include <string>

#include "record_support.hpp"

namespace vesk::types {
namespace {

using testing::kId1;
using testing::kId2;
using testing::kId3;
using testing::read_error;
using testing::uuid;

TEST(DownloadWrite, RequestAlwaysCarriesBothKeys) {
  EXPECT_EQ(json::write(DownloadRequest{}), R"({"version":null,"range":null})");
  EXPECT_EQ(json::write(DownloadRequest{7, std::nullopt}), R"({"version":7,"range":null})");
  // The largest u64 must be written digit for digit; going through a double would round it.
  EXPECT_EQ(json::write(DownloadRequest{std::nullopt, DownloadRange{0, 18446744073709551615u}}),
            R"({"version":null,"range":{"start":0,"end_inclusive":18446744073709551615}})");
}

const std::string kRequest =
    R"({"method":"GET","url":"https://store.example/o?sig=1","headers":[["range","bytes=0-9"]],)"
    R"("expires_at":"2024-05-01T12:15:00Z"})";

// `members` follows the last required member directly, so it must be empty or begin with a comma.
// The required ones are already there, which is how a test can repeat `size`.
std::string response(const std::string& members) {
  return R"({"status":"ok","entry_id":")" + std::string(kId1) + R"(","version_id":")" +
         std::string(kId2) + R"(","version_number":3,"size":10,"sha256":"ab")" + members + "}";
}

// Works like response(): `members` brings its own leading comma.
std::string chunk(const std::string& members = "") {
  return R"({"offset":0,"size":10,"sha256":"cd","request":)" + kRequest + members + "}";
}

// An absent list and an empty one mean different things to a caller, so the reader must keep them
// apart: left out or null gives no value, `[]` gives a list of size 0.
TEST(DownloadRead, ChunksMissingOrNullAreAbsentAndAnEmptyListIsNot) {
  struct Case {
    const char* what;
    std::string members;
    bool has_request;
    std::optional<std::size_t> chunks;  // absent, or the number of chunks
  };
  // The last row is read again below as `cases[3]`, so a row added before it would change what
  // that part checks. Its chunk also carries an unknown member, `extra`, which the reader must
  // skip.
  const Case cases[] = {
      {"neither", "", false, std::nullopt},
      {"chunks null", R"(,"request":null,"chunks":null)", false, std::nullopt},
      {"chunks empty", R"(,"chunks":[])", false, 0},
      {"both", R"(,"request":)" + kRequest + R"(,"chunks":[)" + chunk(R"(,"extra":[1])") + "]",
       true, 1},
  };
  for (const auto& c : cases) {
    auto read = json::read<DownloadResponse>(response(c.members));
    ASSERT_TRUE(read) << c.what << ": " << read.error().to_string();
    EXPECT_EQ(read->request.has_value(), c.has_request) << c.what;
    EXPECT_EQ(read->chunks.has_value(), c.chunks.has_value()) << c.what;
    // EXPECT_EQ does not stop the test, so a mismatch above still gets here; the list is looked
    // into only when both sides have one.
    if (c.chunks && read->chunks) {
      EXPECT_EQ(read->chunks->size(), *c.chunks) << c.what;
    }
  }
  auto both = json::read<DownloadResponse>(response(cases[3].members));
  ASSERT_TRUE(both);
  const StorageRequest& req = both->chunks->at(0).request;
  EXPECT_EQ(req.method, "GET");
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(req.headers[0].first, "range");
  EXPECT_EQ(req.headers[0].second, "bytes=0-9");
}

TEST(DownloadRead, OptionalValues) {
  auto missing = json::read<DownloadResponse>(response(""));
  auto nulls =
      json::read<DownloadResponse>(response(R"(,"branch_id":null,"range":null,"request":null)"));
  ASSERT_TRUE(missing && nulls);
  // Comparing whole records shows that null and left out leave no trace of the difference in any
  // field.
  EXPECT_EQ(*missing, *nulls);
  EXPECT_FALSE(missing->branch_id);
  EXPECT_EQ(missing->entry_id, uuid(kId1));
  EXPECT_EQ(missing->version_number, 3);
  EXPECT_EQ(missing->size, 10);

  // The range reaches far past the size of 10 that response() gives, and still reads: the reader
  // does not weigh the two against each other.
  auto ranged = json::read<DownloadResponse>(
      response(R"(,"branch_id":")" + std::string(kId3) +
               R"(","range":{"start":5,"end_inclusive":18446744073709551615})"));
  ASSERT_TRUE(ranged) << ranged.error().to_string();
  EXPECT_EQ(ranged->branch_id, uuid(kId3));
  EXPECT_EQ(ranged->range, (DownloadRange{5, 18446744073709551615u}));
}

TEST(DownloadRead, Failures) {
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  };
  // Stops after `version_number` and leaves the object open, so adding "}" gives a reply without
  // `size` and `sha256`; the message names `size`.
  const std::string head = R"({"status":"ok","entry_id":")" + std::string(kId1) +
                           R"(","version_id":")" + std::string(kId2) + R"(","version_number":3)";
  const Case cases[] = {
      {"negative end", response(R"(,"range":{"start":0,"end_inclusive":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {"range without end", response(R"(,"range":{"start":0})"), "missing field `end_inclusive`"},
      {"no size nor sha256", head + "}", "missing field `size`"},
      {"size twice", response(R"(,"size":11)"), "duplicate field `size`"},
      {"chunk request null",
       response(R"(,"chunks":[{"offset":0,"size":10,"sha256":"cd","request":null}])"),
       "invalid type: null, expected struct StorageRequest"},
      {"chunk without request", response(R"(,"chunks":[{"offset":0,"size":10,"sha256":"cd"}])"),
       "missing field `request`"},
      {"chunk list null element", response(R"(,"chunks":[null])"),
       "invalid type: null, expected struct ChunkDownload"},
  };
  for (const auto& c : cases) {
    auto got = read_error<DownloadResponse>(c.body);
    // The name of the integer kind is the reader's own wording; the rest is fixed.
    if (c.error.starts_with("invalid value")) {
      // The row's `u64` is therefore not compared, only the value quoted and the words around it.
      EXPECT_TRUE(got.starts_with("invalid value: integer `-1`, expected ")) << c.what << got;
    } else {
      EXPECT_EQ(got, c.error) << c.what;
    }
  }
}

TEST(DownloadRead, ArrayFormMayLeaveOutChunksOnly) {
  // Nine elements with the bracket left open, so that "]" closes the array without `chunks` and
  // ",[]]" adds it as the tenth.
  const std::string nine = R"(["ok",")" + std::string(kId1) + R"(",")" + std::string(kId2) +
                           R"(",3,null,10,"ab",null,null)";
  auto read = json::read<DownloadResponse>(nine + "]");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_FALSE(read->chunks);
  auto ten = json::read<DownloadResponse>(nine + ",[]]");
  ASSERT_TRUE(ten) << ten.error().to_string();
  EXPECT_TRUE(ten->chunks && ten->chunks->empty());

  // The optional member in ninth place can't be left out, even though null would do there: eight
  // elements are refused. The message speaks of 10 elements although nine are accepted.
  const std::string eight =
      R"(["ok",")" + std::string(kId1) + R"(",")" + std::string(kId2) + R"(",3,null,10,"ab",null])";
  EXPECT_EQ(read_error<DownloadResponse>(eight),
            "invalid length 8, expected struct DownloadResponse with 10 elements");
  EXPECT_EQ(read_error<DownloadResponse>(response(R"(,"chunks":[[0,10,"cd"]])")),
            "invalid length 3, expected struct ChunkDownload with 4 elements");
}

TEST(VersionRead, HistoryPage) {
  // Left without its closing brace so that one copy can end at once and the other can first add
  // its branch members as null. `kind` is a made-up word: it is kept as text, so an unknown one is
  // not refused.
  const std::string item = R"({"id":")" + std::string(kId1) +
                           R"(","number":4,"kind":"renamed-somehow",)"
                           R"("is_current":true,"name":"a.txt","parent_id":")" +
                           std::string(kId2) + R"(","created_at":"2024-05-01T12:00:00Z")";
  auto main_line = json::read<VersionPage>(R"({"status":"ok","entry_id":")" + std::string(kId3) +
                                           R"(","versions":[)" + item + "}," + item +
                                           R"(,"branch_id":null,"branch_status":null}]})");
  ASSERT_TRUE(main_line) << main_line.error().to_string();
  ASSERT_EQ(main_line->versions.size(), 2u);
  // Holds only if missing and null branch members read the same.
  EXPECT_EQ(main_line->versions[0], main_line->versions[1]);
  EXPECT_EQ(main_line->versions[0].kind, "renamed-somehow");
  EXPECT_FALSE(main_line->next_cursor);

  // This item lacks `parent_id` and `created_at` as well, but the message names `is_current`.
  EXPECT_EQ(read_error<VersionPage>(R"({"status":"ok","entry_id":")" + std::string(kId3) +
                                    R"(","versions":[{"id":")" + std::string(kId1) +
                                    R"(","number":4,"kind":"normal","name":"a"}]})"),
            "missing field `is_current`");
}

}  // namespace
}  // namespace vesk::types
