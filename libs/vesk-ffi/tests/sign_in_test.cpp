// The device sign-in and the account functions against the fake service's web application.

#include "vesk/ffi/sign_in.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "client_support.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/ffi/codec.hpp"
#include "vesk/testing/fake_service.hpp"
#include "vesk_ffi.h"

namespace vesk::ffi {
namespace {

using namespace std::chrono_literals;
using core::runtime::Runtime;
using core::runtime::Task;
using Kind = FfiError::Kind;

constexpr const char* kAgent = "VeskTest/1";

using test::run;

TEST(SignIn, RunsFromTheCodeToARegisteredDevice) {
  // Dereferences the start result unchecked and moves the service out, so its lifetime is that of
  // this local variable.
  auto fake = std::move(*testing::FakeService::start());
  const std::string web = fake->base_url();
  // Time on this clock moves only when the test advances it, so the pauses between polls cost
  // almost no real time.
  auto clock = std::make_shared<core::runtime::ManualClock>();

  // The two trailing slashes are deliberate: the web_url() check below expects them to be trimmed.
  auto started = run(start_sign_in(web + "//", kAgent, clock));
  ASSERT_TRUE(started.has_value()) << started.error().message;
  const std::shared_ptr<SignIn> sign_in = *started;
  EXPECT_EQ(sign_in->web_url(), web);
  EXPECT_EQ(fake->last_request("/api/auth/device/code")->target, "/api/auth/device/code");
  const std::string code = sign_in->code();
  // Four characters, a dash and four more, in the shape ABCD-EFGH.
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ(code[4], '-');
  EXPECT_TRUE(sign_in->url().starts_with(web + "/device")) << sign_in->url();

  // Approved in the browser; the wait polls on the manual clock.
  fake->approve_device_sign_ins();
  // The wait runs on the runtime, because this thread has to stay free to advance the clock.
  auto waiting = Runtime::global().spawn(sign_in->wait());
  while (waiting.wait_for(0s) != std::future_status::ready) {
    // Advances only while something sleeps on the clock, so each second moved is one the wait is
    // really waiting for. The short real sleep gives the runtime time to send the next poll.
    if (clock->sleepers() > 0) clock->advance(1s);
    std::this_thread::sleep_for(50us);
  }
  auto session = waiting.get();
  ASSERT_TRUE(session.has_value()) << session.error().message;
  EXPECT_EQ(fake->signed_in_sessions(), std::vector<std::string>{*session});

  // The web address is passed twice because the fake serves both the web application and the API.
  // The missing last argument shows up as a null os_version in the request body checked below.
  auto account = run(register_device(web, web, kAgent, *session, "Ada's laptop", std::nullopt));
  ASSERT_TRUE(account.has_value()) << account.error().message;
  EXPECT_EQ(account->user_id, fake->user_id().to_string());
  EXPECT_EQ(account->org_id, fake->org_id().to_string());
  // Confirms that the service has tied a device to this session before the next line dereferences
  // it.
  ASSERT_TRUE(fake->session_device(*session));
  EXPECT_EQ(account->device_id, fake->session_device(*session)->to_string());
  EXPECT_EQ(
      fake->last_request("/v1/devices")->body,
      R"({"name":"Ada's laptop","platform":"macos","os_version":null,"client_version":"0.1.2"})");

  auto docs = fake->add_workspace("Docs");
  auto listed = run(list_workspaces(web, web, kAgent, *session));
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(*listed, (std::vector<WorkspaceRecord>{
                         {docs.id.to_string(), "Docs", docs.root_entry_id.to_string()}}));

  auto summary = run(account_summary(web + "/", kAgent, *session));
  ASSERT_TRUE(summary.has_value()) << summary.error().message;
  EXPECT_EQ(*summary, (AccountSummary{"ada@example.com", "Ada", "Example Org"}));

  // Must follow the calls that need a live session. After it the same session is refused by both
  // account functions, and a second sign-out returns false.
  EXPECT_TRUE(run(sign_out(web, kAgent, *session)));
  EXPECT_EQ(run(list_workspaces(web, web, kAgent, *session)).error().kind, Kind::NotSignedIn);
  EXPECT_EQ(run(account_summary(web, kAgent, *session)).error(),
            (FfiError{Kind::NotSignedIn, "not signed in: this device was signed out"}));
  EXPECT_FALSE(run(sign_out(web, kAgent, *session)));
}

TEST(SignIn, RefusalsAndADeniedSignInAreNotSignedIn) {
  auto fake = std::move(*testing::FakeService::start());
  const std::string web = fake->base_url();
  auto clock = std::make_shared<core::runtime::ManualClock>();

  // Only the next request to this path fails, so the second start_sign_in below gets a normal
  // answer.
  fake->fail_next(1, 400, R"({"error":"invalid_client"})", "/api/auth/device/code");
  auto refused = run(start_sign_in(web, kAgent, clock));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::NotSignedIn);
  EXPECT_TRUE(refused.error().message.starts_with(web + " refused to start sign-in (HTTP 400"))
      << refused.error().message;

  auto sign_in = run(start_sign_in(web, kAgent, clock)).value();
  // The denial reaches the client through its next poll, so the wait must end with an error and
  // not keep polling.
  fake->deny_device_sign_ins();
  auto waiting = Runtime::global().spawn(sign_in->wait());
  while (waiting.wait_for(0s) != std::future_status::ready) {
    if (clock->sleepers() > 0) clock->advance(1s);
    std::this_thread::sleep_for(50us);
  }
  EXPECT_EQ(waiting.get().error(),
            (FfiError{Kind::NotSignedIn, "sign-in was denied in the browser"}));

  // Adds a session directly, skipping the device sign-in. The 401 is then set on the token path,
  // so listing workspaces fails while getting a token and must still report NotSignedIn.
  fake->add_session("s1");
  fake->fail_next(1, 401, R"({"message":"no"})", "/api/auth/token");
  EXPECT_EQ(run(list_workspaces(web, web, kAgent, "s1")).error().kind, Kind::NotSignedIn);
}

TEST(SignIn, AccountSummaryTellsAServiceThatCantAnswerFromASignedOutDevice) {
  auto fake = std::move(*testing::FakeService::start());
  const std::string web = fake->base_url();
  fake->add_session("s1");
  // A body that names a user, paired with 408 and 503 below, shows that a transient status decides
  // the outcome before the body is considered.
  const std::string with_user = R"({"user":{"email":"e@x"}})";
  struct Case {
    int status;
    std::string body;
    Kind kind;
  };
  // Transient statuses mean the service cannot answer, so the user may still be signed in. A 401,
  // or a 200 whose user has a number for an email, is taken as signed out.
  const std::vector<Case> cases{
      {408, with_user, Kind::Offline},
      {429, "", Kind::Offline},
      {500, "<html>down</html>", Kind::Offline},
      {503, with_user, Kind::Offline},
      {401, "", Kind::NotSignedIn},
      {401, R"({"user":null})", Kind::NotSignedIn},
      {200, R"({"user":{"email":5}})", Kind::NotSignedIn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Sets up one failure per round, which that round's account_summary uses up, so no case leaks
    // into the next.
    fake->fail_next(1, c.status, c.body, "/api/auth/get-session");
    auto summary = run(account_summary(web, kAgent, "s1"));
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().kind, c.kind) << summary.error().message;
    if (c.kind == Kind::NotSignedIn) {
      EXPECT_EQ(summary.error().message, "not signed in: this device was signed out");
    }
  }

  // The organisation is best effort.
  fake->fail_next(1, 500, "", "/api/auth/organization/");
  // The user's details still arrive when the organisation request fails; only the last field is
  // left empty.
  EXPECT_EQ(run(account_summary(web, kAgent, "s1")).value(),
            (AccountSummary{"ada@example.com", "Ada", std::nullopt}));
  // Here the helper merely sets the answer: a 204 with no body counts as a successful sign-out.
  fake->fail_next(1, 204, "", "/api/auth/sign-out");
  EXPECT_TRUE(run(sign_out(web, kAgent, "s1")));

  // Nothing answers at all.
  fake.reset();
  auto unreachable = run(account_summary(web, kAgent, "s1"));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind, Kind::Offline);
  // The text must not expose the address that could not be reached.
  EXPECT_EQ(unreachable.error().message.find("http://"), std::string::npos);
  EXPECT_FALSE(run(sign_out(web, kAgent, "s1")));
}

TEST(SignIn, AFutureFreedUnreadTakesItsSignInWithIt) {
  auto fake = std::move(*testing::FakeService::start());
  // Goes through the exported C functions, where the future is a plain 64-bit handle that the
  // caller must free.
  const std::uint64_t future =
      vesk_ffi_fn_func_start_sign_in(lower_text(fake->base_url()), lower_text(kAgent));
  for (;;) {
    // A promise can be set only once, so each poll gets a new one. Its address travels through the
    // callback's integer argument, and waiting for the answer keeps it alive until the callback
    // has run.
    std::promise<std::int8_t> polled;
    auto answer = polled.get_future();
    ffi_vesk_ffi_future_poll_u64(
        future,
        [](std::uint64_t data, std::int8_t r) {
          reinterpret_cast<std::promise<std::int8_t>*>(data)->set_value(r);
        },
        reinterpret_cast<std::uint64_t>(&polled));
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    // 0 means the result is ready; another value asks for a further poll.
    if (answer.get() == 0) break;
  }
  // Polling repeatedly must not repeat the request: the whole loop sends exactly one.
  EXPECT_EQ(fake->count("POST", "/api/auth/device/code"), 1u);
  // The result is never taken: freeing the future releases the sign-in's one reference, or
  // the leak check of the sanitized build reports the object at exit.
  ffi_vesk_ffi_future_free_u64(future);
}

}  // namespace
}  // namespace vesk::ffi
