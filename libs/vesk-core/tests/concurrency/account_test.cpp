// Device sign-in and the account operations against the fake service's web application.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../support.hpp"
#include "jwt.hpp"
#include "run.hpp"
#include "vesk/core/auth.hpp"
#include "vesk/testing/fake_service.hpp"
#include "vesk/types/fs.hpp"

namespace vesk::core::auth {
namespace {

using namespace std::chrono_literals;
using runtime::Runtime;
using vesk::testing::FakeService;

constexpr const char* kAgent = "vesk-test/1.0";

using testing::run;

// Gives the caller its own running service. A failed start is reported and then aborts the whole
// test program, because the tests use the pointer without checking it.
std::unique_ptr<FakeService> start_fake() {
  auto fake = FakeService::start();
  if (!fake) {
    ADD_FAILURE() << fake.error();
    std::abort();
  }
  return std::move(*fake);
}

// Flattens both kinds of summary failure into one text for comparison. The "unreachable: " prefix
// is added here, so a test can tell a service that gave no usable answer from a refused session by
// the text alone.
std::string message(const SummaryError& e) {
  if (auto* core = std::get_if<CoreError>(&e)) return core->message();
  return "unreachable: " + std::get<Unreachable>(e).text;
}

// Follows one session through its whole life, so the order of the blocks matters: each later one
// uses the session obtained by the first, and sign-out has to come last.
TEST(Account, SignsInListsRegistersAndSignsOut) {
  auto fake = start_fake();
  const std::string web = fake->base_url();
  auto client = *http_client(kAgent);

  // Sign in: the code, then approval in the browser, then the first poll hands out the session.
  auto device = run(start_device_sign_in(client, web, std::string(kClientId)));
  VESK_ASSERT_OK(device);
  EXPECT_EQ(device->url(), web + "/device?user_code=" + device->user_code);
  EXPECT_EQ(device->display_code().size(), 9u);
  // Approved before the wait starts, so no poll has to meet a pending answer.
  fake->approve_device_sign_ins();
  // The wait sleeps on this clock, which moves only when the loop below advances it; the test
  // therefore doesn't sit through the real polling interval.
  auto clock = std::make_shared<runtime::ManualClock>();
  auto waiting = Runtime::global().spawn(wait_for_approval(
      client, web, std::string(kClientId), std::make_shared<const DeviceSignIn>(*device), clock));
  // Time is advanced only while a task is asleep on the clock, one second a step, so that it
  // doesn't run ahead of a request in progress. The short real sleep lets the runtime's threads
  // work between looks.
  while (waiting.wait_for(0s) != std::future_status::ready) {
    if (clock->sleepers() > 0) clock->advance(1s);
    std::this_thread::sleep_for(50us);
  }
  auto session = waiting.get();
  VESK_ASSERT_OK(session);
  // Exactly one session was handed out, and it is the one the wait returned.
  EXPECT_EQ(fake->signed_in_sessions(), std::vector<std::string>{*session});

  // The workspaces, in the service's order; every API call carries an exchanged token.
  auto docs = fake->add_workspace("Docs");
  auto art = fake->add_workspace("Art");
  const WorkspaceRecord docs_record{docs.id.to_string(), "Docs", docs.root_entry_id.to_string()};
  const WorkspaceRecord art_record{art.id.to_string(), "Art", art.root_entry_id.to_string()};
  // Extra slashes at the end of a base address must make no difference to the outcome.
  auto listed = run(list_workspaces(web + "//", web, kAgent, *session));
  VESK_ASSERT_OK(listed);
  // Either order passes here, because this test doesn't fix the order in which the fake lists its
  // workspaces; the loop below checks that the order is kept.
  EXPECT_TRUE(*listed == (std::vector{docs_record, art_record}) ||
              *listed == (std::vector{art_record, docs_record}));
  EXPECT_EQ(fake->count("GET", "/api/auth/token"), 1u);
  // The same two workspaces are answered in both orders. A client that sorted them in some way of
  // its own would fail one of the two rounds.
  for (const auto& order : {std::vector{docs, art}, std::vector{art, docs}}) {
    // Despite its name, fail_next also serves for prepared successes: it takes how many requests
    // to answer, the status, the body and the path they apply to.
    fake->fail_next(1, 200, types::json::write(types::WorkspaceList{types::Status::Ok, order}),
                    "/v1/workspaces");
    listed = run(list_workspaces(web, web, kAgent, *session));
    VESK_ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].name, order[0].name);
    EXPECT_EQ((*listed)[1].name, order[1].name);
  }

