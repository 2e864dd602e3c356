// The web app's side: device sign-in, session exchange for access tokens, agent grants,
// the session's account and sign-out.

#include <chrono>
#include <regex>

#include "support.hpp"
#include "vesk/types/devices.hpp"
#include "vesk/types/time.hpp"

namespace vesk::testing::test {
namespace {

using types::json::Value;

// The tests drive a running fake over HTTP as the web app's clients would, and use its direct
// methods to approve sign-ins, add sessions and read back state. Small helpers build the requests,
// parse JSON answers and open tokens without checking their signature. Each test gets its own fake
// from the fixture, so sessions and grants do not carry over. Helpers report trouble as non-fatal
// failures and return an empty or marker value, so a test goes on after one.
constexpr const char* kGrantType = "urn:ietf:params:oauth:grant-type:device_code";

// One call to the web app, with an optional bearer, JSON body and Origin header.
Answer web(const FakeService& fake, std::string method, std::string path, std::string bearer = {},
           std::string body = {}, std::string origin = {}) {
  httplib::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  if (!bearer.empty()) req.set_header("Authorization", "Bearer " + bearer);
  if (!origin.empty()) req.set_header("Origin", origin);
  // The body is tested here before it is moved into the request below.
  if (!body.empty()) req.set_header("Content-Type", "application/json");
  req.body = std::move(body);
  return send(fake.base_url(), std::move(req));
}

// Bad JSON fails the test but yields a default Value, so later lookups run on that.
Value parse(std::string_view text) {
  auto v = types::json::read_value(text);
  if (!v) {
    ADD_FAILURE() << "not JSON: " << text;
    return {};
  }
  return std::move(*v);
}

// The text member `key` of a JSON body, or "<none>".
std::string text(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m && m->as_string() ? *m->as_string() : "<none>";
}

// Each character adds 6 bits, and a byte is taken whenever 8 are held. For "SGk" the values are
// 18, 6 and 36: after two characters 12 bits are held and the top 8 give 72, 'H'; after the third
// 10 are held and give 105, 'i'. The last 2 bits are dropped.
std::string from_base64url(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : in) {
    auto i = kAlphabet.find(c);
    if (i == std::string_view::npos) {
      ADD_FAILURE() << "not base64url without padding: " << in;
      return {};
    }
    // Old bits move out at the top of the unsigned value, which does no harm, as they have already
    // been written out.
    bits = (bits << 6) | static_cast<std::uint32_t>(i);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  return out;
}

// The first two pieces of a token; the signature is not kept.
struct Jwt {
  Value header;
  Value claims;
};

Jwt decode(const std::string& token) {
  std::smatch m;
  // Exactly three non-empty pieces are needed, so a token with an empty signature fails here.
  if (!std::regex_match(token, m, std::regex(R"(([^.]+)\.([^.]+)\.([^.]+))"))) {
    ADD_FAILURE() << "not three pieces: " << token;
    return {};
  }
  // This shows only that the signature is base64url and not empty. Whether it is valid is tested
  // by calling the API with the token.
  EXPECT_FALSE(from_base64url(m[3].str()).empty());
  return {parse(from_base64url(m[1].str())), parse(from_base64url(m[2].str()))};
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct WebApp : ::testing::Test {
  std::unique_ptr<FakeService> fake = start_fake();

  Answer start_sign_in(std::string client = "desktop") {
    // The client name is pasted into the JSON unescaped, so it must not contain quotes or
    // backslashes. The same holds for poll.
    return web(*fake, "POST", "/api/auth/device/code", {}, R"({"client_id":")" + client + "\"}");
  }
  Answer poll(const std::string& code, std::string client = "desktop",
              std::string grant = kGrantType) {
    return web(*fake, "POST", "/api/auth/device/token", {},
               R"({"client_id":")" + client + R"(","device_code":")" + code +
                   R"(","grant_type":")" + grant + "\"}");
  }
  // The error word of a 400 answer to a poll.
  std::string poll_error(const std::string& code, std::string client = "desktop",
                         std::string grant = kGrantType) {
    auto a = poll(code, std::move(client), std::move(grant));
    // The body is added to the failure text, since the status alone would not tell which refusal
    // came.
    EXPECT_EQ(a.status, 400) << a.body;
    return text(parse(a.body), "error");
  }
  // The access token minted for a session bearer.
  std::string exchange(const std::string& session) {
    auto a = web(*fake, "GET", "/api/auth/token", session);
    EXPECT_EQ(a.status, 200) << a.body;
    return text(parse(a.body), "token");
  }
};

// Follows one code from pending to used, with a second one started after the approval to show that
// approving and denying reach only the sign-ins waiting at that moment.
TEST_F(WebApp, DeviceSignInIsPendingUntilApprovedThenHandsOutOneSession) {
  auto started = start_sign_in();
  ASSERT_EQ(started.status, 200) << started.body;
  auto body = parse(started.body);
  std::string code = text(body, "device_code");
  std::string user_code = text(body, "user_code");
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{32}"))) << code;
  EXPECT_TRUE(std::regex_match(user_code, std::regex("[A-Z]{4}-[A-Z]{4}"))) << user_code;
  EXPECT_EQ(text(body, "verification_uri"), fake->base_url() + "/device");
  EXPECT_EQ(text(body, "verification_uri_complete"),
            fake->base_url() + "/device?user_code=" + user_code);
  EXPECT_EQ(*body.find("expires_in"), Value(std::uint64_t{900}));
  EXPECT_EQ(*body.find("interval"), Value(std::uint64_t{5}));

  // The member is named client and not client_id, so the request counts as invalid.
  EXPECT_EQ(web(*fake, "POST", "/api/auth/device/code", {}, R"({"client":"x"})").body,
            R"({"error":"invalid_request"})");
  EXPECT_EQ(poll_error(code), "authorization_pending");
  // A wrong grant type, client or code is refused without using up the real code, which is still
  // approved further down.
  EXPECT_EQ(poll_error(code, "desktop", "password"), "unsupported_grant_type");
  EXPECT_EQ(poll_error(code, "other-client"), "invalid_grant");
  EXPECT_EQ(poll_error("0123456789abcdef0123456789abcdef"), "invalid_grant");

  fake->approve_device_sign_ins();
  std::string later = text(parse(start_sign_in().body), "device_code");  // after the approval
  auto approved = poll(code);
  ASSERT_EQ(approved.status, 200) << approved.body;
  std::string session = text(parse(approved.body), "access_token");
  EXPECT_EQ(text(parse(approved.body), "token_type"), "Bearer");
  // Exactly one session exists, and it is the one the poll handed out.
  EXPECT_EQ(fake->signed_in_sessions(), std::vector<std::string>{session});
  EXPECT_TRUE(fake->session_active(session));
  EXPECT_EQ(poll_error(code), "invalid_grant");  // a code is used once
  EXPECT_EQ(poll_error(later), "authorization_pending");

  fake->deny_device_sign_ins();
  EXPECT_EQ(poll_error(later), "access_denied");
  // The denial leaves the session from the first code in place.
  EXPECT_EQ(fake->signed_in_sessions().size(), 1u);
}

// Two sessions are added so that the test can show a device registration changing one and leaving
// the other alone.
TEST_F(WebApp, SessionExchangeMintsATokenTheApiAcceptsNamingTheRegisteredDevice) {
  fake->add_session("session-1");
  fake->add_session("session-2");
  // Set before the exchange, so the token's expiry should be 600 seconds from now.
  fake->set_token_lifetime(std::chrono::minutes(10));
  std::string token = exchange("session-1");
  auto jwt = decode(token);
  EXPECT_EQ(text(jwt.header, "alg"), "HS256");
  EXPECT_EQ(text(jwt.header, "typ"), "JWT");
  EXPECT_EQ(text(jwt.claims, "sub"), fake->user_id().to_string());
  EXPECT_EQ(text(jwt.claims, "org_id"), fake->org_id().to_string());
  EXPECT_EQ(text(jwt.claims, "auth_method"), "device");
  // The member must be present and null, not left out; the assertion also guards the dereference
  // on the next line.
  ASSERT_TRUE(jwt.claims.find("device_id"));
  EXPECT_TRUE(jwt.claims.find("device_id")->is_null());
  const auto* exp = jwt.claims.find("exp")->get_if<std::uint64_t>();
  ASSERT_TRUE(exp);
  // The 5 second tolerance covers the time between minting the token and reading the clock here.
  EXPECT_NEAR(static_cast<double>(*exp), static_cast<double>(unix_now() + 600), 5);
  EXPECT_EQ(call(*fake, "GET", "/v1/workspaces", {}, {}, token).status, 200);

  // An empty bearer makes web send no Authorization header, so this covers a missing session as
  // well as an unknown one.
  for (std::string bearer : {"", "unknown"}) {
    auto refused = web(*fake, "GET", "/api/auth/token", bearer);
    EXPECT_EQ(refused.status, 401) << bearer;
    EXPECT_EQ(text(parse(refused.body), "code"), "UNAUTHORIZED");
  }

  // Registering with the plain API token names no session; with the minted one it does.
  std::string laptop = R"({"name":"Laptop","platform":"linux"})";
  ASSERT_EQ(call(*fake, "POST", "/v1/devices", laptop).status, 200);
  EXPECT_FALSE(fake->session_device("session-1"));
  auto registered = call(*fake, "POST", "/v1/devices", laptop, {}, token);
  ASSERT_EQ(registered.status, 200) << registered.body;
  auto device = read<types::DeviceResponse>(registered).device.id;
  EXPECT_EQ(fake->session_device("session-1"), device);
  EXPECT_FALSE(fake->session_device("session-2"));
  // The device shows up in a newly minted token; the one decoded above was made before the
  // registration.
  EXPECT_EQ(text(decode(exchange("session-1")).claims, "device_id"), device.to_string());
  EXPECT_TRUE(decode(exchange("session-2")).claims.find("device_id")->is_null());
}

TEST_F(WebApp, SessionAndOrganisationFollowTheAccountAndSignOutNeedsTheOrigin) {
  fake->add_session("session-1");
  // The account has no name, which the session answer must show as null.
  fake->set_account({"grace@example.com", std::nullopt, "Navy Labs"});
  auto got = web(*fake, "GET", "/api/auth/get-session", "session-1");
  ASSERT_EQ(got.status, 200) << got.body;
  auto body = parse(got.body);
  EXPECT_NE(text(*body.find("session"), "id"), "<none>");
  auto expires = types::Timestamp::parse(text(*body.find("session"), "expiresAt"));
  ASSERT_TRUE(expires);
  EXPECT_GT(expires->unix_seconds, unix_now());
  const Value& user = *body.find("user");
  EXPECT_EQ(text(user, "id"), fake->user_id().to_string());
  EXPECT_EQ(text(user, "email"), "grace@example.com");
  EXPECT_TRUE(user.find("name")->is_null());

  auto org = web(*fake, "GET", "/api/auth/organization/get-full-organization", "session-1");
  ASSERT_EQ(org.status, 200) << org.body;
  // Both sides are parsed, so spacing in the answer does not matter.
  EXPECT_EQ(parse(org.body), parse(R"({"id":")" + fake->org_id().to_string() +
                                   R"(","name":"Navy Labs","members":[]})"));

