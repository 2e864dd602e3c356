/*
 * Pins the JSON of uploads in both directions: the requests as written, and the replies with their
 * storage requests, parts and chunks as read. Written records are compared as whole text, so
 * member order and the choice between null and a left-out key are fixed. Replies are built from
 * small pieces of text, with body() putting ids and a time in place of `$1`, `$2` and `$T`. Each
 * refusal case plants its fault in otherwise readable text and compares the whole message, where
 * `<read>` means that the text was accepted.
 */
#include "vesk/types/uploads.hpp"

#include <gtest/gtest.h>

#include "record_support.hpp"

namespace vesk::types {
namespace {

using testing::body;
using testing::kId1;
using testing::kId2;
using testing::OutcomeCase;
using testing::read_error;
using testing::uuid;

// Two kinds of unset member are told apart here. The first seven, from `entry_id` to
// `content_type`, keep their key and are written as null when unset, while `chunks` and the
// session members disappear altogether.
TEST(BeginUpload, WrittenBodies) {
  BeginUpload new_version;
  new_version.entry_id = uuid(kId1);
  new_version.expected_version = 7;
  new_version.size = 5;
  new_version.sha256 = "ab";
  BeginUpload new_file;
  new_file.parent_id = uuid(kId2);
  new_file.name = "a.txt";
  new_file.size = 5;
  new_file.sha256 = "ab";
  BeginUpload chunked = new_file;
  chunked.chunks = std::vector<ChunkSpec>{{"c1", 3}, {"c2", 2}};
  // An engaged but empty list is not the same as an unset one: it is written as `"chunks":[]`,
  // where `new_file`, with `chunks` unset, has no such key.
  BeginUpload no_chunks = new_file;
  no_chunks.chunks.emplace();
  // Only a base for the two session records below; it has no row of its own.
  BeginUpload in_session;
  in_session.size = 5;
  in_session.sha256 = "ab";
  in_session.agent_session_id = uuid(kId1);
  BeginUpload session_file = in_session;
  session_file.session_change_id = uuid(kId2);
  BeginUpload session_folder = in_session;
  session_folder.name = "n";
  session_folder.session_parent_change_id = uuid(kId2);
  struct Case {
    const char* what;
    // The rows refer to the records above instead of copying them, so those must outlive the
    // array.
    const BeginUpload& record;
    std::string expected;
  } cases[] = {
      {"new version", new_version,
       body(R"({"entry_id":"$1","expected_version":7,"parent_id":null,"name":null,"size":5,)"
            R"("sha256":"ab","content_type":null})")},
      {"new file", new_file,
       body(R"({"entry_id":null,"expected_version":null,"parent_id":"$2","name":"a.txt",)"
            R"("size":5,"sha256":"ab","content_type":null})")},
      {"chunked", chunked,
       body(R"({"entry_id":null,"expected_version":null,"parent_id":"$2","name":"a.txt",)"
            R"("size":5,"sha256":"ab","content_type":null,)"
            R"("chunks":[{"sha256":"c1","size":3},{"sha256":"c2","size":2}]})")},
      {"empty chunk list", no_chunks,
       body(R"({"entry_id":null,"expected_version":null,"parent_id":"$2","name":"a.txt",)"
            R"("size":5,"sha256":"ab","content_type":null,"chunks":[]})")},
      {"session file", session_file,
       body(R"({"entry_id":null,"expected_version":null,"parent_id":null,"name":null,"size":5,)"
            R"("sha256":"ab","content_type":null,"agent_session_id":"$1",)"
            R"("session_change_id":"$2"})")},
      {"session folder", session_folder,
       body(R"({"entry_id":null,"expected_version":null,"parent_id":null,"name":"n","size":5,)"
            R"("sha256":"ab","content_type":null,"agent_session_id":"$1",)"
            R"("session_parent_change_id":"$2"})")},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(c.record), c.expected) << c.what;
}

TEST(PresignRequests, WrittenBodies) {
  EXPECT_EQ(json::write(PresignParts{{1, 2, 3}}), R"({"part_numbers":[1,2,3]})");
  // Ids are held by value and not by their spelling: upper-case text parses, and writing gives it
  // back in lower case.
  auto upper = Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  ASSERT_TRUE(upper);
  EXPECT_EQ(json::write(PresignChunks{{*upper}}),
            R"({"chunk_ids":["67e55044-10b1-426f-9247-bb680e5fe0c8"]})");
}

// The smallest upload that reads, without `entry_id`, `part_size` or `part_count`. The tests below
// paste it in as a complete object.
const std::string kUpload =
    body(R"({"id":"$1","workspace_id":"$2","size":5,"state":"open","expires_at":"$T"})");

// The two texts differ only in leaving the three optional lists and requests out or giving them as
// null, and both must read alike. A caller therefore can't tell which form was sent.
TEST(UploadResponse, LeftOutAndNullListsReadAsAbsent) {
  for (const auto& text : {R"({"status":"ok","upload":)" + kUpload + "}",
                           R"({"status":"ok","upload":)" + kUpload +
                               R"(,"chunk_uploads":null,"put":null,"uploaded_parts":null})"}) {
    auto r = json::read<UploadResponse>(text);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->chunk_uploads);
    EXPECT_FALSE(r->put);
    EXPECT_FALSE(r->uploaded_parts);
    EXPECT_EQ(r->upload.id, uuid(kId1));
    EXPECT_EQ(r->upload.state, "open");
    EXPECT_FALSE(r->upload.entry_id);
  }
}

TEST(UploadResponse, ReadsPutAndParts) {
  auto r = json::read<UploadResponse>(
      body(R"({"status":"ok","upload":{"id":"$1","workspace_id":"$2","size":5,)"
           R"("state":"paused","expires_at":"$T","part_size":8,"part_count":2},)"
           R"("put":{"method":"PUT","url":"https://s.example/o?sig=1",)"
           R"("headers":[["Content-Type","a/b"],["content-type","c/d"]],"expires_at":"$T"},)"
           R"("uploaded_parts":[1,2,3]})"));
  ASSERT_TRUE(r) << r.error().to_string();
  // The state is kept as text, so the reader passes on the word it was given.
  EXPECT_EQ(r->upload.state, "paused");
  EXPECT_EQ(r->upload.part_count, 2);
  EXPECT_EQ(r->uploaded_parts, (std::vector<std::uint32_t>{1, 2, 3}));
  ASSERT_TRUE(r->put);
  EXPECT_EQ(r->put->method, "PUT");
  // The URL is not held as a plain string; its text has to be asked for with reveal().
  EXPECT_EQ(r->put->url.reveal(), "https://s.example/o?sig=1");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Headers are a list of pairs, so order and repeated names survive. The two names here differ
  // only in case, and neither is folded or merged; a map keyed by name could lose one of them.
  EXPECT_EQ(r->put->headers, (Headers{{"Content-Type", "a/b"}, {"content-type", "c/d"}}));
}

TEST(UploadResponse, Refusals) {
  // `rest` goes directly behind the upload object and inside the outer one, so it must be empty or
  // begin with a comma.
  auto with_upload = [](std::string_view upload, std::string_view rest = "") {
    return read_error<UploadResponse>(R"({"status":"ok","upload":)" + std::string(upload) +
                                      std::string(rest) + "}");
  };
  // With both `id` and `size` missing, the message names `id` alone. A repeated `state` is refused
  // even though both values are equal, and a time without a zone is refused instead of being taken
  // as UTC.
  OutcomeCase cases[] = {
      {"no expires_at",
       with_upload(body(R"({"id":"$1","workspace_id":"$2","size":5,"state":"open"})")),
       "missing field `expires_at`"},
      {"no id and no size",
       with_upload(body(R"({"workspace_id":"$2","state":"open","expires_at":"$T"})")),
       "missing field `id`"},
      {"no upload", read_error<UploadResponse>(R"({"status":"ok"})"), "missing field `upload`"},
      {"duplicate state",
       with_upload(body(R"({"id":"$1","workspace_id":"$2","size":5,"state":"open",)"
                        R"("state":"open","expires_at":"$T"})")),
       "duplicate field `state`"},
      {"negative part", with_upload(kUpload, R"(,"uploaded_parts":[1,-1])"),
       "invalid value: integer `-1`, expected u32"},
      {"time without zone",
       with_upload(body(R"({"id":"$1","workspace_id":"$2","size":5,)"
                        R"("state":"open","expires_at":"2024-05-01T12:00:00"})")),
       "the 'offset hour' component could not be parsed"},
      {"trailing", read_error<UploadResponse>(R"({"status":"ok","upload":)" + kUpload + "}x"),
       "trailing characters"},
      {"unknown status",
       read_error<UploadResponse>(R"({"status":"fine","upload":)" + kUpload + "}"),
       "unknown variant `fine`, expected one of `ok`, `branched`, `not_found`, `forbidden`, "
       "`name_conflict`, `invalid_name`, `invalid_move`, `stale_cursor`, `resync`, "
       "`entitlement`, `quota_exceeded`, `rate_limited`, `unauthenticated`, "
       "`invalid_request`, `unavailable`, `internal`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// A storage request read where a required one stands (a part's request).
std::string part_with(std::string_view request) {
  // `request` is pasted in unquoted, so "null" becomes a JSON null and an array stays an array.
  // The members around it are in order, so a refusal comes from the request itself.
  return read_error<PartsResponse>(R"({"status":"ok","parts":[{"part_number":1,"request":)" +
                                   std::string(request) + "}]}");
}

TEST(StorageRequest, ReadingEdges) {
  // The method is not checked against a list, and the expiry is not compared with the clock: an
  // empty method and a time in 1999 both read. That row on methods joins two outcomes, hence
  // `<read><read>`. A header must be an array of exactly two texts; one or none is reported by
  // length, a third as trailing characters. A header given as one text is refused by type alone,
  // without quoting the text, whereas a wrong integer is quoted.
  OutcomeCase cases[] = {
      {"object", part_with(body(R"({"method":"PUT","url":"u","headers":[],"expires_at":"$T"})")),
       "<read>"},
      {"extra member",
       part_with(
           body(R"({"method":"PUT","x":{"a":[1]},"url":"u","headers":[],"expires_at":"$T"})")),
       "<read>"},
      {"array form", part_with(body(R"(["PUT","u",[["a","b"]],"$T"])")), "<read>"},
      {"lower-case and empty methods",
       part_with(body(R"({"method":"get","url":"u","headers":[],"expires_at":"$T"})")) +
           part_with(body(R"({"method":"","url":"u","headers":[],"expires_at":"$T"})")),
       "<read><read>"},
      {"past expiry",
       part_with(R"({"method":"PUT","url":"u","headers":[],"expires_at":"1999-01-01T00:00:00Z"})"),
       "<read>"},
      {"short array form", part_with(R"(["PUT","u",[]])"),
       "invalid length 3, expected struct StorageRequest with 4 elements"},
      {"no headers", part_with(body(R"({"method":"PUT","url":"u","expires_at":"$T"})")),
       "missing field `headers`"},
      {"no url, no expiry", part_with(R"({"method":"PUT","headers":[]})"), "missing field `url`"},
      {"null headers",
       part_with(body(R"({"method":"PUT","url":"u","headers":null,"expires_at":"$T"})")),
       "invalid type: null, expected a sequence"},
      {"name alone",
       part_with(body(R"({"method":"PUT","url":"u","headers":[["a"]],"expires_at":"$T"})")),
       "invalid length 1, expected a tuple of size 2"},
      {"empty pair",
       part_with(body(R"({"method":"PUT","url":"u","headers":[[]],"expires_at":"$T"})")),
       "invalid length 0, expected a tuple of size 2"},
      {"three texts",
       part_with(body(R"({"method":"PUT","url":"u","headers":[["a","b","c"]],"expires_at":"$T"})")),
       "trailing characters"},
      {"pair as object",
       part_with(body(R"({"method":"PUT","url":"u","headers":[{"a":"b"}],"expires_at":"$T"})")),
       "invalid type: map, expected a tuple of size 2"},
      {"pair as one text, which may hold a secret",
       part_with(
           body(R"({"method":"PUT","url":"u","headers":["x-token: s3cr3t"],"expires_at":"$T"})")),
       "invalid type: string, expected a tuple of size 2"},
      {"value not text",
       part_with(body(R"({"method":"PUT","url":"u","headers":[["a",1]],"expires_at":"$T"})")),
       "invalid type: integer `1`, expected a string"},
      {"required request null", part_with("null"),
       "invalid type: null, expected struct StorageRequest"},
      {"duplicate url",
       part_with(body(R"({"method":"PUT","url":"u","url":"u","headers":[],"expires_at":"$T"})")),
       "duplicate field `url`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(PartsAndChunks, ReadingEdges) {
  // `n` is pasted as a bare JSON number so that its spelling reaches the reader. The request uses
  // the array form, and body() fills in its `$T`.
  auto part_number = [](std::string_view n) {
    return read_error<PartsResponse>(body(R"({"status":"ok","parts":[{"part_number":)" +
                                          std::string(n) + R"(,"request":["PUT","u",[],"$T"]}]})"));
  };
  // Unlike `part_number`, this does not call body(), so a caller that uses `$1` has to do so
  // itself.
  auto chunk = [](std::string_view c) {
    return read_error<ChunksResponse>(R"({"status":"ok","chunks":[)" + std::string(c) + "]}");
  };
  // Part numbers span the whole u32 range, 0 and 4294967295 included; one more, 4294967296, is
  // refused instead of wrapping to 0. `1.0` is refused for its form although its value is whole.
  // An empty list is a list, but a null or missing one is an error. In a chunk's array form the
  // request may be null but its place must be filled, so three elements are too few.
  OutcomeCase cases[] = {
      {"empty parts", read_error<PartsResponse>(R"({"status":"ok","parts":[]})"), "<read>"},
      {"status alone", read_error<PartsResponse>(R"({"status":"ok"})"), "missing field `parts`"},
      {"null parts", read_error<PartsResponse>(R"({"status":"ok","parts":null})"),
       "invalid type: null, expected a sequence"},
      {"part 0", part_number("0"), "<read>"},
      {"part u32 max", part_number("4294967295"), "<read>"},
      {"part -1", part_number("-1"), "invalid value: integer `-1`, expected u32"},
      {"part 2^32", part_number("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {"fractional part number", part_number("1.0"), "invalid type: floating point `1.0`, expected u32"},
      {"chunk array of three", chunk(body(R"(["$1","AB",3])")),
       "invalid length 3, expected struct ChunkUpload with 4 elements"},
      {"chunk array with null request", chunk(body(R"(["$1","AB",3,null])")), "<read>"},
      {"chunk without sha256", chunk(body(R"({"chunk_id":"$1","size":3})")),
       "missing field `sha256`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  // Only the start of the message is fixed here, as what follows is detail from parsing the id.
  EXPECT_TRUE(
      chunk(R"({"chunk_id":"nope","sha256":"a","size":3})").starts_with("UUID parsing failed: "));

  // A chunk may come without a request, either left out or null, unlike a part, whose request is
  // required. The hash keeps its upper-case letters, since it is held as text and not parsed as an
  // id is.
  for (const char* request : {"", R"(,"request":null)"}) {
    auto r = json::read<ChunksResponse>(
        body(R"({"status":"ok","chunks":[{"chunk_id":"$1","sha256":"ABCDEF","size":3)") + request +
        "}]}");
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->chunks.size(), 1u);
    EXPECT_EQ(r->chunks[0].sha256, "ABCDEF");
    EXPECT_FALSE(r->chunks[0].request);
  }
}

}  // namespace
}  // namespace vesk::types
