/*
 * Exercises the JSON reader and writer on small records made for the purpose, along with the Uuid,
 * Timestamp and untyped Value types they rest on. Each record lists its fields in a json()
 * function, and that list drives reading by key, reading by position, writing order and the names
 * used in messages. Most tests are tables of bodies run through one loop, and failures are checked
 * down to line and column, so changing a body or a shared literal moves the expected positions.
 * Writer tests compare exact text or read the text back. The last groups cover number ranges,
 * nesting depth and the text form of errors.
 */
#include "vesk/types/json.hpp"

#include <gtest/gtest.h>

#include "vesk/types/error.hpp"

namespace vesk::types {
namespace {

using json::Value;

// Nested inside Wrapped to show that a record can be a field of another one. Its comparison
// operator lets a test check the whole value at once.
struct Inner {
  Uuid id;
  std::string name;
  static constexpr auto json() {
    using R = Inner;
    // The order of the fields here is the order on the wire and in the array form, and the quoted
    // name is what messages print after "struct".
    return json::record<R>("Inner", json::field("id", &R::id), json::field("name", &R::name));
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Both fields are required and neither is optional, so leaving out either is an error. It has no
// comparison operator, so tests check its fields one by one.
struct Wrapped {
  Status status;
  Inner inner;
  static constexpr auto json() {
    using R = Wrapped;
    return json::record<R>("Wrapped", json::field("status", &R::status),
                           json::field("inner", &R::inner));
  }
};

// One field of every kind, to drive the per-kind cases.
struct Kinds {
  // All fields are optional, so a body can name just the one under test, and a missing key or a
  // null leaves the rest empty.
  std::optional<std::string> text;
  std::optional<std::int64_t> i64;
  std::optional<std::uint32_t> u32;
  std::optional<std::uint64_t> u64;
  std::optional<bool> flag;
  std::optional<Uuid> id;
  std::optional<Timestamp> at;
  std::optional<std::vector<std::uint32_t>> list;
  std::optional<Status> status;
  std::optional<ErrorCode> code;
  static constexpr auto json() {
    using R = Kinds;
    return json::record<R>(
        "Kinds", json::field("text", &R::text), json::field("i64", &R::i64),
        json::field("u32", &R::u32), json::field("u64", &R::u64), json::field("flag", &R::flag),
        json::field("id", &R::id), json::field("at", &R::at), json::field("list", &R::list),
        json::field("status", &R::status), json::field("code", &R::code));
  }
};

// Required, must-be-present, defaulted and left-out-when-absent fields.
struct Shapes {
  std::string name;
  // Its key must be present even when the value is null, which is how a reader tells "not deleted"
  // from "not said".
  std::optional<Timestamp> deleted_at;
  // Starts as true although the field list gives false as the default for a missing key. The
  // difference lets a test see that the reader really stored its default instead of leaving the
  // member alone.
  bool content_search = true;
  std::optional<std::string> note;
  // When empty, its key is left out of the written text, whereas note is written as null.
  std::optional<std::string> client_key;
  static constexpr auto json() {
    using R = Shapes;
    return json::record<R>("Shapes", json::field("name", &R::name),
                           json::field_key_present("deleted_at", &R::deleted_at),
                           json::field_default("content_search", &R::content_search, false),
                           json::field("note", &R::note),
                           json::field_omit_absent("client_key", &R::client_key));
  }
};

// Exactly 56 characters long. Expected columns for bodies built around it include that length, so
// editing it shifts them.
constexpr std::string_view kInner =
    R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"a"})";

// The default ending closes one object, which suits bodies where the inner record is the last
// member.
std::string with_inner(std::string_view before, std::string_view after = "}") {
  return std::string(before) + std::string(kInner) + std::string(after);
}

struct ErrorCase {
  std::string name;
  std::string body;
  std::string message;
  std::size_t line;
  std::size_t column;
};

// A fatal check inside this helper leaves only the helper: when a body unexpectedly reads, the
// remaining rows are skipped and the calling test goes on.
template <class T>
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.body);
    auto r = json::read<T>(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().line, c.line);
    EXPECT_EQ(r.error().column, c.column);
  }
}

// The tail of the unknown-status message. The words have to stay in the order the reader lists
// them, since the whole text is compared.
const std::string kAllStatuses =
    "one of `ok`, `branched`, `not_found`, `forbidden`, `name_conflict`, `invalid_name`, "
    "`invalid_move`, `stale_cursor`, `resync`, `entitlement`, `quota_exceeded`, "
    "`rate_limited`, `unauthenticated`, `invalid_request`, `unavailable`, `internal`";

