/*
 * Checks the JSON forms of devices, agent grants and secrets, in both directions. The helpers
 * assemble a body from templates whose `$` marks body() fills in (`$1` becomes kId1), and the
 * tables compare the reader's error text, or "<read>" on success, with the expected one. Reads
 * that succeed are then looked at field by field. The secret tests keep two outputs apart: text
 * for people hides the value, while JSON carries it.
 */
#include "vesk/types/devices.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "record_support.hpp"

namespace vesk::types {
namespace {

using testing::body;
using testing::kId1;
using testing::OutcomeCase;
using testing::read_error;
using testing::uuid;

// A device body with the key `drop` left out and `extra` added at the end.
std::string device(std::initializer_list<std::string_view> drop, std::string_view extra = "") {
  // Values are raw JSON, so strings bring their own quotes. The order is also that of the eleven
  // elements in the array form tested below.
  const std::pair<std::string_view, std::string_view> members[] = {
      {"id", "\"$1\""},
      {"org_id", "\"$2\""},
      {"user_id", "\"$1\""},
      {"name", "\"Mac\""},
      {"platform", "\"macos\""},
      {"os_version", "\"14.5\""},
      {"client_version", "\"0.1.2\""},
      {"last_seen_at", "null"},
      {"revoked_at", "null"},
      {"created_at", "\"$T\""},
      {"current", "true"},
  };
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (std::find(drop.begin(), drop.end(), key) != drop.end()) continue;
    // `out` holds just the opening brace until a member is written, so size 1 means no comma is
    // due. This keeps the text valid even when the first key is dropped.
    if (out.size() > 1) out += ',';
    out += fmt::format("\"{}\":{}", key, value);
  }
  // `extra` must start with its own comma. To change a member's value, drop the key and add it
  // again here; adding it without dropping it would give the key twice.
  out += extra;
  return body(out + "}");
}

// Wraps the device in the status envelope that DeviceResponse requires, and returns the error text
// of the read.
std::string device_response(std::string_view device_body) {
  return read_error<DeviceResponse>(R"({"status":"ok","device":)" + std::string(device_body) + "}");
}

// last_seen_at and revoked_at may be null but must be present, while user_id, os_version and
// client_version may be missing altogether. With name and current both gone, the error names name.
// A platform is a word in exact case, or an object with that word as its key and null as its
// value. In the array form even the optional members need their place, so ten elements fail where
// eleven are read.
TEST(Device, ReadingEdges) {
  const std::string platforms = "one of `macos`, `windows`, `linux`, `ipados`, `cli`, `other`";
  OutcomeCase cases[] = {
      {"complete, both times null", device_response(device({})), "<read>"},
      {"no last_seen_at", device_response(device({"last_seen_at"})),
       "missing field `last_seen_at`"},
      {"no revoked_at", device_response(device({"revoked_at"})), "missing field `revoked_at`"},
      {"no current", device_response(device({"current"})), "missing field `current`"},
      {"no name, no current", device_response(device({"name", "current"})), "missing field `name`"},
      {"no optional ids", device_response(device({"user_id", "os_version", "client_version"})),
       "<read>"},
      {"platform in other case", device_response(device({"platform"}, R"(,"platform":"Linux")")),
       "unknown variant `Linux`, expected " + platforms},
      {"platform as object", device_response(device({"platform"}, R"(,"platform":{"linux":null})")),
       "<read>"},
      {"platform object with value",
       device_response(device({"platform"}, R"(,"platform":{"linux":1})")),
       "invalid type: integer `1`, expected unit variant"},
      {"platform null", device_response(device({"platform"}, R"(,"platform":null)")),
       "expected value"},
      {"no status", read_error<DeviceResponse>(R"({"device":)" + device({}) + "}"),
       "missing field `status`"},
      {"array of 10",
       device_response(body(R"(["$1","$2",null,"n","cli",null,null,null,null,"$T"])")),
       "invalid length 10, expected struct Device with 11 elements"},
      {"array of 11",
       device_response(body(R"(["$1","$2",null,"n","cli",null,null,null,null,"$T",false])")),
       "<read>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

  // The table shows that the object form of platform is accepted; this shows that it yields the
  // same enumerator as the word, and that the missing user_id and the null times come out empty.
  auto r = json::read<DeviceResponse>(
      R"({"status":"ok","device":)" +
      device({"user_id", "platform"}, R"(,"platform":{"linux":null})") + "}");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->device.platform, DevicePlatform::Linux);
  EXPECT_FALSE(r->device.user_id);
  EXPECT_FALSE(r->device.last_seen_at);
  EXPECT_FALSE(r->device.revoked_at);
  EXPECT_TRUE(r->device.current);
}

// Empty optionals are written as null and not left out, so the output has the same keys whatever
// is set. Enumerators become their lower-case words, such as BranchOnly to `branch_only`.
TEST(Device, WrittenBodies) {
  RegisterDevice reg{"Mac", DevicePlatform::Macos, std::nullopt, "0.1.2"};
  CreateAgentGrant grant{uuid(kId1), "nightly", std::nullopt, GrantMode::BranchOnly, std::nullopt};
  EXPECT_EQ(json::write(reg),
            R"({"name":"Mac","platform":"macos","os_version":null,"client_version":"0.1.2"})");
  EXPECT_EQ(json::write(grant),
            body(R"({"workspace_id":"$1","agent_name":"nightly","path_globs":null,)"
                 R"("mode":"branch_only","ttl_seconds":null})"));
}

// Has no last_used_at, which the test below expects to read as empty, unlike a device's
// last_seen_at, which must be there.
const char* kGrant =
    R"({"id":"$1","org_id":"$1","workspace_id":"$2","granted_by":"$1","agent_name":"a",)"
    R"("path_globs":["**"],"mode":"read","expires_at":"$T","revoked_at":null,)"
    R"("created_at":"$T","active":true})";

TEST(AgentGrant, SecretIsReadButNeverShown) {
  const std::string grant = body(kGrant);
  // A null secret and an absent one are both accepted. The last case cuts `,"active":true`, 14
  // characters, out of the template and leaves the closing brace; a changed template needs that
  // count changed too.
  OutcomeCase cases[] = {
      {"secret null",
       read_error<AgentGrantResponse>(R"({"status":"ok","grant":)" + grant + R"(,"secret":null})"),
       "<read>"},
      {"no secret", read_error<AgentGrantResponse>(R"({"status":"ok","grant":)" + grant + "}"),
       "<read>"},
      {"no active",
       read_error<AgentGrantResponse>(R"({"status":"ok","grant":)" +
                                      body(std::string(kGrant).replace(
                                          std::string(kGrant).find(R"(,"active":true)"), 14, "")) +
                                      "}"),
       "missing field `active`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

  auto r = json::read<AgentGrantResponse>(R"({"status":"ok","grant":)" + grant +
                                          R"(,"secret":"vsk_agent_s3cr3t"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->grant.revoked_at);
  EXPECT_FALSE(r->grant.last_used_at);
  ASSERT_TRUE(r->secret);
  // reveal() hands out the real text, which proves that the secret was read and that the
  // placeholder below is not simply an empty value being shown.
  EXPECT_EQ(r->secret->reveal(), "vsk_agent_s3cr3t");
  // Every text rendering shows the placeholder; the JSON form is the plain string.
  std::ostringstream stream;
  stream << *r->secret;
  // Covers plain formatting, formatting with a width, streaming and the printer GoogleTest uses
  // when an assertion fails; without the last, a failing comparison would put the secret into the
  // test log.
  for (const std::string& shown : {fmt::format("{}", *r->secret), fmt::format("{:>30}", *r->secret),
                                   stream.str(), ::testing::PrintToString(*r->secret)}) {
    EXPECT_EQ(shown.find("s3cr3t"), std::string::npos) << shown;
    EXPECT_NE(shown.find("<redacted>"), std::string::npos) << shown;
  }
}

// A credential read and written through the record layer in every position a field can
// take: plain, optional and as list elements.
struct Credentials {
  Secret token;
  std::optional<Secret> spare;
  std::vector<Secret> others;
  // The names given here are the JSON keys, and their order is the order of the written members,
  // which the test below compares as whole text.
  static constexpr auto json() {
    using R = Credentials;
    return json::record<R>("Credentials", json::field("token", &R::token),
                           json::field("spare", &R::spare), json::field("others", &R::others));
  }
};

// Reading and writing again must give back the same text, character for character, so key order,
// the null and the escape are all part of the check.
TEST(Secret, JsonFormIsThePlainString) {
  const std::string text = R"({"token":"t\u0001","spare":null,"others":["a","b"]})";
  auto r = json::read<Credentials>(text);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->token.reveal(), "t\u0001");
  EXPECT_FALSE(r->spare);
  EXPECT_EQ(r->others, (std::vector<Secret>{Secret("a"), Secret("b")}));
  EXPECT_EQ(json::write(*r), text);
  // The same optional field now holds a value and is written as a plain string in the place where
  // null stood.
  r->spare = Secret("s");
  EXPECT_EQ(json::write(*r), R"({"token":"t\u0001","spare":"s","others":["a","b"]})");
  EXPECT_EQ(read_error<Credentials>(R"({"token":1,"others":[]})"),
            "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace vesk::types