  // Registration: one exchange for the call and a fresh one for the claims, which now name
  // the device.
  fake->clear_requests();
  auto account = run(register_device(web, web, kAgent, *session, "Ada's laptop", std::nullopt));
  VESK_ASSERT_OK(account);
  EXPECT_EQ(account->user_id, fake->user_id().to_string());
  EXPECT_EQ(account->org_id, fake->org_id().to_string());
  // Checked before the next line dereferences it: the session has a device only once the
  // registration has been recorded.
  ASSERT_TRUE(fake->session_device(*session));
  EXPECT_EQ(account->device_id, fake->session_device(*session)->to_string());
  // Counts from the clear_requests() above, so the exchanges made for the earlier listings don't
  // add to the two.
  EXPECT_EQ(fake->count("GET", "/api/auth/token"), 2u);
  auto registration = fake->last_request("/v1/devices");
  ASSERT_TRUE(registration);
  // Compared as exact text: an absent OS version is sent as an explicit null, not left out, and
  // the fields keep this order.
  EXPECT_EQ(
      registration->body,
      R"({"name":"Ada's laptop","platform":"macos","os_version":null,"client_version":"0.1.2"})");
  // Only the request body matters in this second registration, so its result isn't looked at.
  run(register_device(web, web, kAgent, *session, "Ada's laptop", "14.2"));
  EXPECT_EQ(
      fake->last_request("/v1/devices")->body,
      R"({"name":"Ada's laptop","platform":"macos","os_version":"14.2","client_version":"0.1.2"})");

  auto summary = run(account_summary(web + "/", kAgent, *session));
  ASSERT_TRUE(summary.has_value()) << message(summary.error());
  EXPECT_EQ(*summary, (AccountSummary{"ada@example.com", "Ada", "Example Org"}));

  // Sign-out ends the session: the exchange and the summary say so from then on.
  fake->clear_requests();
  EXPECT_TRUE(run(sign_out(web + "///", kAgent, *session)));
  auto signed_out = fake->last_request("/api/auth/sign-out");
  ASSERT_TRUE(signed_out);
  EXPECT_EQ(signed_out->method, "POST");
  // The Origin is the base address without the three slashes it was passed with.
  EXPECT_EQ(signed_out->header("Origin"), web);
  EXPECT_EQ(signed_out->header("Authorization"), "Bearer " + *session);
  EXPECT_EQ(signed_out->body, "{}");
  EXPECT_FALSE(fake->session_active(*session));
  listed = run(list_workspaces(web, web, kAgent, *session));
  ASSERT_FALSE(listed.has_value());
  // The two refusals differ in wording: the one from the token exchange adds "sign in again", the
  // one from the summary below doesn't.
  EXPECT_EQ(listed.error().message(), "not signed in: this device was signed out; sign in again");
  summary = run(account_summary(web, kAgent, *session));
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(message(summary.error()), "not signed in: this device was signed out");
  // A second sign-out with the ended session reports false rather than an error.
  EXPECT_FALSE(run(sign_out(web, kAgent, *session)));
}

TEST(Account, SummaryReadsWhatItCanAndNeedsOnlyTheEmail) {
  auto fake = start_fake();
  const std::string web = fake->base_url();
  fake->add_session("s1");
  const std::string org_path = "/api/auth/organization/get-full-organization";
  struct Case {
    std::string session_body;  // empty: the fake's own answer
    int org_status = 0;        // 0: the fake's own answer
    std::string org_body;
    std::optional<AccountSummary> summary;
  };
  // Without a readable email there is no summary, while the names are optional. In the third row
  // the user's name is the number 5 and is dropped, yet "Org" is taken from a 403 answer, so the
  // organisation's status doesn't decide. The rows without a summary leave org_status at 0: the
  // organisation is never asked there, and a prepared answer would be left waiting for a later
  // case.
  const std::vector<Case> cases{
      {"", 0, "", AccountSummary{"ada@example.com", "Ada", "Example Org"}},
      {R"({"user":{"email":"e@x"}})", 500, "<html>oops</html>", AccountSummary{"e@x", {}, {}}},
      {R"({"user":{"email":"e@x","name":5}})", 403, R"({"name":"Org"})",
       AccountSummary{"e@x", {}, "Org"}},
      {R"({"user":{"email":"e@x","name":"E"}})", 200, R"({"name":null})",
       AccountSummary{"e@x", "E", {}}},
      {"null", 0, "", std::nullopt},
      {R"({"user":{"email":5}})", 0, "", std::nullopt},
      {R"({"user":null})", 0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session_body);
    fake->clear_requests();
    if (!c.session_body.empty()) fake->fail_next(1, 200, c.session_body, "/api/auth/get-session");
    if (c.org_status != 0) fake->fail_next(1, c.org_status, c.org_body, org_path);
    auto summary = run(account_summary(web, kAgent, "s1"));
    if (c.summary) {
      ASSERT_TRUE(summary.has_value()) << message(summary.error());
      EXPECT_EQ(*summary, *c.summary);
    } else {
      ASSERT_FALSE(summary.has_value());
      EXPECT_EQ(message(summary.error()), "not signed in: this device was signed out");
      EXPECT_EQ(fake->count("GET", org_path), 0u);  // no second request
    }
    // The session itself is the bearer token here, not a token exchanged for it.
    EXPECT_EQ(fake->last_request("/api/auth/get-session")->header("Authorization"), "Bearer s1");
  }

  // A web application that can't answer now has not signed anybody out, whatever its body.
  for (int status : {408, 429, 500, 503}) {
    fake->fail_next(1, status, R"({"user":{"email":"e@x"}})", "/api/auth/get-session");
    auto summary = run(account_summary(web, kAgent, "s1"));
    ASSERT_FALSE(summary.has_value()) << status;
    // Must be Unreachable and not a CoreError, although the body holds a valid user: the status is
    // judged before the body.
    ASSERT_TRUE(std::holds_alternative<Unreachable>(summary.error())) << message(summary.error());
    EXPECT_TRUE(
        message(summary.error()).starts_with("unreachable: the web application answered HTTP "))
        << message(summary.error());
  }
  // A refusal stays a sign-out.
  fake->fail_next(1, 401, R"({"message":"no session"})", "/api/auth/get-session");
  auto refused = run(account_summary(web, kAgent, "s1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(message(refused.error()), "not signed in: this device was signed out");

  // The network is down: the bare transport text, without the address.
  const std::string closed = web;
  // Destroying the fake takes the service away from its address, so the calls below fail in
  // transport. It has to stay at the end, since nothing after it can use the fake.
  fake.reset();
  auto summary = run(account_summary(closed, kAgent, "s1"));
  ASSERT_FALSE(summary.has_value());
  ASSERT_TRUE(std::holds_alternative<Unreachable>(summary.error())) << message(summary.error());
  EXPECT_EQ(message(summary.error()).find("http://"), std::string::npos)
      << message(summary.error());
  // Sign-out has no error to return, so an unreachable service also reads as false.
  EXPECT_FALSE(run(sign_out(closed, kAgent, "s1")));
}

TEST(Account, ApiOperationsPassOnTheirErrors) {
  auto fake = start_fake();
  const std::string web = fake->base_url();
  fake->add_session("s1");

  auto listed = run(list_workspaces(web, web, kAgent, "s1"));
  VESK_ASSERT_OK(listed);
  // A session without workspaces gives an empty list, which is a success.
  EXPECT_TRUE(listed->empty());

  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string error;
  };
  // The path chooses the step that fails: the listing itself, or the token exchange it depends on.
  // The missing field is noticed only at the closing brace, and {"status":"ok"} is 15 characters
  // long, hence column 15.
  const std::vector<Case> cases{
      {"/v1/workspaces", 503, R"({"status":"unavailable","message":"down"})",
       "API answered HTTP 503 Unavailable/None: down"},
      {"/v1/workspaces", 200, R"({"status":"ok"})",
       "unexpected API response: GET /v1/workspaces: missing field `workspaces` at line 1 column "
       "15"},
      {"/api/auth/token", 401, R"({"code":"SESSION_POLICY"})",
       "not signed in: your organisation's security policy ended this sign-in; sign in again"},
  };
  for (const auto& c : cases) {
    fake->fail_next(1, c.status, c.body, c.path);
    listed = run(list_workspaces(web, web, kAgent, "s1"));
    ASSERT_FALSE(listed.has_value()) << c.body;
    EXPECT_EQ(listed.error().message(), c.error);
  }

  // An exchange answer that breaks off after its head is unreadable, not a network failure.
  fake->truncate_next_body("/api/auth/token");
  listed = run(list_workspaces(web, web, kAgent, "s1"));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message(), "unexpected API response: token exchange: unexpected JSON");

  // Registration with tokens that name no device: the record has none.
  const std::string anonymous = testing::jwt(fmt::format(
      R"({{"sub":"u9","org_id":"o9","exp":{}}})", runtime::system_clock()->now_ms() / 1000 + 3600));
  // The fake didn't issue this token, so it has to be told to accept it. Its expiry is in seconds:
  // the clock's milliseconds divided by 1000, plus an hour.
  fake->accept_token(anonymous);
  // Two answers, because a registration exchanges twice: once for the call and once for the
  // claims.
  fake->fail_next(2, 200, fmt::format(R"({{"token":"{}"}})", anonymous), "/api/auth/token");
  auto account = run(register_device(web, web, kAgent, "s1", "pc", std::nullopt));
  VESK_ASSERT_OK(account);
  EXPECT_EQ(*account, (AccountRecord{"u9", "o9", std::nullopt}));

  // Fresh claims that can't be read fail the registration.
  fake->accept_token("opaque");
  // The fake accepts the token as it is, so the failure comes from reading its claims and not from
  // a refused request.
  fake->fail_next(2, 200, R"({"token":"opaque"})", "/api/auth/token");
  account = run(register_device(web, web, kAgent, "s1", "pc", std::nullopt));
  ASSERT_FALSE(account.has_value());
  EXPECT_EQ(account.error().message(), "unexpected API response: access token: not a JWT");

  // An API base URL that would carry tokens in the clear to another host.
  account = run(register_device(web, "http://api.example", kAgent, "s1", "pc", std::nullopt));
  ASSERT_FALSE(account.has_value());
  // Invalid and not Network: the address itself is refused, which is different from a connection
  // that failed.
  EXPECT_TRUE(account.error().is<CoreError::Invalid>());

  // A user agent that can't be sent: the web client can't be built.
  listed = run(list_workspaces(web, web, "bad\nagent", "s1"));
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().is<CoreError::Network>());
  EXPECT_FALSE(run(sign_out(web, "bad\nagent", "s1")));
}

TEST(Account, SignOutIsTrueOnlyForASuccessfulAnswer) {
  auto fake = start_fake();
  const std::string web = fake->base_url();
  struct Case {
    int status;
    bool signed_out;
  };
  // Every answer has an empty body, so the status alone decides: 200 and 204 count, and a redirect
  // counts as a failure just as 401 and 500 do.
  for (const auto& c :
       std::vector<Case>{{204, true}, {200, true}, {401, false}, {302, false}, {500, false}}) {
    fake->fail_next(1, c.status, "", "/api/auth/sign-out");
    EXPECT_EQ(run(sign_out(web, kAgent, "s1")), c.signed_out) << c.status;
  }
}

}  // namespace
}  // namespace vesk::core::auth