// All bodies must give the same record. They vary the key order, the whitespace, the object and
// array forms at either level, and a status written as an object with a null value. Unknown
// members are skipped and may even repeat, as x does. Keys that share a beginning with a real one,
// such as statu and statuses, must not be taken for it.
TEST(JsonRecord, ReadsObjectAndArrayForms) {
  auto expected_id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  const std::vector<std::string> bodies = {
      with_inner(R"({"status":"ok","inner":)"),
      with_inner(R"({"status":"ok","x":[1,{"a":2}],"inner":)"),
      // Keys that begin like the one expected next, or spell it with an escape.
      with_inner(R"({"statuses":1,"statu":2,"status":"ok","inner":)"),
      with_inner(R"({"st\u0061tus":"ok","inner\"":3,"inne":4,"inner":)"),
      with_inner(R"({"x":[1,{"a":2}],"status":"ok","x":"again","inner":)", R"(,"x":null})"),
      with_inner(R"( {"status":{"ok":null},"inner":)", "}\n"),
      with_inner(R"(["ok",)", "]"),
      R"({"status":"ok","inner":["67e55044-10b1-426f-9247-bb680e5fe0c8","a"]})",
      "{\r\n\t\"inner\" : " + std::string(kInner) + " ,\n \"status\" : \"ok\"\n}\n",
  };
  // The body is added to the trace, since the checks below are the same for each one.
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    auto w = json::read<Wrapped>(body);
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
    EXPECT_EQ(w->status, Status::Ok);
    EXPECT_EQ(w->inner, (Inner{expected_id, "a"}));
  }
}

// A repeated key is refused before its value is looked at: several rows give the second status the
// value 1, which would be an error of its own. Unknown members are skipped, but their syntax is
// still checked.
TEST(JsonRecord, RecordErrors) {
  expect_errors<Wrapped>({
      {"empty body", "", "EOF while parsing a value", 1, 0},
      {"whitespace only", " \n ", "EOF while parsing a value", 2, 1},
      {"trailing x", with_inner(R"({"status":"ok","inner":)", "}x"), "trailing characters", 1,
       81},
      {"duplicate status", R"({"status":"ok","status":"ok"})", "duplicate field `status`", 1,
       23},
      {"duplicate on line 3", "{\n\"status\":\"ok\",\n\"status\" :1}",
       "duplicate field `status`", 3, 9},
      {"duplicate after both in order",
       with_inner(R"({"status":"ok","inner":)", R"(,"status":1})"), "duplicate field `status`",
       1, 88},
      {"duplicate of an escaped key", R"({"st\u0061tus":"ok","status":1})",
       "duplicate field `status`", 1, 28},
      {"duplicate where the next is expected", with_inner(R"({"inner":)", R"(,"inner":1})"),
       "duplicate field `inner`", 1, 73},
      {"missing inner", R"({"status":"ok"})", "missing field `inner`", 1, 15},
      {"missing both: first in wire order", R"({"x":1})", "missing field `status`", 1, 7},
      {"array form too short", R"(["ok"])",
       "invalid length 1, expected struct Wrapped with 2 elements", 1, 6},
      {"array form empty", "[]", "invalid length 0, expected struct Wrapped with 2 elements",
       1, 2},
      {"array form too long", with_inner(R"(["ok",)", ",3]"), "trailing characters", 1, 64},
      {"array form trailing comma", with_inner(R"(["ok",)", ",]"), "trailing comma", 1, 64},
      {"unknown status word", R"({"status":"OK"})",
       "unknown variant `OK`, expected " + kAllStatuses, 1, 14},
      {"unit variant with a value", R"({"status":{"ok":1}})",
       "invalid type: integer `1`, expected unit variant", 1, 17},
      {"enum object with two members", R"({"status":{"ok":null,"x":null}})",
       "expected value", 1, 20},
      {"enum object empty", R"({"status":{}})", "expected value", 1, 12},
      {"null status", R"({"status":null})", "expected value", 1, 11},
      {"number status", R"({"status":5})", "expected value", 1, 11},
      {"not a record", R"("ok")", "invalid type: string \"ok\", expected struct Wrapped", 1, 4},
      {"null record", "null", "invalid type: null, expected struct Wrapped", 1, 4},
      {"nested not a record", R"({"status":"ok","inner":7})",
       "invalid type: integer `7`, expected struct Inner", 1, 24},
      {"key not a string", R"({status:"ok"})", "key must be a string", 1, 2},
      {"trailing comma in object", R"({"status":"ok",})", "trailing comma", 1, 16},
      {"missing colon", R"({"status" "ok"})", "expected `:`", 1, 11},
      {"missing comma", R"({"status":"ok" "inner":1})", "expected `,` or `}`", 1, 16},
      {"truncated object", R"({"status":"ok")", "EOF while parsing an object", 1, 14},
      {"truncated string", R"({"status":"o)", "EOF while parsing a string", 1, 12},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value", 1, 1},
      {"form feed", "\f{}", "expected value", 1, 1},
      {"unknown member malformed", R"({"x":[1,],"status":"ok"})", "trailing comma", 1, 9},
      {"unknown member bad literal", R"({"x":nul})", "expected ident", 1, 9},
  });
}

