/*
 * Pins how core errors become the kind and text handed across the language border, and how ids are
 * read from text. Tables pair each core error with its expected kind, and the message must survive
 * unchanged. For service refusals the HTTP status is considered first, and the service's own
 * status decides only when the HTTP one is not transient.
 */
#include "vesk/ffi/records.hpp"

#include <gtest/gtest.h>

#include <system_error>

namespace {

using namespace vesk;
using core::CoreError;
using ffi::FfiError;
using K = FfiError::Kind;
using types::Status;

// Fixes the text and leaves the optional parts empty, so only the HTTP and service statuses vary
// between calls.
CoreError api(std::uint16_t http, Status status) {
  return CoreError::Api{http, status, std::nullopt, "refused", std::nullopt};
}

TEST(FfiErrorFrom, EveryKindMapsAndKeepsTheCoreText) {
  struct Case {
    CoreError error;
    K kind;
  };
  // Storage answers depend on whether a retry may help: 408, 429, 500 and 503 become Offline,
  // while 403 and 404 become Other, not Forbidden or NotFound. An integrity mismatch also counts
  // as Offline.
  const Case cases[] = {
      {CoreError::db({1, "disk I/O error"}), K::Other},
      {CoreError::io_errno(ENOENT), K::Other},
      {CoreError::Network{"connection refused"}, K::Offline},
      {CoreError::Plan{core::PlanBlock::StorageFull, "full", 403, std::nullopt}, K::StorageFull},
      {CoreError::Plan{core::PlanBlock::Inactive, "no plan", 403, std::nullopt}, K::NoActivePlan},
      {CoreError::Storage{403}, K::Other},
      {CoreError::Storage{404}, K::Other},
      {CoreError::Storage{408}, K::Offline},
      {CoreError::Storage{429}, K::Offline},
      {CoreError::Storage{500}, K::Offline},
      {CoreError::Storage{503}, K::Offline},
      {CoreError::NotSignedIn{"session revoked"}, K::NotSignedIn},
      {CoreError::Integrity{"sha256 mismatch"}, K::Offline},
      {CoreError::NotFound{"entry x"}, K::NotFound},
      {CoreError::Invalid{"bad name"}, K::Invalid},
      {CoreError::StaleCursor{}, K::Other},
      {CoreError::Unexpected{"garbage"}, K::Other},
      {CoreError::SignInFailed{"sign-in was denied in the browser"}, K::NotSignedIn},
      {CoreError::Fault{}, K::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    auto e = FfiError::from(c.error);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.message, c.error.message());
    EXPECT_EQ(e.to_string(), c.error.message());
    EXPECT_EQ(fmt::format("{}", e), c.error.message());
  }
}

// Every service status under a non-transient HTTP status, and the transient statuses first.
TEST(FfiErrorFrom, ApiRefusalByHttpStatusThenServiceStatus) {
  // Lists the statuses that have a kind of their own. The default expects Other for the rest, so a
  // status newly given its own kind needs a case here.
  auto expected_for = [](Status s) {
    switch (s) {
      case Status::NotFound:
        return K::NotFound;
      case Status::Forbidden:
        return K::Forbidden;
      case Status::NameConflict:
        return K::NameTaken;
      case Status::InvalidName:
      case Status::InvalidMove:
      case Status::InvalidRequest:
        return K::Invalid;
      default:
        return K::Other;
    }
  };
  // Uses the word table's size as the number of statuses, which relies on the enum running from 0
  // in the table's order.
  for (std::size_t i = 0; i < types::kStatusWords.size(); ++i) {
    auto s = static_cast<Status>(i);
    SCOPED_TRACE(types::kStatusWords[i]);
    for (std::uint16_t http : {400, 404, 409, 499}) {
      EXPECT_EQ(FfiError::from(api(http, s)).kind, expected_for(s)) << http;
    }
    // 408 and 429 are the client-error codes treated as transient; the rest of the row samples the
    // 5xx range up to 599.
    for (std::uint16_t http : {408, 429, 500, 503, 599}) {
      EXPECT_EQ(FfiError::from(api(http, s)).kind, K::Offline) << http;
    }
  }
}

TEST(FfiErrorFrom, EdgeCases) {
  auto nf = api(404, Status::NotFound);
  EXPECT_EQ(FfiError::from(nf), (FfiError{K::NotFound, nf.message()}));
  // The same service status gives Offline under 503 and NameTaken under 409, which shows that the
  // HTTP status is looked at first.
  EXPECT_EQ(FfiError::from(api(503, Status::NameConflict)).kind, K::Offline);
  EXPECT_EQ(FfiError::from(api(409, Status::NameConflict)).kind, K::NameTaken);
  EXPECT_EQ(FfiError::from(api(400, Status::StaleCursor)).kind, K::Other);
}

TEST(ParseId, AcceptsAnyCaseAndWritesLowerCase) {
  auto id = ffi::parse_id("0190A0B2-7C3D-7E4F-8A9B-0C1D2E3F4A5B");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->to_string(), "0190a0b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b");
}

TEST(ParseId, RefusesWhatIsNoId) {
  // The last text is one digit short: its final group has 11 digits where a UUID has 12.
  for (std::string_view text : {"", "not-a-uuid", "0190a0b2-7c3d-7e4f-8a9b-0c1d2e3f4a5"}) {
    auto id = ffi::parse_id(text);
    ASSERT_FALSE(id) << text;
    EXPECT_EQ(id.error(), (FfiError{K::Invalid, fmt::format("not an id: {}", text)}));
  }
  EXPECT_EQ(ffi::parse_id("").error().message, "not an id: ");
}

TEST(Other, CarriesTheTextAsItStands) {
  EXPECT_EQ(ffi::other("the new item vanished"), (FfiError{K::Other, "the new item vanished"}));
}

}  // namespace
