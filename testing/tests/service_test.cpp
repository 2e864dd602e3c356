// The server itself: start and stop, tokens, routing and the request log.

#include <chrono>

#include "support.hpp"
#include "vesk/types/fs.hpp"

namespace vesk::testing::test {
namespace {

// Starts a fresh fake in each test and checks its outer layer over HTTP: which tokens it accepts,
// how it refuses unknown routes and methods, what it logs, and how fast it stops. Tokens and the
// log are managed on the server object, and the requests that follow show the effect.
TEST(FakeService, ServesOnLoopbackAndRefusesMissingOrUnknownTokens) {
  auto fake = start_fake();
  EXPECT_TRUE(fake->base_url().starts_with("http://127.0.0.1:"));
  auto ws = fake->add_workspace("Docs");
  std::string path = "/v1/workspaces/" + ws.id.to_string();

  EXPECT_EQ(call(*fake, "GET", path).status, 200);
  // The empty token makes the helper leave out the Authorization header, so this covers both a
  // missing and an unknown token.
  for (std::string token : {"", "other-token"}) {
    auto a = call(*fake, "GET", path, {}, {}, token);
    EXPECT_EQ(a.status, 401) << token;
    auto body = types::json::read_value(a.body);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body->find("status")->as_string(), "unauthenticated");
  }
  fake->accept_token("other-token");
  EXPECT_EQ(call(*fake, "GET", path, {}, {}, "other-token").status, 200);
  fake->revoke_token("test-token");
  EXPECT_EQ(call(*fake, "GET", path).status, 401);
}

TEST(FakeService, UnknownRoutesAndMethodsAreRefused) {
  auto fake = start_fake();
  auto a = call(*fake, "GET", "/v1/nothing-here");
  EXPECT_EQ(a.status, 404);
  EXPECT_NE(a.body.find("route_not_found"), std::string::npos);
  // The path exists, as other tests GET it, so the wrong method gives 405 and not 404.
  EXPECT_EQ(call(*fake, "DELETE", "/v1/workspaces").status, 405);
}

TEST(FakeService, RecordsEveryRequestWithItsHeaders) {
  auto fake = start_fake();
  call(*fake, "POST", "/v1/entries/stat", R"({"ids":[]})", "key-1");
  call(*fake, "GET", "/v1/workspaces");

  // Counting goes by method and path prefix: "/v1/entries" takes in "/v1/entries/stat", and the
  // POST is not counted under GET.
  EXPECT_EQ(fake->count("POST", "/v1/entries"), 1u);
  EXPECT_EQ(fake->count("GET", "/v1/"), 1u);
  auto seen = fake->last_request("/v1/entries");
  ASSERT_TRUE(seen);
  // Lookup ignores case: the helper sent "Authorization" and "idempotency-key".
  EXPECT_EQ(seen->header("authorization"), "Bearer test-token");
  EXPECT_EQ(seen->header("Idempotency-Key"), "key-1");
  EXPECT_EQ(seen->header_count("content-length"), 1u);
  EXPECT_EQ(seen->header("Content-Length"), "10");
  EXPECT_FALSE(seen->header("Expect"));
  EXPECT_EQ(seen->body, R"({"ids":[]})");
  EXPECT_EQ(fake->requests().size(), 2u);
  fake->clear_requests();
  EXPECT_TRUE(fake->requests().empty());
}

TEST(FakeService, StopsPromptlyWhileAClientHoldsAnIdleConnection) {
  auto fake = start_fake();
  httplib::Client client(fake->base_url());
  client.set_keep_alive(true);
  client.set_bearer_token_auth("test-token");
  ASSERT_TRUE(client.Get("/v1/workspaces"));
  auto started = std::chrono::steady_clock::now();
  // The client outlives the server here and keeps its connection open, so a stop that waited for
  // it to hang up would miss the limit.
  fake.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

}  // namespace
}  // namespace vesk::testing::test