  // No origin, a foreign one, and the right one with a slash added: the last shows that the match
  // is exact and not by prefix.
  for (std::string origin :
       {std::string(), std::string("http://elsewhere.example"), fake->base_url() + "/"}) {
    auto refused = web(*fake, "POST", "/api/auth/sign-out", "session-1", "{}", origin);
    EXPECT_EQ(refused.status, 403) << origin;
    EXPECT_EQ(text(parse(refused.body), "code"), "INVALID_ORIGIN");
  }
  // None of the refused attempts may have ended the session.
  EXPECT_TRUE(fake->session_active("session-1"));
  auto out = web(*fake, "POST", "/api/auth/sign-out", "session-1", "{}", fake->base_url());
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(parse(out.body), parse(R"({"success":true})"));
  EXPECT_FALSE(fake->session_active("session-1"));

  // After sign-out the token, organisation and sign-out calls answer 401, but get-session answers
  // 200 with a JSON null.
  EXPECT_EQ(web(*fake, "GET", "/api/auth/token", "session-1").status, 401);
  auto gone = web(*fake, "GET", "/api/auth/get-session", "session-1");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "null");
  EXPECT_EQ(web(*fake, "GET", "/api/auth/organization/get-full-organization", "session-1").status,
            401);
  EXPECT_EQ(web(*fake, "POST", "/api/auth/sign-out", "session-1", "{}", fake->base_url()).status,
            401);
}

// The grant secret is sent as the bearer. The token it yields works on the API and has device_id
// present but null.
TEST_F(WebApp, AgentGrantIsExchangedForATokenWithoutDevice) {
  fake->add_agent_grant("grant-secret");
  auto a = web(*fake, "POST", "/api/auth/agent/token", "grant-secret", "{}");
  ASSERT_EQ(a.status, 200) << a.body;
  std::string token = text(parse(a.body), "token");
  auto claims = decode(token).claims;
  EXPECT_EQ(text(claims, "sub"), fake->user_id().to_string());
  EXPECT_TRUE(claims.find("device_id")->is_null());
  EXPECT_EQ(call(*fake, "GET", "/v1/workspaces", {}, {}, token).status, 200);

  // No bearer, an unknown secret and a string that was never added as a grant all get the same
  // code.
  for (std::string bearer : {"", "other-secret", "test-token"}) {
    auto refused = web(*fake, "POST", "/api/auth/agent/token", bearer, "{}");
    EXPECT_EQ(refused.status, 401) << bearer;
    EXPECT_EQ(text(parse(refused.body), "code"), "AGENT_GRANT_INACTIVE");
  }
}

}  // namespace
}  // namespace vesk::testing::test
