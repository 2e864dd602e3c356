/*
 * Checks the words for Status and ErrorCode wherever they are converted: enumerator to text,
 * untyped JSON value to enumerator, and field of a typed body. The word tables are indexed by the
 * enumerator's number, which the loops rely on. Further tests cover the display names, the failure
 * texts, the status derived from an HTTP code when the word is unknown, and the optional code in a
 * result body.
 */
#include "vesk/types/error.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vesk/types/sessions.hpp"

namespace vesk::types {
namespace {

// The smallest body with a status, so that a failed read can come from nothing but the status
// field.
struct StatusField {
  Status status;
  static constexpr auto json() {
    return json::record<StatusField>("StatusField", json::field("status", &StatusField::status));
  }
};

// Every word survives the trip through text, an untyped value and a body field.
TEST(StatusWords, EveryWordRoundTrips) {
  for (std::size_t i = 0; i < kStatusWords.size(); ++i) {
    // The index doubles as the enumerator's value, so the words must stand in the order of the
    // enumerators, without gaps.
    auto s = static_cast<Status>(i);
    SCOPED_TRACE(kStatusWords[i]);
    EXPECT_EQ(json::to_word(s), kStatusWords[i]);
    EXPECT_EQ(status_from_value(to_value(s)), s);
    auto body = json::read<StatusField>(R"({"status":")" + std::string(kStatusWords[i]) + "\"}");
    ASSERT_TRUE(body) << body.error().to_string();
    EXPECT_EQ(body->status, s);
    EXPECT_EQ(json::write(*body), R"({"status":")" + std::string(kStatusWords[i]) + "\"}");
  }
  for (std::size_t i = 0; i < kErrorCodeWords.size(); ++i) {
    auto c = static_cast<ErrorCode>(i);
    SCOPED_TRACE(kErrorCodeWords[i]);
    EXPECT_EQ(error_code_from_value(to_value(c)), c);
    EXPECT_EQ(error_code_from_value(std::string(kErrorCodeWords[i])), c);
  }
  // The loops run over whatever the tables hold and would pass with a word missing, so the sizes
  // are pinned here; adding a word means raising the count.
  EXPECT_EQ(kStatusWords.size(), 16u);
  EXPECT_EQ(kErrorCodeWords.size(), 92u);
  // The loops go by number; this ties one named enumerator to its word.
  EXPECT_EQ(json::read<StatusField>(R"({"status":"internal"})")->status, Status::Internal);
}