TEST(JsonRecord, KindsReadAndRefuse) {
  // Uses the extreme value of each integer type. The members at and status are left out and id is
  // null, and all three must end up empty.
  auto k = json::read<Kinds>(
      R"({"text":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","i64":-9223372036854775808,)"
      R"("u32":4294967295,"u64":18446744073709551615,"flag":false,"id":null,)"
      R"("list":[1,2,3],"code":{"name_taken":null}})");
  ASSERT_TRUE(k.has_value()) << k.error().to_string();
  EXPECT_EQ(*k->text, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(*k->i64, INT64_MIN);
  EXPECT_EQ(*k->u32, UINT32_MAX);
  EXPECT_EQ(*k->u64, UINT64_MAX);
  EXPECT_EQ(*k->flag, false);
  EXPECT_FALSE(k->id.has_value());
  EXPECT_FALSE(k->at.has_value());
  EXPECT_EQ(*k->list, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_FALSE(k->status.has_value());
  EXPECT_EQ(*k->code, ErrorCode::NameTaken);

  // Two kinds of refusal are kept apart. An integer that does not fit the field is an invalid
  // value, while a number with a fraction or exponent is an invalid type, even 1e3, which is shown
  // as 1000.0. An integer beyond the unsigned 64-bit range is held as floating point, so it too is
  // reported as a type. An unknown word in an optional field is still an error and does not count
  // as absent.
  expect_errors<Kinds>({
      {"float in integer", R"({"i64":1.0})",
       "invalid type: floating point `1.0`, expected i64", 1, 10},
      {"exponent in integer", R"({"i64":1e3})",
       "invalid type: floating point `1000.0`, expected i64", 1, 10},
      {"string in integer", R"({"i64":"5"})", "invalid type: string \"5\", expected i64", 1, 10},
      {"i64 overflow", R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64", 1, 26},
      {"negative unsigned", R"({"u64":-1})", "invalid value: integer `-1`, expected u64", 1,
       9},
      {"u32 overflow", R"({"u32":4294967296})",
       "invalid value: integer `4294967296`, expected u32", 1, 17},
      {"beyond u64", R"({"u64":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64", 1, 27},
      {"leading zero", R"({"i64":01})", "invalid number", 1, 9},
      {"bare minus", R"({"i64":-})", "invalid number", 1, 9},
      {"fraction without digits", R"({"i64":1.})", "invalid number", 1, 10},
      {"bool as string", R"({"flag":"true"})",
       "invalid type: string \"true\", expected a boolean", 1, 14},
      {"text as array", R"({"text":[1]})", "invalid type: sequence, expected a string", 1, 8},
      {"text as object", R"({"text":{}})", "invalid type: map, expected a string", 1, 8},
      {"list as null is absent, list as text", R"({"list":"1"})",
       "invalid type: string \"1\", expected a sequence", 1, 11},
      {"list element", R"({"list":[1,-2]})", "invalid value: integer `-2`, expected u32", 1,
       13},
      {"unknown code in optional", R"({"code":"nope"})",
       "unknown variant `nope`, expected one of `token_missing`, `token_malformed`, "
       "`token_unsupported_algorithm`, `token_unknown_key`, `token_invalid_signature`, "
       "`token_expired`, `token_not_yet_valid`, `token_lifetime_too_long`, "
       "`token_invalid_issuer`, `token_invalid_audience`, `token_invalid_claims`, "
       "`session_revoked`, `auth_unavailable`, `database_unavailable`, `route_not_found`, "
       "`method_not_allowed`, `payload_too_large`, `request_timeout`, `bad_request`, "
       "`internal_error`, `rate_limited`, `no_active_org`, `insufficient_role`, "
       "`workspace_not_found`, `workspace_name_taken`, `no_storage_backend`, "
       "`entry_not_found`, `entry_deleted`, `parent_not_found`, `parent_deleted`, "
       "`parent_not_created`, `parent_not_a_folder`, `name_taken`, `invalid_name`, "
       "`into_own_subtree`, `root`, `unknown_expected_version`, `version_not_found`, "
       "`version_has_no_content`, `idempotency_key_reused`, `content_not_found`, "
       "`kind_content_mismatch`, `not_a_file`, `upload_not_found`, `upload_expired`, "
       "`invalid_cursor`, `stale_base`, `policy`, `upload_target`, `invalid_size`, "
       "`invalid_checksum`, `upload_not_open`, `parts_incomplete`, `object_missing`, "
       "`size_mismatch`, `storage_unavailable`, `not_multipart`, `entitlement_inactive`, "
       "`storage_quota`, `plan_required`, `audit_event_not_found`, `invalid_audit_settings`, "
       "`invalid_retention_policy`, `certificate_not_found`, `cursor_ahead`, `invalid_range`, "
       "`invalid_search`, `device_session_required`, `device_not_found`, "
       "`agent_grant_not_found`, `invalid_grant_scope`, `session_not_found`, "
       "`session_not_running`, `change_not_found`, `uploads_in_flight`, `session_upload`, "
       "`agent_not_allowed`, `agent_grant_inactive`, `grant_read_only`, `grant_branch_only`, "
       "`unchanged`, `conflict_not_found`, `already_resolved`, `current_changed`, "
       "`branch_is_delete`, `invalid_decision`, `not_a_reviewer`, `review_rule_not_found`, "
       "`invalid_review_rule`, `api_key_inactive`, `api_key_read_only`, `api_key_not_allowed`",
       1, 14},
      {"misspelled null", R"({"text":nil})", "expected ident", 1, 10},
      {"truncated null", R"({"text":nu)", "EOF while parsing a value", 1, 10},
      {"bad escape", R"({"text":"\x"})", "invalid escape", 1, 11},
      {"short unicode escape", R"({"text":"\u12"})", "invalid escape", 1, 14},
      {"lone trailing surrogate", R"({"text":"\udc00"})", "lone leading surrogate in hex escape",
       1, 15},
      {"leading surrogate alone", R"({"text":"\ud800"})", "unexpected end of hex escape", 1,
       16},
      {"leading surrogate, no pair", R"({"text":"\ud800\u0041"})",
       "lone leading surrogate in hex escape", 1, 21},
      {"raw control character", "{\"text\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string", 1, 11},
      {"invalid UTF-8", "{\"text\":\"\xFF\"}", "invalid unicode code point", 1, 11},
      {"overlong UTF-8", "{\"text\":\"\xC0\xAF\"}", "invalid unicode code point", 1, 12},
      {"encoded surrogate", "{\"text\":\"\xED\xA0\x80\"}", "invalid unicode code point", 1,
       13},
      {"invalid UTF-8 key", "{\"\xFF\":1}", "invalid unicode code point", 1, 4},
  });
}

// Strings are scanned many bytes at a time: whatever ends a string or needs a look (a quote, an
// escape, a control byte, a byte beyond ASCII) is found wherever it stands in such a block,
// with plenty of body after it.
TEST(JsonRecord, StringsEndAndCheckAtEveryOffset) {
  // Spaces after the closing brace are allowed, and they keep the end of the body at least 40
  // bytes away from the end of the string.
  const std::string tail = "}" + std::string(40, ' ');
  for (std::size_t at = 0; at < 40; ++at) {
    SCOPED_TRACE(at);
    // The run of a's places the byte under test at offset at within the string, and the b's put
    // ordinary text behind it.
    const std::string before(at, 'a'), after(40, 'b');
    // Adds the closing quote itself, so an empty middle makes that quote the byte found at the
    // offset.
    auto read = [&](const std::string& middle) {
      return json::read<Kinds>(R"({"text":")" + before + middle + "\"" + tail);
    };
    auto ended = read("");
    ASSERT_TRUE(ended.has_value()) << ended.error().to_string();
    EXPECT_EQ(ended->text, before);
    // A backslash and the letter n in the body, which must come back as a single newline.
    auto escaped = read("\\n" + after);
    ASSERT_TRUE(escaped.has_value()) << escaped.error().to_string();
    EXPECT_EQ(escaped->text, before + "\n" + after);
    auto accented = read("\xC3\xA9" + after);
    ASSERT_TRUE(accented.has_value()) << accented.error().to_string();
    EXPECT_EQ(accented->text, before + "\xC3\xA9" + after);
    // The broken byte is tried both with text behind it and with the closing quote right after it.
    for (const std::string& bad : {std::string("\xFF") + after, std::string("\xFF")}) {
      auto r = read(bad);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "invalid unicode code point");
    }
    auto control = read("\x01" + after);
    ASSERT_FALSE(control.has_value());
    EXPECT_EQ(control.error().message,
              "control character (\\u0000-\\u001F) found while parsing a string");
    // The opening {"text":" takes 9 characters, so offset 0 is column 10. The position is that of
    // the control byte itself, not of the start of the string.
    EXPECT_EQ(control.error().column, 10 + at);
  }
}

