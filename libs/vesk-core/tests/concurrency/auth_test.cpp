// Access tokens and device sign-in against scripted loopback servers.

#include "vesk/core/auth.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "../support.hpp"
#include "jwt.hpp"
#include "loopback.hpp"
#include "run.hpp"

namespace vesk::core::auth {
namespace {

using namespace std::chrono_literals;
using runtime::Runtime;
using testing::base64url;
using testing::jwt;
using testing::WireReply;
using testing::WireRequest;
using testing::WireServer;

using testing::run;

// Doubled braces are fmt's escape for literal ones, so exp 5 gives
// {"sub":"u1","org_id":"o1","exp":5}. Tokens with different expiry times also differ as text,
// which lets the cache test tell them apart by comparing strings.
std::string jwt_expiring(std::uint64_t exp) {
  return jwt(fmt::format(R"({{"sub":"u1","org_id":"o1","exp":{}}})", exp));
}

WebClient web_client() { return *http_client("vesk-test/1.0"); }

// A server that hands out the token "t" unless told otherwise.
struct Scripted : testing::ScriptedServer {
  // Replies queued with push() go out first, one per request; the fallback answers whatever comes
  // after them. A test that gets "t" back therefore knows that a request was made beyond the
  // queued ones.
  explicit Scripted(WireReply fallback = {200, R"({"token":"t"})", {}})
      : ScriptedServer(std::move(fallback)) {}
};

// A URL on loopback where nothing listens.
std::string closed_url() {
  int port;
  {
    // The inner scope destroys the server before the address is handed out, so its port was free a
    // moment ago and now refuses connections.
    WireServer gone([](const WireRequest&) { return WireReply{}; });
    port = std::stoi(gone.url().substr(17));
  }
  return fmt::format("http://127.0.0.1:{}", port);
}

// ---------------------------------------------------------------------------------------
// Claims

TEST(TokenClaims, ReadsThePayloadStrictly) {
  struct Case {
    std::string token;
    std::optional<TokenClaims> claims;  // none: fails with `error`
    std::string error;
  };
  // Carries every optional claim plus an unknown key "x", which must be ignored rather than
  // refused.
  const std::string full =
      R"({"sub":"u1","org_id":"o1","exp":1700000000,"auth_method":"device","device_id":"d1","x":[1]})";
  // auth_method is null and device_id is absent; both must read as nullopt.
  const std::string bare = R"({"sub":"u1","org_id":"o1","exp":5,"auth_method":null})";
  // The payload is 32 bytes, which is 43 symbols in unpadded base64url, so the loop adds one '='.
  // The case below appends two more, so surplus padding has to be tolerated as well as the right
  // amount.
  std::string padded = base64url(R"({"sub":"u","org_id":"o","exp":1})");  // 44 symbols: pad it
  while (padded.size() % 4 != 0) padded += '=';
  const std::string no_jwt = "unexpected API response: access token: not a JWT";
  const std::string no_b64 = "unexpected API response: access token: payload is not base64url";
  const std::string no_json =
      "unexpected API response: access token: payload is not the expected JSON";
  // The rows fail in the order the token is taken apart: splitting at dots, then base64url, then
  // JSON. "h" and "s" are no real header or signature, and one row has no third part at all, so
  // only the middle part counts. "QR" fails because two symbols carry 12 bits for one byte and R
  // (17, binary 010001) leaves 0001 in the four spare bits. The JSON rows refuse a negative,
  // fractional, quoted or missing exp, a repeated key, trailing text and a device_id that is no
  // string.
  const std::vector<Case> cases{
      {jwt(full), TokenClaims{"u1", "o1", 1700000000, "device", "d1"}, ""},
      {jwt(bare), TokenClaims{"u1", "o1", 5, std::nullopt, std::nullopt}, ""},
      {"h." + base64url(bare), TokenClaims{"u1", "o1", 5, std::nullopt, std::nullopt}, ""},
      {"h." + padded + "==.s", TokenClaims{"u", "o", 1, std::nullopt, std::nullopt}, ""},
      {"no-dots-at-all", std::nullopt, no_jwt},
      {"", std::nullopt, no_jwt},
      {"h.eyJ*.s", std::nullopt, no_b64},   // outside the alphabet
      {"h.eyJ+.s", std::nullopt, no_b64},   // standard base64, not base64url
      {"h.QUJDR.s", std::nullopt, no_b64},  // impossible length
      {"h.QR.s", std::nullopt, no_b64},     // stray bits in the last symbol
      {"h..s", std::nullopt, no_json},      // empty payload
      {jwt(R"({"sub":"u","org_id":"o","exp":-1})"), std::nullopt, no_json},
      {jwt(R"({"sub":"u","org_id":"o","exp":1.5})"), std::nullopt, no_json},
      {jwt(R"({"sub":"u","org_id":"o","exp":"1"})"), std::nullopt, no_json},
      {jwt(R"({"sub":"u","org_id":"o"})"), std::nullopt, no_json},
      {jwt(R"({"sub":"u","sub":"v","org_id":"o","exp":1})"), std::nullopt, no_json},
      {jwt(R"({"sub":"u","org_id":"o","exp":1} x)"), std::nullopt, no_json},
      {jwt(R"({"sub":"u","org_id":"o","exp":1,"device_id":7})"), std::nullopt, no_json},
  };
  for (const auto& c : cases) {
    auto r = token_claims(c.token);
    if (c.claims) {
      // ASSERT leaves the test here, so the dereference below is reached only with a value.
      ASSERT_TRUE(r.has_value()) << c.token << ": " << r.error().message();
      EXPECT_EQ(*r, *c.claims) << c.token;
    } else {
      ASSERT_FALSE(r.has_value()) << c.token;
      EXPECT_EQ(r.error().message(), c.error) << c.token;
      EXPECT_TRUE(r.error().is<CoreError::Unexpected>());
    }
  }
}

// ---------------------------------------------------------------------------------------
// The token exchange

TEST(TokenExchange, SendsTheSessionAndReadsEachKindOfAnswer) {
  struct Case {
    int status;
    std::string body;
    std::string result;  // the token, or the rendered error
    // Rows that succeed leave this at its default, so kind alone doesn't separate them from the
    // bad-JSON rows; the loop also looks at the text.
    CoreError::Kind kind = CoreError::Kind::Unexpected;
  };
  const std::string signed_out = "not signed in: this device was signed out; sign in again";
  const std::string bad_json = "unexpected API response: token exchange: unexpected JSON";
  // Any 2xx here with a readable token succeeds, and white space after the JSON is accepted while
  // other text is not. On 401 just the exact code SESSION_POLICY selects the policy text; an empty
  // body, HTML, a number or the lower-case spelling falls back to the plain signed-out text. Of
  // the other statuses 429, 503 and 599 render as Unavailable and 404 as InvalidRequest, and 599
  // shows what a status without a known phrase looks like.
  const std::vector<Case> cases{
      {200, R"({"token":"tok-1"})", "tok-1"},
      {201,
       R"({"extra":{"a":1},"token":"tok-2"})"
       "\n ",
       "tok-2"},
      {401, R"({"code":"SESSION_POLICY"})",
       "not signed in: your organisation's security policy ended this sign-in; sign in again",
       CoreError::Kind::NotSignedIn},
      {401, "", signed_out, CoreError::Kind::NotSignedIn},
      {401, "<html>no</html>", signed_out, CoreError::Kind::NotSignedIn},
      {401, R"({"code":5})", signed_out, CoreError::Kind::NotSignedIn},
      {401, R"({"code":"session_policy"})", signed_out, CoreError::Kind::NotSignedIn},
      {200, R"({"token":5})", bad_json},
      {200, R"({"tokens":"t"})", bad_json},
      {200, R"({"token":"t","token":"u"})", bad_json},
      {200, R"({"token":"t"} x)", bad_json},
      {200, "", bad_json},
      {503, "down",
       "API answered HTTP 503 Unavailable/None: token exchange answered HTTP 503 Service "
       "Unavailable",
       CoreError::Kind::Api},
      {429, "",
       "API answered HTTP 429 Unavailable/None: token exchange answered HTTP 429 Too Many Requests",
       CoreError::Kind::Api},
      {404, "",
       "API answered HTTP 404 InvalidRequest/None: token exchange answered HTTP 404 Not Found",
       CoreError::Kind::Api},
      {599, "",
       "API answered HTTP 599 Unavailable/None: token exchange answered HTTP 599 <unknown status "
       "code>",
       CoreError::Kind::Api},
  };
  for (const auto& c : cases) {
    // A new server for each row keeps the request count below to this row's own exchange.
    Scripted s;
    s.push(c.status, c.body);
    // The three slashes are put on purpose: the target checked below has a single leading slash,
    // so the constructor must strip them from the web address.
    DeviceSessionTokens tokens(web_client(), s.url("///"), "session-secret");
    auto r = run(tokens.exchange());
    // A result without a space is taken for a token, as "tok-1" is; each error text has spaces. A
    // new success row must keep to that, or it is checked as a failure.
    if (c.kind == CoreError::Kind::Unexpected && c.result.find(' ') == std::string::npos) {
      ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().message();
      EXPECT_EQ(r->reveal(), c.result);
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().message(), c.result) << c.status << " " << c.body;
      EXPECT_EQ(r.error().kind(), c.kind) << c.body;
    }
    auto seen = s.seen();
    // Exactly one request, also for 429 and 503: the exchange itself doesn't retry.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/auth/token");
    EXPECT_EQ(seen[0].one("Authorization"), "Bearer session-secret");
    EXPECT_TRUE(seen[0].body.empty());
  }

