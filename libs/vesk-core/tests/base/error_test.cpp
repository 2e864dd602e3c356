/*
 * Pins down the exact text and the readable parts of CoreError values, and checks that URLs are
 * cut out of a network failure's description. Two of the tests walk a table of hand-built inputs
 * beside the expected text, so a change of wording in the library has to be matched here. The
 * messages are read both through message() and through fmt, which must agree. Each test builds its
 * own values, so none depends on another having run.
 */
#include "vesk/core/error.hpp"

#include <gtest/gtest.h>

namespace vesk::core {
namespace {

using types::ErrorCode;
using types::Status;
using types::Uuid;

TEST(CoreErrorMessage, EveryKindRendersItsTemplate) {
  // Given in upper case, while the StaleCursor row expects lower case: the message prints the
  // parsed id, not the text it was read from.
  auto ws = *Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  struct Case {
    CoreError error;
    std::string_view text;
  };
  // Api rows show the error code as None or Some(name), so 409 with NameTaken gives
  // "NameConflict/Some(NameTaken)". Plan rows leave out the HTTP status and add ": " and the
  // detail only when the detail isn't empty. AfterParts prints its number; AfterCommitBeforeRecord
  // drops it.
  const Case cases[] = {
      {CoreError::db(DbError{19, "UNIQUE constraint failed: x.y"}),
       "local state database: UNIQUE constraint failed: x.y"},
      {CoreError::io_errno(ENOENT), "local file: No such file or directory (os error 2)"},
      {CoreError::Io{{}, "task panicked"}, "local file: task panicked"},
      {CoreError::Network{"connection refused"}, "network: connection refused"},
      {CoreError::Api{404, Status::NotFound, std::nullopt, "no such entry", std::nullopt},
       "API answered HTTP 404 NotFound/None: no such entry"},
      {CoreError::Api{409, Status::NameConflict, ErrorCode::NameTaken, "taken", std::nullopt},
       "API answered HTTP 409 NameConflict/Some(NameTaken): taken"},
      {CoreError::Api{403, Status::QuotaExceeded, ErrorCode::ApiKeyNotAllowed, "m", std::nullopt},
       "API answered HTTP 403 QuotaExceeded/Some(ApiKeyNotAllowed): m"},
      {CoreError::Plan{PlanBlock::Inactive, "", 402, std::nullopt},
       "the organisation has no active plan"},
      {CoreError::Plan{PlanBlock::StorageFull, "", 507, ErrorCode::StorageQuota},
       "the organisation's storage is full"},
      {CoreError::Plan{PlanBlock::StorageFull, "upgrade to store more", 507, std::nullopt},
       "the organisation's storage is full: upgrade to store more"},
      {CoreError::Storage{503}, "object storage answered HTTP 503"},
      {CoreError::NotSignedIn{"session revoked"}, "not signed in: session revoked"},
      {CoreError::Integrity{"bad"}, "integrity check failed: bad"},
      {CoreError::NotFound{"journal op x"}, "not found: journal op x"},
      {CoreError::Invalid{"nope"}, "invalid: nope"},
      {CoreError::StaleCursor{ws},
       "change cursor for workspace 67e55044-10b1-426f-9247-bb680e5fe0c8 is unusable; re-list "
       "the workspace"},
      {CoreError::Unexpected{"no body"}, "unexpected API response: no body"},
      {CoreError::SignInFailed{"The code expired."}, "The code expired."},
      {CoreError::Fault{{FaultPoint::Kind::AfterParts, 2}}, "injected fault at AfterParts(2)"},
      {CoreError::Fault{{FaultPoint::Kind::AfterCommitBeforeRecord, 0}},
       "injected fault at AfterCommitBeforeRecord"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(CoreErrorMessage, KindsAndStatusesAreReadable) {
  CoreError api = CoreError::Api{429, Status::RateLimited, std::nullopt, "slow down", std::nullopt};
  EXPECT_EQ(api.kind(), CoreError::Kind::Api);
  EXPECT_EQ(api.http_status(), 429);
  EXPECT_EQ(CoreError(CoreError::Storage{500}).http_status(), 500);
  // NotFound holds only a text, so it reports no status at all rather than 404.
  EXPECT_EQ(CoreError(CoreError::NotFound{"x"}).http_status(), std::nullopt);
  EXPECT_EQ(CoreError(CoreError::Fault{}).kind(), CoreError::Kind::Fault);
}

TEST(RedactNetwork, NoUrlSurvives) {
  const std::string url = "https://bucket.example/obj?X-Sig=secret&X-Expires=900";
  struct Case {
    std::string description;
    std::string_view url;
    std::string_view text;
  };
  // Only the URL itself goes, so the text around it keeps its shape: empty parentheses in the
  // first row, two spaces in the second, where no URL is given and it has to be found in the
  // description. A bare host name isn't a URL and stays.
  const Case cases[] = {
      {"error sending request for url (" + url + "): connection refused", url,
       "network: error sending request for url (): connection refused"},
      // A form of the URL that differs from the one given still goes.
      {"redirected to http://other.example/a?token=1 refused",
       {},
       "network: redirected to  refused"},
      {"Could not resolve host: bucket.example", url,
       "network: Could not resolve host: bucket.example"},
  };
  for (const auto& c : cases) {
    auto e = error::redact_network(c.description, c.url);
    EXPECT_EQ(e.kind(), CoreError::Kind::Network);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(e.message().find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace vesk::core