TEST(JsonRecord, PresenceRules) {
  struct Case {
    std::string body;
    std::optional<std::string> error;  // message when the read must fail
  };
  // The first row leaves out content_search, note and client_key and still reads, while deleted_at
  // and name may not be missing. The default for content_search covers a missing key but not a
  // null. By position there is less freedom: four values are refused because client_key, though
  // optional, has none.
  const std::vector<Case> cases = {
      {R"({"name":"a","deleted_at":null})", std::nullopt},
      {R"({"name":"a","deleted_at":null,"note":null,"content_search":true})", std::nullopt},
      {R"({"name":"a"})", "missing field `deleted_at`"},
      {R"({"deleted_at":null})", "missing field `name`"},
      {R"({"name":null,"deleted_at":null})", "invalid type: null, expected a string"},
      {R"({"name":"a","deleted_at":null,"content_search":null})",
       "invalid type: null, expected a boolean"},
      {R"(["a",null,false,null,null])", std::nullopt},
      {R"(["a",null])", "invalid length 2, expected struct Shapes with 5 elements"},
      {R"(["a",null,true,null])", "invalid length 4, expected struct Shapes with 5 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto s = json::read<Shapes>(c.body);
    if (c.error) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message, *c.error);
    } else {
      ASSERT_TRUE(s.has_value()) << s.error().to_string();
      EXPECT_EQ(s->name, "a");
      EXPECT_FALSE(s->deleted_at.has_value());
      // The expected flag is taken from the body, so the word true must not appear in a row for
      // any other reason. Where it is absent the flag has to be false, although the member starts
      // as true.
      EXPECT_EQ(s->content_search, c.body.find("true") != std::string::npos);
      EXPECT_FALSE(s->note.has_value());
    }
  }
}