  // A redirect is handed back, not followed.
  Scripted s;
  // The redirect points back at the same server, whose fallback is a good token. Following it
  // would make the exchange succeed and show a second request, so both checks below would fail.
  s.push(302, "", {{"Location", s.url("/elsewhere")}});
  DeviceSessionTokens tokens(web_client(), s.url(), "session-secret");
  auto r = run(tokens.exchange());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "API answered HTTP 302 InvalidRequest/None: token exchange answered HTTP 302 Found");
  EXPECT_EQ(s.seen().size(), 1u);
}

TEST(TokenExchange, TransportFailuresAndUnsafeAddressesAreNotSent) {
  const std::string closed = closed_url();
  // Nothing is cached in a new object, so even an unforced call has to go out to the server.
  DeviceSessionTokens down(web_client(), closed, "session-secret");
  auto r = run(down.access_token(false));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<CoreError::Network>());
  // The transport error must leave out the address it tried.
  EXPECT_EQ(r.error().message().find("http://"), std::string::npos) << r.error().message();

  // The session travels over https only (plain http to loopback hosts aside).
  DeviceSessionTokens plain(web_client(), "http://example.com", "session-secret");
  r = run(plain.access_token(false));
  ASSERT_FALSE(r.has_value());
  // Invalid, not Network: the address is refused by its scheme and host before a connection is
  // tried, so this test needs no outside network.
  EXPECT_TRUE(r.error().is<CoreError::Invalid>()) << r.error().message();
  EXPECT_EQ(r.error().message().find("session-secret"), std::string::npos);

  // The debug form shows the web address only.
  EXPECT_EQ(fmt::format("{}", plain), R"(DeviceSessionTokens { web: "http://example.com", .. })");
  // Two trailing slashes go in and none comes out, as with the device session; the grant secret is
  // left out of the text.
  AgentGrantTokens agent(web_client(), "https://web.example//", "grant-secret");
  EXPECT_EQ(fmt::format("{}", agent), R"(AgentGrantTokens { web: "https://web.example", .. })");
}

TEST(TokenExchange, AgentGrantsPostTheirSecretAndNameTheirRefusals) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // These mirror the 401 handling of the device session, but the advice differs: the holder of a
  // grant can't sign in again and has to ask for a new one. A 401 body that isn't JSON means that
  // the secret itself wasn't accepted. "[]" is valid JSON of the wrong shape, so it is reported
  // like a malformed answer.
  const std::vector<Case> cases{
      {401, R"({"code":"SESSION_POLICY"})",
       "not signed in: the session that made the agent grant must sign in again (organisation "
       "policy); ask for a new grant"},
      {401, R"({"code":"AGENT_GRANT_INACTIVE"})",
       "not signed in: the agent grant was revoked or has expired, or the session that made it "
       "ended; ask for a new grant"},
      {401, "nope", "not signed in: the agent grant secret wasn't accepted; ask for a new grant"},
      {200, "[]", "unexpected API response: agent token exchange: unexpected JSON"},
      {500, "",
       "API answered HTTP 500 Unavailable/None: agent token exchange answered HTTP 500 "
       "Internal Server Error"},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.push(c.status, c.body);
    AgentGrantTokens tokens(web_client(), s.url("/"), "vg_grant-secret");
    auto r = run(tokens.access_token(false));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Nothing is queued here, so the fallback reply supplies the token "t" and the request can be
  // examined on its own.
  Scripted s;
  AgentGrantTokens tokens(web_client(), s.url("/"), "vg_grant-secret");
  auto r = run(tokens.access_token(false));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->reveal(), "t");
  auto seen = s.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/auth/agent/token");
  EXPECT_EQ(seen[0].one("Authorization"), "Bearer vg_grant-secret");
  // The agent exchange is a POST with an empty JSON object as its body, unlike the device
  // exchange, which is a GET without one.
  EXPECT_EQ(seen[0].body, "{}");

  // A fixed token has no way to be renewed, so a forced call, which asks for a replacement, can
  // only end in an error.
  StaticToken fixed(api::AccessToken("fixed"));
  EXPECT_EQ(run(fixed.access_token(false))->reveal(), "fixed");
  EXPECT_EQ(run(fixed.access_token(true)).error().message(),
            "not signed in: the access token was refused (expired?)");
}