// Display uses the enumerator's name, not the JSON word, and an optional code is shown as `None`
// or wrapped in `Some(...)`.
TEST(StatusWords, DisplayForms) {
  struct Case {
    std::string shown, expected;
  } cases[] = {
      {display(Status::Ok), "Ok"},
      {display(Status::NameConflict), "NameConflict"},
      {display(Status::QuotaExceeded), "QuotaExceeded"},
      {display(ErrorCode::TokenMissing), "TokenMissing"},
      {display(ErrorCode::ParentNotAFolder), "ParentNotAFolder"},
      {display(ErrorCode::ApiKeyNotAllowed), "ApiKeyNotAllowed"},
      {display(ErrorCode::Root), "Root"},
      {display(std::optional<ErrorCode>()), "None"},
      {display(std::optional(ErrorCode::ApiKeyReadOnly)), "Some(ApiKeyReadOnly)"},
      {display(std::optional(ErrorCode::NameTaken)), "Some(NameTaken)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, c.expected);
}

// Built from the table itself, so the expected messages follow when a word is added. The first
// word gets no comma: "one of `ok`, `...`".
std::string all_status_words() {
  std::string out = "one of ";
  for (std::size_t i = 0; i < kStatusWords.size(); ++i) {
    out += (i ? ", `" : "`") + std::string(kStatusWords[i]) + "`";
  }
  return out;
}

TEST(StatusWords, UntypedConversions) {
  using json::Array;
  using json::Object;
  struct Case {
    const char* what;
    json::Value value;
    std::string expected;  // the word, or the failure text
  } cases[] = {
      {"string", std::string("quota_exceeded"), "quota_exceeded"},
      {"one-member object", Object{{"ok", nullptr}}, "ok"},
      {"number", std::uint64_t{5}, "invalid type: integer `5`, expected string or map"},
      {"null", nullptr, "invalid type: null, expected string or map"},
      {"array", Array{std::string("ok")}, "invalid type: sequence, expected string or map"},
      {"bool", true, "invalid type: boolean `true`, expected string or map"},
      {"empty object", Object{}, "invalid value: map, expected map with a single key"},
      {"two members", Object{{"ok", nullptr}, {"x", nullptr}},
       "invalid value: map, expected map with a single key"},
      {"non-null member", Object{{"ok", true}},
       "invalid type: boolean `true`, expected unit variant"},
      {"other case", std::string("Internal"),
       "unknown variant `Internal`, expected " + all_status_words()},
      {"unknown key", Object{{"OK", nullptr}},
       "unknown variant `OK`, expected " + all_status_words()},
      {"control characters", std::string("o\x1b[2J\nk\"\x7f"),
       "unknown variant `o\\u001b[2J\\nk\\\"\x7f`, expected " + all_status_words()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = status_from_value(c.value);
    // Success is turned into the word and failure into its text, so one column serves both, and a
    // conversion that wrongly succeeds shows up as a mismatch.
    EXPECT_EQ(s ? std::string(json::to_word(*s)) : s.error().to_string(), c.expected);
  }
}

// Words are matched in exact case: `internal` is read above, `Internal` is not. The typed read
// gives the same list of words as the untyped conversion.
TEST(StatusWords, UnknownWordInBodyFailsWithAllSixteen) {
  auto r = json::read<StatusField>(R"({"status":"Internal"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unknown variant `Internal`, expected " + all_status_words());
}

// 401, 403, 404 and 429 have a status of their own, 500 to 599 mean Unavailable, and the other
// codes tried, even 302 and 409, give InvalidRequest. 499 and 600 check both edges of the server
// range.
TEST(StatusWords, HttpFallback) {
  struct Case {
    int http;
    Status expected;
  } cases[] = {
      {401, Status::Unauthenticated}, {403, Status::Forbidden},      {404, Status::NotFound},
      {429, Status::RateLimited},     {500, Status::Unavailable},    {503, Status::Unavailable},
      {599, Status::Unavailable},     {400, Status::InvalidRequest}, {409, Status::InvalidRequest},
      {600, Status::InvalidRequest},  {499, Status::InvalidRequest}, {302, Status::InvalidRequest},
  };
  for (const auto& c : cases) EXPECT_EQ(status_for_http(c.http), c.expected) << c.http;
}

// How the error decoding of refused calls combines the conversions with the fallback.
TEST(StatusWords, ErrorBodyWithUnknownWordsFallsBackByHttpStatus) {
  auto body = json::read_value(R"({"status":"gone_fishing","code":"no_such_code","message":"m"})");
  ASSERT_TRUE(body);
  // An unknown status is replaced by the one for the HTTP code, while an unknown error code is
  // simply dropped. The results of find() are dereferenced unchecked, which works because the body
  // above has both members.
  auto decode = [&](int http) {
    auto status = status_from_value(*body->find("status")).value_or(status_for_http(http));
    auto code = error_code_from_value(*body->find("code"));
    return std::pair(status, code ? std::optional(*code) : std::nullopt);
  };
  // The same body gives NotFound for 404 and Unavailable for 503, so the status here comes from
  // the HTTP code alone. The message stays readable although neither word was understood.
  EXPECT_EQ(decode(404), std::pair(Status::NotFound, std::optional<ErrorCode>()));
  EXPECT_EQ(decode(503).first, Status::Unavailable);
  EXPECT_EQ(*body->find("message")->as_string(), "m");
}

// A missing code and a null one both mean no code. An unknown word fails the whole body here,
// unlike in the fallback above, where it is dropped.
TEST(StatusWords, OptionalCodeInResultBody) {
  struct Case {
    const char* body;
    std::optional<ErrorCode> code;
    // Null means the body must be read. Otherwise this is just the start of the message, since the
    // list of accepted words follows it.
    const char* error;
  } cases[] = {
      {R"({"status":"ok"})", std::nullopt, nullptr},
      {R"({"status":"ok","code":null})", std::nullopt, nullptr},
      {R"({"status":"name_conflict","code":"name_taken"})", ErrorCode::NameTaken, nullptr},
      {R"({"status":"name_conflict","code":{"name_taken":null}})", ErrorCode::NameTaken, nullptr},
      {R"({"status":"ok","code":"nope"})", std::nullopt, "unknown variant `nope`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = json::read<ChangeResponse>(c.body);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->code, c.code);
    }
  }
}

}  // namespace
}  // namespace vesk::types