TEST(JsonWriter, WritesCompactInWireOrder) {
  Shapes s;
  s.name = "tab\there\x1f \"q\" \\ / \xC3\xA9\r\n\b\f";
  s.content_search = false;
  // The two bytes of é stand in an ordinary literal between raw ones, because a raw literal would
  // keep \xC3 as four characters. The false flag is written although it equals the default, note
  // appears as null, and client_key does not appear at all.
  EXPECT_EQ(json::write(s),
            R"({"name":"tab\there\u001f \"q\" \\ / )"
            "\xC3\xA9"
            R"(\r\n\b\f","deleted_at":null,"content_search":false,"note":null})");
  s.note = "n";
  s.client_key = "k";
  s.name = "a";
  EXPECT_EQ(json::write(s),
            R"({"name":"a","deleted_at":null,"content_search":false,"note":"n","client_key":"k"})");

  // An empty list is written as [] and only an absent one as null. The id is parsed from the
  // upper-case URN form but written in the plain lower-case one.
  Kinds k;
  k.i64 = -42;
  k.u64 = 18446744073709551615ULL;
  k.id = *Uuid::parse("URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8");
  k.list = std::vector<std::uint32_t>{};
  k.status = Status::NameConflict;
  EXPECT_EQ(json::write(k),
            R"({"text":null,"i64":-42,"u32":null,"u64":18446744073709551615,"flag":null,)"
            R"("id":"67e55044-10b1-426f-9247-bb680e5fe0c8","at":null,"list":[],)"
            R"("status":"name_conflict","code":null})");
}

// Chooses values at the edges of their types, where a slip in writing or reading would show: the
// smallest signed number, the largest unsigned 32-bit one, and text made of a control byte, 0x7f,
// a quote and a backslash.
TEST(JsonWriter, WrittenRecordsReadBack) {
  Kinds k;
  k.text = std::string("\x01\x7f\"\\", 4);
  k.i64 = INT64_MIN;
  k.u32 = 7;
  k.flag = true;
  k.list = std::vector<std::uint32_t>{0, 4294967295U};
  k.code = ErrorCode::ApiKeyNotAllowed;
  auto back = json::read<Kinds>(json::write(k));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // Kinds has no comparison operator, so a field added to this test also needs a line of its own
  // here.
  EXPECT_EQ(back->text, k.text);
  EXPECT_EQ(back->i64, k.i64);
  EXPECT_EQ(back->u32, k.u32);
  EXPECT_EQ(back->flag, k.flag);
  EXPECT_EQ(back->list, k.list);
  EXPECT_EQ(back->code, k.code);
}