TEST(TokenCache, ServesATokenUntilAMinuteOfItRemains) {
  // A wall time with a part of a second, which the cache drops.
  auto clock = std::make_shared<runtime::ManualClock>(1'000'000'400);
  const std::uint64_t now = 1'000'000;
  Scripted s;
  auto tokens = std::make_shared<DeviceSessionTokens>(web_client(), s.url(), "session", clock);
  // Turns a token or an error into one string, so that each step below is a single comparison. The
  // "error: " prefix keeps a failure from being mistaken for a token.
  auto take = [&](bool force) {
    auto r = run(tokens->access_token(force));
    return r ? r->reveal() : "error: " + r.error().message();
  };

  // exp = now + 61: served again; once now moves by one second it is exactly now + 60: not.
  s.push(200, fmt::format(R"({{"token":"{}"}})", jwt_expiring(now + 61)));
  const std::string first = take(false);
  EXPECT_EQ(take(false), first);
  EXPECT_EQ(s.seen().size(), 1u);
  clock->advance(std::chrono::seconds(1));
  // The clock now stands at now + 1 and the token ends at now + 61, so 60 seconds remain, which is
  // already too few to serve it.
  const std::string second = take(false);
  EXPECT_NE(second, first);  // the fallback "t"
  EXPECT_EQ(s.seen().size(), 2u);

  // A forced call always exchanges; when that fails the cached pair stays and is served.
  s.push(200, fmt::format(R"({{"token":"{}"}})", jwt_expiring(now + 3600)));
  const std::string fresh = take(true);
  s.push(503, "");
  EXPECT_TRUE(take(true).starts_with("error: API answered HTTP 503"));
  // Served from the cache: a failed exchange, whether a 503 or the 401 below, must not throw away
  // a token that is still good.
  EXPECT_EQ(take(false), fresh);
  s.push(401, "");
  EXPECT_EQ(take(true), "error: not signed in: this device was signed out; sign in again");
  EXPECT_EQ(take(false), fresh);
  // Five requests: the first token, the "t" after the clock moved, the fresh one and the two
  // failures. The unforced calls in between added none.
  EXPECT_EQ(s.seen().size(), 5u);

  // A token whose claims can't be read serves its own call only.
  s.push(200, R"({"token":"opaque"})");
  EXPECT_EQ(take(true), "opaque");
  // The fresh token still had almost an hour, yet it isn't served again: a successful exchange
  // replaces the cached pair even when the new token can't be cached. This call therefore goes to
  // the server and gets the fallback.
  EXPECT_EQ(take(false), "t");
  EXPECT_EQ(s.seen().size(), 7u);
}

// ---------------------------------------------------------------------------------------
// Device sign-in

TEST(DeviceSignIn, DisplayCodeFirstLineAndDebugForm) {
  struct CodeCase {
    std::string user_code;
    std::string shown;
  };
  // Letters are raised to upper case, all but ASCII letters and digits are dropped, and a dash
  // goes in the middle only when exactly eight remain. "abc-def-ghi" leaves nine and is shown
  // without dashes. In the last row the two-byte character is dropped whole, leaving eight. Its
  // literal is split because a hex escape takes in every hex digit that follows, so "\xA9cdef"
  // would be read as one escape.
  for (const auto& c : std::vector<CodeCase>{{"abcd-ef12", "ABCD-EF12"},
                                             {"abcd ef12", "ABCD-EF12"},
                                             {"ABCDEF12", "ABCD-EF12"},
                                             {"abc-def-ghi", "ABCDEFGHI"},
                                             {"a1b2c", "A1B2C"},
                                             {"", ""},
                                             {"--", ""},
                                             {"ab\xC3\xA9"
                                              "cdefgh",
                                              "ABCD-EFGH"}}) {
    DeviceSignIn d;
    d.user_code = c.user_code;
    EXPECT_EQ(d.display_code(), c.shown) << c.user_code;
  }

  const std::string long_line(250, 'x');
  std::string wide;  // 250 two-byte characters
  for (int i = 0; i < 250; ++i) wide += "\xC3\xA9";
  struct LineCase {
    std::string text;
    std::string line;
  };
  // A line ends at '\n', and a '\r' directly before it goes too; a '\r' elsewhere is kept, as
  // "one\r" shows. The limit is 200 characters, not bytes: the wide text keeps 200 two-byte
  // characters, which is 400 bytes, and none is cut in half.
  for (const auto& c : std::vector<LineCase>{{"one\r\ntwo", "one"},
                                             {"one\ntwo", "one"},
                                             {"one\r", "one\r"},
                                             {"a\rb\nc", "a\rb"},
                                             {"", ""},
                                             {"\n", ""},
                                             {long_line, std::string(200, 'x')},
                                             {wide, wide.substr(0, 400)}}) {
    EXPECT_EQ(first_line(c.text), c.line) << c.text;
  }

  // The last two numbers are the lifetime and then the interval, in that order. The debug form
  // below must show neither the device code nor the complete address, which has the query "c=1" in
  // it.
  DeviceSignIn d{"device-code-secret",     "ABCD-EFGH", "https://web/device",
                 "https://web/device?c=1", 900,         5};
  EXPECT_EQ(
      fmt::format("{}", d),
      R"(DeviceSignIn { user_code: "ABCD-EFGH", verification_uri: "https://web/device", .. })");
  EXPECT_EQ(d.url(), "https://web/device?c=1");
  // url() prefers the complete address and falls back to the plain one when the server gave none.
  d.verification_uri_complete.reset();
  EXPECT_EQ(d.url(), "https://web/device");
}

TEST(DeviceSignIn, StartReadsTheCodeOrQuotesTheRefusal) {
  {
    Scripted s;
    // The complete address is null and expires_in is absent; both must come out empty. The unknown
    // key "more" is ignored.
    s.push(
        200,
        R"({"device_code":"dc","user_code":"ab-cd","verification_uri":"https://v","verification_uri_complete":null,"interval":3,"more":true})");
    auto d = run(start_device_sign_in(web_client(), s.url(), std::string(kClientId)));
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->device_code, "dc");
    EXPECT_EQ(d->interval, 3u);
    EXPECT_FALSE(d->expires_in);
    EXPECT_FALSE(d->verification_uri_complete);
    auto seen = s.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/auth/device/code");
    EXPECT_EQ(seen[0].body, R"({"client_id":"vesk-desktop"})");
    EXPECT_EQ(seen[0].one("Content-Type"), "application/json");
    // No session exists yet at this point, so the request must go out without credentials.
    EXPECT_FALSE(seen[0].one("Authorization"));
  }
  struct Case {
    int status;
    std::string body;
    std::string error;  // after the web URL, for refusals
  };
  // A refusal quotes the first line of the body, cut at 200 characters, so of 300 'z' only 200
  // appear. The byte 0xFF isn't valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD. The last
  // row is a 200 that lacks user_code; its empty error marks it for the other branch in the loop.
  const std::vector<Case> cases{
      {503, "Service Unavailable\r\nmore",
       " refused to start sign-in (HTTP 503 Service Unavailable): Service Unavailable"},
      {404, std::string(300, 'z'),
       " refused to start sign-in (HTTP 404 Not Found): " + std::string(200, 'z')},
      {400, "", " refused to start sign-in (HTTP 400 Bad Request): "},
      {418, "bad \xFF byte",
       " refused to start sign-in (HTTP 418 I'm a teapot): bad \xEF\xBF\xBD byte"},
      {200, R"({"device_code":"dc","verification_uri":"https://v"})", ""},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.push(c.status, c.body);
    // The caller strips the trailing slashes; the text names the URL it was given.
    auto web = s.url();
    auto d = run(start_device_sign_in(web_client(), web, std::string(kClientId)));
    ASSERT_FALSE(d.has_value());
    if (c.error.empty()) {
      EXPECT_EQ(d.error().message(),
                "unexpected API response: unexpected answer from /device/code");
    } else {
      EXPECT_TRUE(d.error().is<CoreError::SignInFailed>());
      EXPECT_EQ(d.error().get<CoreError::SignInFailed>()->text, web + c.error);
    }
  }

  // Addresses that are no URL, or plain http to another host: nothing is sent.
  auto d = run(start_device_sign_in(web_client(), "web.example", std::string(kClientId)));
  // Without a scheme the address can't be used as a URL, which counts as a Network error, while
  // plain http to another host is Invalid. The two kinds must stay apart.
  EXPECT_TRUE(d.error().is<CoreError::Network>()) << d.error().message();
  d = run(start_device_sign_in(web_client(), "http://web.example", std::string(kClientId)));
  EXPECT_TRUE(d.error().is<CoreError::Invalid>()) << d.error().message();
  d = run(start_device_sign_in(web_client(), closed_url(), std::string(kClientId)));
  EXPECT_TRUE(d.error().is<CoreError::Network>()) << d.error().message();
  // Unlike a refusal, which names the web address, a transport error keeps it out of the text.
  EXPECT_EQ(d.error().message().find("http://"), std::string::npos) << d.error().message();
}

// Runs a wait on a manual clock, moving it a second at a time whenever the wait sleeps.
struct Polling {
  // Each Polling has its own clock, so time passed in one wait doesn't show up in another.
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();

  struct Outcome {
    Result<std::string> result;
    std::chrono::seconds elapsed;
  };
  // The wait runs on the runtime while this thread drives its clock. The clock moves only when
  // something sleeps on it and stands still while a request is under way, so elapsed is the exact
  // sum of the sleeps, however slow the loopback server is.
  Outcome wait(const std::string& web, DeviceSignIn device) {
    const auto start = clock->now();
    auto future = Runtime::global().spawn(
        wait_for_approval(web_client(), web, std::string(kClientId),
                          std::make_shared<const DeviceSignIn>(std::move(device)), clock));
    // A zero timeout only asks whether the result is there, so the loop can go on to serve the
    // clock instead of blocking on a future that needs it.
    while (future.wait_for(0s) != std::future_status::ready) {
      if (clock->sleepers() > 0) {
        clock->advance(1s);
      } else {
        // The wait is busy with a request or hasn't reached its sleep yet: give it a little real
        // time without moving its clock.
        std::this_thread::sleep_for(50us);
      }
    }
    return {future.get(), std::chrono::duration_cast<std::chrono::seconds>(clock->now() - start)};
  }
};

// The interval comes first here, but DeviceSignIn takes the lifetime before the interval, so the
// two change places in the initializer.
DeviceSignIn device(std::optional<std::uint64_t> interval,
                    std::optional<std::uint64_t> expires_in) {
  return DeviceSignIn{"device-code-1", "ABCD-EFGH", "https://v",
                      std::nullopt,    expires_in,  interval};
}

TEST(DeviceSignIn, PollsOnTheIntervalAndSlowsDownForGood) {
  const std::string pending = R"({"error":"authorization_pending"})";
  const std::string slow = R"({"error":"slow_down"})";
  const std::string approved = R"({"access_token":"session-token"})";
  struct Case {
    std::optional<std::uint64_t> interval;
    std::vector<std::pair<int, std::string>> answers;
    std::int64_t elapsed;
  };
  // Each poll comes after a sleep, so elapsed is the sum of the intervals. An interval of 0 is
  // raised to 1, giving 3 s for three polls; a missing one counts as 5, giving 10 s for two. Each
  // slow_down adds 5 s to all later turns: 5, then 10, then 15. A 502 or 503 whose JSON has no
  // error word is polled again at the same pace, so four polls at 2 s take 8 s.
  const std::vector<Case> cases{
      {0, {{400, pending}, {400, pending}, {200, approved}}, 3},
      {std::nullopt, {{400, pending}, {200, approved}}, 10},
      {std::nullopt, {{400, slow}, {400, slow}, {200, approved}}, 5 + 10 + 15},
      {2, {{502, "{}"}, {503, R"({"error":null})"}, {400, pending}, {200, approved}}, 8},
      // A token wins over an error word beside it, whatever the status.
      {1, {{400, R"({"error":"slow_down","access_token":"session-token"})"}}, 1},
  };
  for (const auto& c : cases) {
    Scripted s;
    for (const auto& [status, body] : c.answers) s.push(status, body);
    Polling p;
    auto outcome = p.wait(s.url(), device(c.interval, std::nullopt));
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message();
    EXPECT_EQ(*outcome.result, "session-token");
    EXPECT_EQ(outcome.elapsed.count(), c.elapsed);
    auto seen = s.seen();
    // As many requests as answers: polling stops as soon as the token has come.
    ASSERT_EQ(seen.size(), c.answers.size());
    EXPECT_EQ(seen[0].target, "/api/auth/device/token");
    EXPECT_EQ(
        seen[0].body,
        R"({"client_id":"vesk-desktop","device_code":"device-code-1","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
    EXPECT_FALSE(seen[0].one("Authorization"));
  }
}

TEST(DeviceSignIn, EndsOnRefusalsAndAtTheDeadline) {
  const std::string again = "; start signing in again";
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases{
      {400, R"({"error":"access_denied"})", "sign-in was denied in the browser"},
      {400, R"({"error":"expired_token"})", "the code expired before it was approved" + again},
      {400, R"({"error":"invalid_grant"})", "the code was already used" + again},
      {400, R"({"error":"Access_Denied"})", "sign-in failed: Access_Denied"},
      // A word from the server never brings a control character into the text.
      {400, R"({"error":"no\u001b[2J\nway"})", "sign-in failed: no\\u{1b}[2J\\nway"},
      {400, "{}", "sign-in failed (HTTP 400 Bad Request)"},
      {200, "{}", "sign-in failed (HTTP 200 OK)"},
      {502, "<html>bad gateway</html>",
       "unexpected API response: unexpected answer from /device/token (HTTP 502 Bad Gateway)"},
      {400, R"({"error":5})",
       "unexpected API response: unexpected answer from /device/token (HTTP 400 Bad Request)"},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.push(c.status, c.body);
    auto outcome = Polling().wait(s.url(), device(1, std::nullopt));
    ASSERT_FALSE(outcome.result.has_value()) << c.body;
    EXPECT_EQ(outcome.result.error().message(), c.error);
    // Each of these answers is final: one request and no second poll.
    EXPECT_EQ(s.seen().size(), 1u);
  }

  const std::string expired = "the code expired before it was approved" + again;
  // No time at all: the first turn ends past the deadline, before any request.
  Scripted none;
  auto outcome = Polling().wait(none.url(), device(5, 0));
  EXPECT_EQ(outcome.result.error().message(), expired);
  EXPECT_EQ(outcome.elapsed, 5s);
  EXPECT_TRUE(none.seen().empty());

  // A lifetime beyond half an hour is capped: a poll at 1800 s, the end at the next turn.
  Scripted pending(WireReply{400, R"({"error":"authorization_pending"})", {}});
  outcome = Polling().wait(pending.url(), device(100, 7200));
  EXPECT_EQ(outcome.result.error().message(), expired);
  EXPECT_EQ(outcome.elapsed, 1900s);
  // One poll at each of 100, 200 and so on up to 1800 s. The deadline itself still counts as in
  // time; if it didn't, there would be 17.
  EXPECT_EQ(pending.seen().size(), 18u);
}

TEST(DeviceSignIn, KeepsPollingWhileTheNetworkIsDown) {
  // Has to exist before the wait starts, so that it catches the lines of the first poll.
  testing::CapturedLog log;
  // The polls at 1, 2 and 3 s fail to connect and are passed over; the turn that ends at 4 s is
  // past the lifetime of 3 s. A network failure alone never ends the wait, so the result is the
  // expiry text.
  auto outcome = Polling().wait(closed_url(), device(1, 3));
  EXPECT_EQ(outcome.result.error().message(),
            "the code expired before it was approved; start signing in again");
  EXPECT_EQ(outcome.elapsed, 4s);
  auto lines = log.lines();
  std::size_t polls = 0;
  for (const auto& line : lines) {
    // Other code may log during the wait, so only the lines about failed polls are examined and
    // counted.
    if (line.message != "polling for approval") continue;
    ++polls;
    EXPECT_EQ(line.level, log::Level::Debug);
    EXPECT_EQ(line.target, "vesk_core::auth");
    EXPECT_TRUE(line.fields.starts_with("error=")) << line.fields;
    EXPECT_EQ(line.fields.find("http://"), std::string::npos) << line.fields;
  }
  EXPECT_EQ(polls, 3u);
}

}  // namespace
}  // namespace vesk::core::auth