// Letter case, hyphens, braces and the URN prefix may vary on input, but to_string and the fmt
// formatter both give the one lower-case hyphenated form.
TEST(JsonUuid, FourFormsReadOneFormWritten) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "67e5504410b1426f9247bb680e5fe0c8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
    SCOPED_TRACE(text);
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(id->to_string(), canonical);
    EXPECT_EQ(fmt::format("{}", *id), canonical);
  }
  // The row with a hyphen missing has an extra digit at the end, so it is 36 characters long like
  // a correct id. Length alone is not enough to accept the text: the hyphens must be in their
  // places.
  for (const char* text : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044",
                           "67e55044-10b1-426f-9247-bb680e5fe0cg",
                           "67e5504410b1-426f-9247-bb680e5fe0c8a",
                           "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
                           "uri:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "67e55044-10b1-426f-9247-bb680e5fe0c8 "}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Uuid::parse(text).has_value());
  }
  // Each digit is read in its place, and a byte just outside the digits and letters is
  // refused wherever it stands.
  auto mixed = Uuid::parse("01234567-89ab-cdef-FEDC-BA9876543210");
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->bytes,
            (std::array<std::uint8_t, 16>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe,
                                          0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}));
  for (std::size_t at = 0; at < canonical.size(); ++at) {
    // Only the 32 digit positions are changed. The hyphens are left as they are.
    if (canonical[at] == '-') continue;
    // The first six characters are the direct neighbours of 0-9, A-F and a-f in ASCII. 0xc6 and
    // 0xe1 are F and a with the top bit set, and 0x80 is zero with it set, so a lookup that
    // dropped that bit would wrongly accept the two letters.
    for (char c : {'/', ':', '@', 'G', '`', 'g', '\0', '\x80', '\xC6', '\xE1'}) {
      std::string text = canonical;
      text[at] = c;
      // The cast gives the unsigned byte value, so 0x80 and above do not show as negative numbers.
      SCOPED_TRACE(fmt::format("byte {:#x} at {}", static_cast<unsigned char>(c), at));
      EXPECT_FALSE(Uuid::parse(text).has_value());
    }
  }
  // The usual form is read in place; an escape in it, or the body ending right after it,
  // reads the same, and a string cut short is still an error.
  for (const char* body : {R"("67e55044-10b1-426f-9247-bb680e5fe0c8")",
                           R"("67e55044-10b1-426f-9247-bb680e5fe0c\u0038")",
                           R"("67e55044-10b1-426f-9247-bb680e5fe0c8" )"}) {
    SCOPED_TRACE(body);
    auto id = json::read<Uuid>(body);
    ASSERT_TRUE(id.has_value()) << id.error().to_string();
    EXPECT_EQ(id->to_string(), canonical);
  }
  // The literal has an opening quote but no closing one. All 36 characters of a valid id are
  // there, yet the string must still be refused as unfinished.
  auto cut = json::read<Uuid>(R"("67e55044-10b1-426f-9247-bb680e5fe0c8)");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message, "EOF while parsing a string");
  auto bad = json::read<Kinds>(R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0cg"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` "
            "followed by [0-9a-fA-F-], found `g` at 36");
  // The message counts within the id, where g is character 36. The column counts within the body:
  // 7 characters before the id, 36 in it, then the closing quote at 44.
  EXPECT_EQ(bad.error().column, 44u);
}

TEST(JsonTime, Rfc3339) {
  struct Case {
    std::string text;
    // Seconds in UTC, with the offset already taken out. The offset is kept beside it, so two
    // texts for the same moment can still differ there.
    std::int64_t unix_seconds;
    std::uint32_t nanos;
    std::int32_t offset;
  };
  // Noon with +02:00 is 7200 seconds earlier in UTC, 1714564800 - 7200 = 1714557600, and -01:30
  // adds 5400. A leap second has no number of its own and becomes the last nanosecond of second
  // 1483228799, whatever fraction was written. It is recognised in UTC, so 00:59:60 with +01:00
  // counts as the one at the end of 2016.
  const std::vector<Case> good = {
      {"2024-05-01T12:00:00Z", 1714564800, 0, 0},
      {"2024-05-01t12:00:00.5+02:00", 1714557600, 500000000, 7200},
      {"2024-05-01 12:00:00z", 1714564800, 0, 0},
      {"2024-05-01T12:00:00.123456789012-01:30", 1714570200, 123456789, -5400},
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0},
      {"2016-12-31T23:59:60Z", 1483228799, 999999999, 0},
      {"2017-01-01T00:59:60.25+01:00", 1483228799, 999999999, 3600},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    auto t = Timestamp::parse(c.text);
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->unix_seconds, c.unix_seconds);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->offset_seconds, c.offset);
  }
  // Each message names the first part that fails, so the rows break one part at a time. The day
  // range follows the month and year, which is why 2023-02-29 gives 28 as the limit. Second 60 is
  // refused where no leap second can fall, at noon or on 30 December.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"2024-05-01T12:00:00", "the 'offset hour' component could not be parsed"},
      {"2024-05-01T12:00:00Z ", "unexpected trailing characters; the end of input was expected"},
      {"2024-05-0112:00:00Z", "the 'hour' component could not be parsed"},
      {"2024-05-01T12:00Z", "a character literal was not valid"},
      {"24-05-01T12:00:00Z", "the 'year' component could not be parsed"},
      {"2024-13-01T12:00:00Z", "month must be in the range 1..=12"},
      {"2023-02-29T12:00:00Z", "day must be in the range 1..=28"},
      {"2024-05-01T24:00:00Z", "hour must be in the range 0..=23"},
      {"2024-05-01T12:00:60Z", "second must be in the range 0..=59"},
      {"2016-12-30T23:59:60Z", "second must be in the range 0..=59"},
      {"2024-05-01T12:00:00.Z", "the 'subsecond' component could not be parsed"},
      {"2024-05-01T12:00:00+0200", "a character literal was not valid"},
      {"2024-0a-01T12:00:00Z", "the 'month' component could not be parsed"},
      {"2024-05-01T12:0/:00Z", "the 'minute' component could not be parsed"},
      {"2024-05-01T12:00:0:Z", "the 'second' component could not be parsed"},
      {"2024/05-01T12:00:00Z", "a character literal was not valid"},
  };
  for (const auto& [text, reason] : bad) {
    SCOPED_TRACE(text);
    auto t = Timestamp::parse(text);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), reason);
  }
  auto r = json::read<Kinds>(R"({"at":"2024-05-01T12:00:00"})");
  ASSERT_FALSE(r.has_value());
  // The text of the parse error is passed on unchanged with the position added. Column 27 is the
  // closing quote: 7 characters before the time and 19 in it.
  EXPECT_EQ(r.error().to_string(),
            "the 'offset hour' component could not be parsed at line 1 column 27");
}

// Without a record there are no field types, so the number itself decides: whole numbers from zero
// up are unsigned 64-bit, negative ones signed 64-bit, and those with a fraction or outside both
// ranges become doubles.
TEST(JsonValue, ReadsUntypedValues) {
  auto v = json::read_value(
      R"({"b":[1,-1,1.5,18446744073709551615,18446744073709551616,-9223372036854775809],)"
      R"("a":{"z":null,"y":true},"a":"last","c":"\u00e9"})");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  const auto* obj = v->as_object();
  ASSERT_NE(obj, nullptr);
  // Four members are given but a occurs twice. Here the later value replaces the earlier one,
  // whereas a record refuses a repeated field.
  ASSERT_EQ(obj->size(), 3u);
  EXPECT_EQ(obj->begin()->first, "a");  // ordered by key
  EXPECT_EQ(*v->find("a"), Value(std::string("last")));
  // The array must hold six numbers in body order, because the checks below go by index.
  const auto& b = *v->find("b")->as_array();
  EXPECT_EQ(b[0], Value(std::uint64_t{1}));
  EXPECT_EQ(b[1], Value(std::int64_t{-1}));
  EXPECT_EQ(b[2], Value(1.5));
  EXPECT_EQ(b[3], Value(UINT64_MAX));
  EXPECT_TRUE(b[4].get_if<double>());
  EXPECT_TRUE(b[5].get_if<double>());
  // Keys come out sorted, not in the order they were read. A whole double keeps its .0, so it
  // would be read back as a double. The last number ends in 808 although 809 was read, because the
  // nearest double is -2^63.
  EXPECT_EQ(json::write_value(*v),
            R"({"a":"last","b":[1,-1,1.5,18446744073709551615,18446744073709551616.0,)"
            R"(-9223372036854775808.0],"c":"é"})");
}

TEST(JsonValue, SyntaxErrors) {
  struct Case {
    std::string body, message;
    std::size_t line, column;
  };
  // When the body ends too early the position is that of its last byte, as with tru at column 3.
  // Otherwise it is the byte that does not fit. An opened list with nothing in it and a list cut
  // off after a comma get different messages, since only the second is waiting for a value.
  const std::vector<Case> cases = {
      {"tru", "EOF while parsing a value", 1, 3},
      {"trux", "expected ident", 1, 4},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"[1,]", "trailing comma", 1, 4},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"{", "EOF while parsing an object", 1, 1},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"{,}", "key must be a string", 1, 2},
      {"[1]]", "trailing characters", 1, 4},
      {"1 2", "trailing characters", 1, 3},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"-", "EOF while parsing a value", 1, 1},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+x", "invalid number", 1, 4},
      {"x", "expected value", 1, 1},
      {"1e400", "number out of range", 1, 5},
      {"\n\n  }", "expected value", 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto v = json::read_value(c.body);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, c.message);
    EXPECT_EQ(v.error().line, c.line);
    EXPECT_EQ(v.error().column, c.column);
  }
}

// Whether a number too far from 1 for a double is refused or read as zero depends on its
// value, whatever the exponent's sign says.
TEST(JsonValue, OutOfRangeNumbersByMagnitude) {
  const std::string big_digits = "1" + std::string(400, '0');           // 10^400
  const std::string small_digits = "0." + std::string(500, '0') + "1";  // 10^-501
  // All of these exceed the largest double, about 1.8 * 10^308, once digits and exponent are taken
  // together. 10^400 with e-1 is still 10^399, and 10^-11 with e420 is 10^409, so neither the sign
  // of the exponent nor the leading zeros can decide alone.
  for (const std::string& body : std::vector<std::string>{
           "1e400", "-1e400", big_digits + "e-1", big_digits, "0." + std::string(10, '0') + "1e420",
           "-" + big_digits + ".5e-2"}) {
    SCOPED_TRACE(body.substr(0, 40));
    auto v = json::read_value(body);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, "number out of range");
  }
  // These lie far below the smallest double. 10^-501 with e100 is still 10^-401, and 10^400 with
  // e-900 is 10^-500. In the last row the exponent would overflow a 64-bit integer, but zero
  // digits make the value zero whatever it says.
  for (const std::string& body : std::vector<std::string>{
           "1e-400", small_digits, small_digits + "e100", "-" + small_digits + "e90",
           big_digits + "e-900", "0.0e99999999999999999999"}) {
    SCOPED_TRACE(body.substr(0, 40));
    auto v = json::read_value(body);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    const double* d = v->get_if<double>();
    ASSERT_NE(d, nullptr);
    // Negative zero compares equal to zero, so the sign is not checked for the two negative
    // bodies.
    EXPECT_EQ(*d, 0.0);
  }
}

TEST(JsonValue, NestingLimitHoldsEverywhere) {
  // Repeats the opening text depth times, then the closing text as often, with nothing in between.
  auto nested = [](int depth, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // 127 levels are the most that can be read. The 128th opening bracket is refused as soon as it
  // is met, hence column 128.
  EXPECT_TRUE(json::read_value(nested(127, "[", "]")).has_value());
  auto deep = json::read_value(nested(128, "[", "]"));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
  EXPECT_FALSE(json::read_value(nested(128, "{\"a\":", "}")).has_value());

  // The record is level 1, so an unknown member may nest 126 more levels.
  auto body = [&](int depth) {
    return with_inner(R"({"status":"ok","x":)" + nested(depth, "[", "]") + R"(,"inner":)");
  };
  // With the record as one level, 126 more make 127, which is still allowed. At 127 the total is
  // 128 and the read fails.
  EXPECT_TRUE(json::read<Wrapped>(body(126)).has_value());
  auto r = json::read<Wrapped>(body(127));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");

  // No input exhausts the stack, whatever it nests.
  std::string bomb(1'000'000, '[');
  EXPECT_EQ(json::read_value(bomb).error().message, "recursion limit exceeded");
  // Skipping an unknown member counts levels just as reading a value does.
  EXPECT_EQ(json::read<Wrapped>(R"({"x":)" + bomb).error().message, "recursion limit exceeded");
  // Nests the object form of an enum value 200 deep and never closes it. Only the refusal is
  // checked, not its wording.
  std::string enum_bomb = R"({"status":)";
  for (int i = 0; i < 200; ++i) enum_bomb += R"({"ok":)";
  EXPECT_FALSE(json::read<Wrapped>(enum_bomb).has_value());
}

TEST(JsonError, TextForm) {
  EXPECT_EQ((ReadError{"trailing characters", 1, 5}.to_string()),
            "trailing characters at line 1 column 5");
  EXPECT_EQ((ReadError{"missing field `x`", 0, 0}.to_string()), "missing field `x`");
  // A whole double is described with its .0, which keeps it apart from an integer in messages.
  // Text is shown quoted with its special characters escaped, so a message stays on one line.
  EXPECT_EQ(json::describe(Value(-1.0)), "floating point `-1.0`");
  EXPECT_EQ(json::describe(Value(std::string("a\"b\n"))), "string \"a\\\"b\\n\"");
}

}  // namespace
}  // namespace vesk::types
