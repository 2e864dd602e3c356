/*
 * Drives the API client over loopback HTTP and checks both what it puts on the wire and what it
 * makes of the answers. A typical test queues the answers a local server is to give, runs one
 * client coroutine to its end with run, then compares the recorded requests with the token
 * requests the client made. Authorised calls draw a token per request from a shared source, so a
 * resend shows up as a second token; presigned storage calls must draw none. Answers have to be
 * queued before the call they serve, as they are used in order. One long test replaces the
 * scripted server with a stateful fake service, and a few checks call pure functions without a
 * server.
 */
#include "vesk/core/api.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "../support.hpp"
#include "loopback.hpp"
#include "run.hpp"
#include "vesk/core/cache.hpp"
#include "vesk/testing/fake_service.hpp"

namespace vesk::core::api {
namespace {

using runtime::Runtime;
using runtime::Task;
using testing::ScriptedServer;
using testing::WireReply;
using testing::WireRequest;
using testing::WireServer;
namespace json = types::json;
using types::Uuid;

// Zero-pads n to the twelve digits of the last group, so id(7) is
// 00000000-0000-7000-8000-000000000007. The parse result is dereferenced unchecked, so n must not
// be negative: a sign would take the place of a digit.
Uuid id(int n) { return *Uuid::parse(fmt::format("00000000-0000-7000-8000-{:012}", n)); }

// Hands out "token-1", "token-2", … and remembers whether each request forced a refresh.
class CountingTokens : public TokenSource {
 public:
  // The token's number is the count of calls so far, this one included, so the third call gets
  // "token-3" whether or not it was forced. There is no co_await while the lock is held, so the
  // thread that takes the mutex also releases it.
  Task<Result<AccessToken>> access_token(bool force_refresh) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so forced() also counts calls that end in an error.
    forced_.push_back(force_refresh);
    if (fail_) co_return std::unexpected(*fail_);
    co_return AccessToken(fmt::format("token-{}", forced_.size()));
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<bool> forced() const {
    std::lock_guard lock(mu_);
    return forced_;
  }
  // Stays in force: each later access_token call fails with a copy of e, and nothing clears it.
  void fail_with(CoreError e) { fail_ = std::move(e); }

 private:
  // Mutable so that the const forced() can lock it.
  mutable std::mutex mu_;
  std::vector<bool> forced_;
  std::optional<CoreError> fail_;
};

// One client wired to its own server and token source. The fallback is the answer given once the
// queue of pushed answers is used up, so a test pushes only the answers that differ from it. The
// member order matters: the client's initialiser uses scripted and tokens, which must be built by
// then, and on destruction the client goes before the server.
struct Fixture {
  explicit Fixture(std::string fallback = R"({"status":"ok"})")
      : scripted(WireReply{200, std::move(fallback), {}}) {}
  ScriptedServer scripted;
  std::shared_ptr<CountingTokens> tokens = std::make_shared<CountingTokens>();
  ApiClient client = *ApiClient::create(scripted.url("/"), "vesk-test/1.0", tokens);
  std::vector<WireRequest> seen() const { return scripted.seen(); }
};

using testing::run;

TEST(ApiClient, RefreshesTheTokenOnceAfterA401) {
  Fixture f(R"({"status":"ok","entries":[]})");
  // Only the first request meets this 401; the resend gets the fallback from the line above.
  f.scripted.push(401, R"({"status":"unauthenticated"})");
  auto list = run(f.client.stat({id(1)}));
  VESK_ASSERT_OK(list);
  // The first request takes whatever token the source has; only the resend forces a new one.
  // Forcing at once would refresh on each call.
  EXPECT_EQ(f.tokens->forced(), (std::vector<bool>{false, true}));
  auto seen = f.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].one("Authorization"), "Bearer token-1");
  EXPECT_EQ(seen[1].one("Authorization"), "Bearer token-2");
  EXPECT_EQ(seen[0].body, seen[1].body);  // the same request, sent again

  // A second 401 is the answer; the refreshed flag never carries over to the next call.
  struct Case {
    std::string body;
    std::string text;
  };
  // The text comes from the body's message when there is one, even an empty one, as the third case
  // shows. The stock sentence stands in only when no message can be read, as with the HTML body.
  for (const auto& c : std::vector<Case>{
           {R"({"status":"unauthenticated","message":"session revoked"})", "session revoked"},
           {"<html>nope</html>", "the API refused the access token"},
           {R"({"message":""})", ""},
       }) {
    Fixture g;
    // This first 401 has no body of its own, so the text checked below can only come from the
    // second answer.
    g.scripted.push(401);
    g.scripted.push(401, c.body);
    auto r = run(g.client.call<json::Value>("GET", "/v1/entitlement"));
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is<CoreError::NotSignedIn>()) << r.error().message();
    EXPECT_EQ(r.error().get<CoreError::NotSignedIn>()->text, c.text);
    // A third entry here would mean that the client refreshes again after the second 401 and could
    // loop.
    EXPECT_EQ(g.tokens->forced(), (std::vector<bool>{false, true}));
    EXPECT_EQ(g.seen().size(), 2u);
  }

  // 403 is no reason to refresh.
  Fixture h;
  h.scripted.push(403, R"({"status":"forbidden","code":"insufficient_role","message":"no"})");
  auto r = run(h.client.call<json::Value>("GET", "/v1/entitlement"));
  ASSERT_TRUE(r.error().is<CoreError::Api>());
  // The error text shows the HTTP code, the status and the optional code from the body, then the
  // message.
  EXPECT_EQ(r.error().message(), "API answered HTTP 403 Forbidden/Some(InsufficientRole): no");
  EXPECT_EQ(h.tokens->forced().size(), 1u);

  // A failing token source: its error, and nothing is sent.
  Fixture k;
  k.tokens->fail_with(CoreError::NotSignedIn{"this device was signed out; sign in again"});
  // The queue is empty here, so a request that did go out would be answered with the fallback and
  // recorded in seen().
  r = run(k.client.call<json::Value>("GET", "/v1/entitlement"));
  EXPECT_EQ(r.error().message(), "not signed in: this device was signed out; sign in again");
  EXPECT_TRUE(k.seen().empty());
}

// The first request has no cursor and gets "a", the second sends "a" and gets "b", the third sends
// "b" and gets "a" again. That last cursor differs from the one just sent, so the client has to
// remember all cursors of the listing, not just the previous one. Without this a server that goes
// round in circles would keep the listing running for good.
TEST(ApiClient, ChildrenListingEndsWhenACursorComesBack) {
  Fixture f;
  f.scripted.push(200, R"({"status":"ok","entries":[],"next_cursor":"a"})");
  f.scripted.push(200, R"({"status":"ok","entries":[],"next_cursor":"b"})");
  f.scripted.push(200, R"({"status":"ok","entries":[],"next_cursor":"a"})");
  // Would end the listing normally if it were asked for; the count of three requests below shows
  // that it was not.
  f.scripted.push(200, R"({"status":"ok","entries":[]})");
  auto listing = run(f.client.children(id(7)));
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().message(),
            fmt::format("unexpected API response: the listing of folder {} repeated a page cursor",
                        id(7)));
  EXPECT_EQ(f.seen().size(), 3u);
}

// api_error turns an HTTP code and a raw body into a typed error without a server. Whatever part
// of the body cannot be read is dropped by itself, and the rest still counts.
TEST(ApiError, ReadsRefusalsLeniently) {
  struct Case {
    std::uint16_t http;
    std::string body;
    std::string message;
  };
  // A known status in the body beats the HTTP code: 403 with "unauthenticated" is a sign-in error,
  // and 400 with "ok" stays Ok. Without a known status the HTTP code decides, so 404 with
  // "gone_away" becomes NotFound. An unknown code gives None, and a message that is not a string
  // counts as empty, while the other fields of the same body are kept.
  const std::vector<Case> cases = {
      {500, "", "API answered HTTP 500 Unavailable/None: "},
      {302, "", "API answered HTTP 302 InvalidRequest/None: "},
      {429, "not json", "API answered HTTP 429 RateLimited/None: "},
      {404, R"({"status":"gone_away","message":"m"})", "API answered HTTP 404 NotFound/None: m"},
      {409, R"({"status":"name_conflict","code":"no_such_code","message":"m"})",
       "API answered HTTP 409 NameConflict/None: m"},
      {409, R"({"status":"name_conflict","code":"name_taken","message":5})",
       "API answered HTTP 409 NameConflict/Some(NameTaken): "},
      {400, R"({"status":"ok","message":"odd"})", "API answered HTTP 400 Ok/None: odd"},
      {400, R"({"status":"quota_exceeded","code":"storage_quota","message":"full"})",
       "the organisation's storage is full: full"},
      {402, R"({"status":"entitlement"})", "the organisation has no active plan"},
      {403, R"({"status":"unauthenticated","message":"policy"})", "not signed in: policy"},
      {401, "[]", "not signed in: the API refused the access token"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_error(c.http, c.body).message(), c.message) << c.http << " " << c.body;
  }

  // The plan error keeps the HTTP status and the code next to the block, so a caller can tell the
  // reason apart without reading the text.
  auto plan = api_error(400, R"({"status":"quota_exceeded","code":"storage_quota"})");
  ASSERT_TRUE(plan.is<CoreError::Plan>());
  EXPECT_EQ(plan.get<CoreError::Plan>()->block, PlanBlock::StorageFull);
  EXPECT_EQ(plan.get<CoreError::Plan>()->http_status, 400);
  EXPECT_EQ(plan.get<CoreError::Plan>()->code, types::ErrorCode::StorageQuota);

  // The doubled braces are fmt's escape for single ones; only the inner {} takes the id.
  std::string existing =
      fmt::format(R"({{"status":"name_conflict","existing_entry_id":"{}"}})", id(7).to_string());
  EXPECT_EQ(api_error(409, existing).get<CoreError::Api>()->existing_entry_id, id(7));
  // Each value is pasted in as raw JSON, quotes included: a string that is no UUID, a number and
  // null. The error must still be an Api error, as get is dereferenced here; only the id is left
  // out.
  for (std::string bad : {R"("not-a-uuid")", "42", "null"}) {
    auto e = api_error(409, R"({"status":"name_conflict","existing_entry_id":)" + bad + "}");
    EXPECT_EQ(e.get<CoreError::Api>()->existing_entry_id, std::nullopt) << bad;
  }
}

TEST(ApiClient, AnswersThatDoNotDecodeAreUnexpected) {
  // The body is valid JSON but lacks status. The error names the request and the place where
  // decoding gave up: column 2 is the closing brace.
  Fixture f("{}");
  auto page = run(f.client.changes(id(1), 0, 1));
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().message(),
            fmt::format("unexpected API response: GET /v1/workspaces/{}/changes?since=0&limit=1: "
                        "missing field `status` at line 1 column 2",
                        id(1)));

  // An empty 2xx body fails even where any JSON is accepted; "{}" is accepted there.
  Fixture g("");
  auto aborted = run(g.client.abort_upload(id(2)));
  ASSERT_FALSE(aborted.has_value());
  EXPECT_TRUE(aborted.error().is<CoreError::Unexpected>());
  EXPECT_TRUE(aborted.error().message().starts_with(
      fmt::format("unexpected API response: DELETE /v1/uploads/{}: ", id(2))));
  Fixture h("{}");
  VESK_EXPECT_OK(run(h.client.abort_upload(id(2))));

  // A decoded answer is returned whatever its status says.
  Fixture k(R"({"status":"not_found","entries":[]})");
  auto list = run(k.client.stat({}));
  VESK_ASSERT_OK(list);
  // A caller therefore has to look at status itself: with HTTP 200, "not_found" arrives as a value
  // and not as an error.
  EXPECT_EQ(list->status, types::Status::NotFound);
}

TEST(ApiClient, BaseUrls) {
  Fixture f;
  auto tokens = f.tokens;
  // Trailing slashes are cut when the client is created. The paths passed to calls begin with a
  // slash, so "/prefix///" and "/v1/entitlement" join to "/prefix/v1/entitlement".
  auto client = ApiClient::create(f.scripted.url("/prefix///"), "ua", tokens);
  VESK_ASSERT_OK(client);
  EXPECT_EQ(client->base(), f.scripted.url("/prefix"));
  VESK_ASSERT_OK(run(client->call<json::Value>("GET", "/v1/entitlement")));
  EXPECT_EQ(f.seen().at(0).target, "/prefix/v1/entitlement");
  EXPECT_EQ(f.seen().at(0).one("User-Agent"), "ua");
  // The formatted client shows its base URL and stands ".." for the rest, so the token source does
  // not end up in a log line.
  EXPECT_EQ(fmt::format("{}", *client),
            fmt::format("ApiClient {{ base: \"{}\", .. }}", f.scripted.url("/prefix")));

  for (std::string ok :
       {"https://api.example.com/", "HTTPS://api.example.com", "http://localhost:8080",
        "http://LocalHost", "http://127.0.0.1", "http://127.200.3.4:1/x", "http://[::1]:9000/"}) {
    EXPECT_TRUE(ApiClient::create(ok, "ua", tokens).has_value()) << ok;
  }
  // Credentials never go over plain http to another host, nor over another scheme.
  for (std::string bad :
       {"http://api.example.com", "http://128.0.0.1", "http://127.0.0.1.example.com",
        "http://localhost.example.com", "ftp://127.0.0.1", "file:///tmp/x", "", "api.example.com",
        "http://[::2]/"}) {
    auto r = ApiClient::create(bad, "ua", tokens);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().is<CoreError::Invalid>()) << bad;
    // The message must not echo the URL that was refused. The empty string is left out because
    // find("") returns 0 on any text.
    if (!bad.empty()) {
      EXPECT_EQ(r.error().message().find(bad), std::string::npos);
    }
  }
  // The line break would end the User-Agent header and start a second one. It is refused when the
  // client is created, before any request, and as a Network error where a bad URL gives Invalid.
  auto bad_agent = ApiClient::create("https://api.example.com", "ua\r\nX-Evil: 1", tokens);
  ASSERT_FALSE(bad_agent.has_value());
  EXPECT_TRUE(bad_agent.error().is<CoreError::Network>());
}

TEST(ApiClient, EncodeQuery) {
  struct Case {
    std::string in, out;
  };
  // Letters, digits and "-._~" stay as they are; other bytes are escaped one at a time with
  // capital hex digits. A space becomes %20 and not "+", and é, two bytes in UTF-8, becomes two
  // escapes. The last case passes a length because a plain literal would end at its NUL byte.
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"AZaz09-._~", "AZaz09-._~"},
           {"a+b/c=d", "a%2Bb%2Fc%3Dd"},
           {"50% off", "50%25%20off"},
           {"\xC3\xA9", "%C3%A9"},
           {std::string("\0\xFF", 2), "%00%FF"},
       }) {
    EXPECT_EQ(encode_query(c.in), c.out) << c.in;
  }
}

// Byte classes do not follow the locale: in a Latin-1 locale, where the C library counts é
// (0xE9) as a letter, it is still escaped in a query and refused in a header name.
TEST(ApiClient, ByteClassesIgnoreTheLocale) {
  testing::TempDir dir;
  const std::string name = "en_US.ISO-8859-1";
  // Compiles the locale into the temporary directory, so the test does not depend on what the
  // machine has installed. LOCPATH then makes the C library look for it there.
  std::string build =
      fmt::format("localedef -i en_US -f ISO-8859-1 '{}' >/dev/null 2>&1", (dir / name).string());
  if (std::system(build.c_str()) != 0) GTEST_SKIP() << "cannot build a Latin-1 locale";
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  if (!std::setlocale(LC_ALL, name.c_str())) {
    ::unsetenv("LOCPATH");
    GTEST_SKIP() << "cannot use a Latin-1 locale";
  }
  // Sampled while the locale is active but checked only after it is restored. If the C library did
  // not count 0xE9 as a letter, the checks below would pass without proving anything.
  bool latin1_letter = std::isalnum(0xE9) != 0;
  // The hex escape ends at "t", which is no hex digit, so the input is three bytes: E9, t, E9.
  EXPECT_EQ(encode_query("\xE9t\xE9"), "%E9t%E9");
  EXPECT_FALSE(http::valid_header_name("x-\xE9"));
  EXPECT_FALSE(http::valid_method("G\xC9T"));
  // The locale and LOCPATH belong to the whole process, so both are put back before the next test
  // runs.
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LOCPATH");
  EXPECT_TRUE(latin1_letter) << "the locale did not take";
}

// Hashes in one call and returns lowercase or uppercase hex as cache::sha256_hex writes it; the
// array's 32 bytes are exactly the size of a SHA-256 digest.
std::string sha256(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return cache::sha256_hex(digest);
}

// The client against the fake service: every endpoint it serves, with the request each sent.
TEST(ApiClient, AgainstTheFakeService) {
  vesk::testing::FakeOptions options;
  // CountingTokens hands out a new name on each request, so the fake is given a whole run of them
  // to accept. A test that sends more than 100 requests through one source has to raise this
  // number.
  for (int i = 1; i <= 100; ++i) options.tokens.push_back(fmt::format("token-{}", i));
  // Caps a page at two entries although the client asks for 1000, so a small folder is enough to
  // exercise paging.
  options.max_page = 2;
  auto fake = std::move(*vesk::testing::FakeService::start(options));
  auto ws = fake->add_workspace("Docs");
  auto root = ws.root_entry_id;
  std::vector<Uuid> folders;
  for (int i = 0; i < 5; ++i) folders.push_back(fake->add_folder(root, fmt::format("f{}", i)).id);
  auto tokens = std::make_shared<CountingTokens>();
  auto client = *ApiClient::create(fake->base_url() + "//", "vesk-test/1.0", tokens);
  // Gives the newest request whose target begins with the prefix. The result is dereferenced
  // unchecked, so a matching call must have been made first; a short prefix such as "/v1/entries"
  // also matches longer targets below it.
  auto last = [&](std::string_view prefix) { return *fake->last_request(prefix); };

  auto workspace = run(client.workspace(ws.id));
  VESK_ASSERT_OK(workspace);
  EXPECT_EQ(workspace->workspace.name, "Docs");
  EXPECT_EQ(last("/v1/workspaces").header("Authorization"), "Bearer token-1");
  EXPECT_EQ(last("/v1/workspaces").header("User-Agent"), "vesk-test/1.0");

  // Five children, two a page: three requests, the later ones with the page's cursor.
  fake->clear_requests();
  auto children = run(client.children(root));
  VESK_ASSERT_OK(children);
  ASSERT_EQ(children->size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*children)[i].name, fmt::format("f{}", i));
  auto listing = fake->requests();
  ASSERT_EQ(listing.size(), 3u);
  EXPECT_EQ(listing[0].target, fmt::format("/v1/entries/{}/children?limit=1000", root));
  EXPECT_TRUE(listing[1].target.starts_with(listing[0].target + "&cursor="));
  EXPECT_TRUE(listing[2].target.starts_with(listing[0].target + "&cursor="));

  // Page by page, each page handed on before the next is asked for; a page refused ends the
  // listing with its error.
  for (std::size_t refuse_at : {std::size_t{0}, std::size_t{2}}) {
    // Refusing at 0 means not refusing at all: handed already holds one element when it is
    // compared.
    fake->clear_requests();
    std::vector<std::pair<std::size_t, std::size_t>> handed;  // page size, requests by then
    ApiClient::PageConsumer each = [&](std::vector<types::Entry> page) -> Result<void> {
      // The second number is how many requests the fake had seen when the page arrived. {2, 1},
      // {2, 2}, {1, 3} therefore shows that no page is fetched ahead; fetching ahead would raise
      // the second number of the first pair.
      handed.emplace_back(page.size(), fake->requests().size());
      if (handed.size() == refuse_at) return std::unexpected(CoreError::Invalid{"enough"});
      return {};
    };
    auto paged = run(client.children(root, each));
    if (refuse_at == 0) {
      VESK_ASSERT_OK(paged);
      EXPECT_EQ(handed, (std::vector<std::pair<std::size_t, std::size_t>>{{2, 1}, {2, 2}, {1, 3}}));
    } else {
      ASSERT_FALSE(paged.has_value());
      EXPECT_TRUE(paged.error().is<CoreError::Invalid>());
      EXPECT_EQ(handed, (std::vector<std::pair<std::size_t, std::size_t>>{{2, 1}, {2, 2}}));
      // The refused second page was already fetched, but the third is not asked for.
      EXPECT_EQ(fake->requests().size(), 2u);
    }
  }

  auto stat = run(client.stat({folders[3], folders[1]}));
  VESK_ASSERT_OK(stat);
  EXPECT_EQ(stat->entries.size(), 2u);
  EXPECT_EQ(last("/v1/entries/stat").body, json::write(types::StatMany{{folders[3], folders[1]}}));
  EXPECT_EQ(last("/v1/entries/stat").header("Content-Type"), "application/json");

  // The folders added above have left more than one change, so a limit of 1 has to report
  // has_more.
  auto changes = run(client.changes(ws.id, 0, 1));
  VESK_ASSERT_OK(changes);
  EXPECT_TRUE(changes->has_more);
  EXPECT_EQ(last("/v1/workspaces").target,
            fmt::format("/v1/workspaces/{}/changes?since=0&limit=1", ws.id));

  // Single metadata calls carry the journal's key in the header; a batch carries it in the
  // body only.
  auto created = run(client.create_folder({root, "new"}, "key-1"));
  VESK_ASSERT_OK(created);
  EXPECT_EQ(created->status, types::Status::Ok);
  EXPECT_EQ(last("/v1/entries").header("idempotency-key"), "key-1");
  // Read afresh from the fake because the call sends the entry's current version number; an entry
  // without a version sends 0.
  auto moved_entry = *fake->entry(folders[0]);
  auto moved = run(client.move_entry(
      folders[0], {moved_entry.version ? moved_entry.version->number : 0, std::nullopt, "g0"},
      "key-2"));
  VESK_ASSERT_OK(moved);
  EXPECT_EQ(moved->status, types::Status::Ok);
  EXPECT_EQ(last("/v1/entries").header("idempotency-key"), "key-2");
  // Asks the fake's own state, not the answer, whether the rename took effect; the entry is still
  // under root.
  EXPECT_TRUE(fake->child(root, "g0").has_value());
  auto deleted_entry = *fake->entry(folders[1]);
  auto deleted = run(client.delete_entry(
      folders[1], {deleted_entry.version ? deleted_entry.version->number : 0}, "key-3"));
  VESK_ASSERT_OK(deleted);
  EXPECT_EQ(last("/v1/entries").target, fmt::format("/v1/entries/{}/delete", folders[1]));
  types::BatchCommit batch;
  batch.ops.push_back({types::BatchOp::CreateFolder{root, "b1", "key-4"}});
  batch.ops.push_back({types::BatchOp::CreateFolder{root, "b2", "key-5"}});
  auto batched = run(client.batch(batch));
  VESK_ASSERT_OK(batched);
  EXPECT_EQ(batched->results.size(), 2u);
  // Each operation has its own key, "key-4" and "key-5", so one header could not stand for the
  // whole batch.
  EXPECT_EQ(last("/v1/entries/batch").header_count("idempotency-key"), 0u);
  EXPECT_NE(last("/v1/entries/batch").body.find("\"key-4\""), std::string::npos);

  // An upload in one presigned PUT, committed, then downloaded through its presigned GET.
  const std::string content = "hello, object storage";
  // The size and hash describe the content that is sent below. The same struct is changed and used
  // again for the later uploads, which keep its parent.
  types::BeginUpload begin;
  begin.parent_id = root;
  begin.name = "hello.txt";
  begin.size = static_cast<std::int64_t>(content.size());
  begin.sha256 = sha256(content);
  auto started = run(client.begin_upload(begin, "key-6"));
  VESK_ASSERT_OK(started);
  EXPECT_EQ(last("/v1/uploads").header("idempotency-key"), "key-6");
  ASSERT_TRUE(started->put.has_value());
  VESK_ASSERT_OK(run(client.storage(*started->put, http::Body::memory(content))));
  // The presigned URL is its own authority, so the bearer token must not go to the storage host.
  EXPECT_EQ(last("/storage/").header_count("Authorization"), 0u);
  auto read_back = run(client.upload(started->upload.id));
  VESK_ASSERT_OK(read_back);
  EXPECT_EQ(read_back->upload.id, started->upload.id);
  auto committed = run(client.commit_upload(started->upload.id));
  VESK_ASSERT_OK(committed);
  ASSERT_TRUE(committed->entry_id.has_value());
  // The commit is the latest call under this prefix. It is a POST without a body, so it states a
  // length of 0 and no content type.
  auto commit_request = last("/v1/uploads");
  EXPECT_EQ(commit_request.method, "POST");
  EXPECT_EQ(commit_request.header_count("Content-Type"), 0u);
  EXPECT_EQ(commit_request.header("Content-Length"), "0");
  EXPECT_EQ(commit_request.header_count("idempotency-key"), 0u);

  auto download = run(client.download(*committed->entry_id, {}));
  VESK_ASSERT_OK(download);
  ASSERT_TRUE(download->request.has_value());
  auto body = run(client.storage(*download->request, std::nullopt));
  VESK_ASSERT_OK(body);
  EXPECT_EQ(body->body, content);

  // Multipart: presigned parts; chunked: presigned chunks; then given up.
  begin.name = "big.bin";
  // 65 MiB, or 68157440 bytes, are only announced. No content is sent for this upload, so the hash
  // of an unrelated string will do.
  begin.size = std::int64_t{65} << 20;
  begin.sha256 = sha256("unused");
  auto multipart = run(client.begin_upload(begin, "key-7"));
  VESK_ASSERT_OK(multipart);
  auto parts = run(client.presign_parts(multipart->upload.id, {{1, 2}}));
  VESK_ASSERT_OK(parts);
  EXPECT_EQ(parts->parts.size(), 2u);
  begin.name = "chunked.bin";
  // The whole and its chunks have to agree: 8 bytes are two chunks of 4, and the outer hash covers
  // both joined together.
  begin.size = 8;
  begin.sha256 = sha256("aaaabbbb");
  begin.chunks = std::vector<types::ChunkSpec>{{sha256("aaaa"), 4}, {sha256("bbbb"), 4}};
  auto chunked = run(client.begin_upload(begin, "key-8"));
  VESK_ASSERT_OK(chunked);
  ASSERT_TRUE(chunked->chunk_uploads.has_value());
  std::vector<Uuid> chunk_ids;
  // The ids are given out by the service when the upload begins, so presigning chunks is possible
  // only after that answer.
  for (const auto& c : *chunked->chunk_uploads) chunk_ids.push_back(c.chunk_id);
  auto presigned_chunks = run(client.presign_chunks(chunked->upload.id, {chunk_ids}));
  VESK_ASSERT_OK(presigned_chunks);
  VESK_ASSERT_OK(run(client.abort_upload(multipart->upload.id)));
  EXPECT_EQ(last("/v1/uploads").method, "DELETE");

  fake->set_entitlement(R"({"status":"ok","state":"full"})");
  auto entitlement = run(client.call<json::Value>("GET", "/v1/entitlement"));
  VESK_ASSERT_OK(entitlement);
  EXPECT_EQ(*entitlement->find("state")->as_string(), "full");

  // Not one call was refused: one token each, none forced.
  auto forced = tokens->forced();
  // A forced refresh happens only after a 401, so a single true here would mean that some call
  // above was refused and quietly repeated.
  EXPECT_EQ(std::count(forced.begin(), forced.end(), true), 0);

  // A refused token: one forced refresh and one resend; refused twice: not signed in.
  tokens = std::make_shared<CountingTokens>();
  client = *ApiClient::create(fake->base_url(), "vesk-test/1.0", tokens);
  fake->reject_next_token();
  VESK_ASSERT_OK(run(client.workspace(ws.id)));
  EXPECT_EQ(tokens->forced(), (std::vector<bool>{false, true}));
  // Two refusals in a row use up both the first attempt and the forced resend, which is as far as
  // the client goes.
  fake->reject_next_token();
  fake->reject_next_token();
  auto refused = run(client.workspace(ws.id));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<CoreError::NotSignedIn>()) << refused.error().message();
  // The list covers both calls. The third entry is false again, so a refresh in one call does not
  // make the next one begin with a forced token.
  EXPECT_EQ(tokens->forced(), (std::vector<bool>{false, true, false, true}));

  // The service's refusal, decoded from its body.
  fake->fail_next(1, 409, R"({"status":"name_conflict","code":"name_taken","message":"taken"})");
  auto conflict = run(client.create_folder({root, "new"}, "key-9"));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().message(),
            "API answered HTTP 409 NameConflict/Some(NameTaken): taken");
}

TEST(ApiClient, EventStream) {
  Fixture f;
  f.scripted.push(401);
  f.scripted.push(200, "event: change\ndata: {}\n\n");
  std::string body;
  // The callback gets the raw bytes of the stream, event framing included. They may come in
  // several pieces, so they are appended; returning true asks for more.
  VESK_ASSERT_OK(run(f.client.events(id(3), [&](std::span<const std::byte> b) {
    body.append(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  })));
  EXPECT_EQ(body, "event: change\ndata: {}\n\n");
  auto seen = f.seen();
  // The stream follows the same rule as the other calls: the 401 leads to one resend with a forced
  // token, and only the second answer's body is checked here.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, fmt::format("/v1/workspaces/{}/events", id(3)));
  EXPECT_EQ(seen[1].one("Accept"), "text/event-stream");
  EXPECT_EQ(seen[1].one("Authorization"), "Bearer token-2");

  Fixture g;
  g.scripted.push(401);
  g.scripted.push(401);
  auto r = run(g.client.events(id(3), [](std::span<const std::byte>) { return true; }));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<CoreError::NotSignedIn>());
  EXPECT_EQ(g.tokens->forced(), (std::vector<bool>{false, true}));
}

// Calls the fake service does not serve.
// An answer that never ends is not held: a first 401 is not read at all, a refusal only up
// to its bound, and a successful answer fails once it passes the bound.
TEST(ApiClient, EndlessAnswersAreNotHeld) {
  // Numbers the requests across all calls of the test. The first call takes 0 and 1 because its
  // 401 is resent, the second takes 2 and the third takes 3. It is atomic because the handler can
  // run on a server thread.
  std::atomic<int> answered{0};
  testing::EndlessServer server([&](const std::string&) {
    testing::EndlessReply reply;
    switch (answered++) {
      case 0:
        reply.status = 401;
        break;
      case 1:
        reply.fill = "{}";
        // Replies are endless unless this is cleared, so number 1 is the one answer here that
        // finishes.
        reply.endless = false;
        break;
      case 2:
        reply.status = 503;
        break;
      default:
        break;
    }
    return reply;
  });
  auto tokens = std::make_shared<CountingTokens>();
  auto client = *ApiClient::create(server.url(), "vesk-test/1.0", tokens);
  // Can succeed only if the client lets go of the endless 401 and resends without waiting for its
  // end.
  VESK_ASSERT_OK(run(client.abort_upload(id(1))));
  EXPECT_EQ(tokens->forced(), (std::vector<bool>{false, true}));

  auto refused = run(client.abort_upload(id(1)));
  ASSERT_FALSE(refused.has_value());
  // Cutting the body short must not lose the status: the caller still learns that it was a 503.
  EXPECT_EQ(refused.error().http_status(), 503);

  auto endless = run(client.abort_upload(id(1)));
  ASSERT_FALSE(endless.has_value());
  EXPECT_TRUE(endless.error().is<CoreError::Network>());
  // 67108864 is 64 * 2^20. Passing the bound fails the call; the part read so far is not handed
  // over as if it were the whole answer.
  EXPECT_EQ(endless.error().message(), "network: the answer's body is longer than 67108864 bytes");

  // 32 MiB. The server counts what it wrote, which includes bytes that lay in socket buffers and
  // were not read by the client, so the limits below cannot be exact.
  constexpr std::uint64_t kSlack = 32 << 20;  // what the socket buffers on both sides hold
  // One count for each request, in the order of the switch above. Index 1 is left out because that
  // answer is just "{}".
  auto sent = server.sent(4);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_LT(sent[0], kSlack);
  EXPECT_LT(sent[2], kSlack);
  // Here the client does read up to its memory limit, so the allowance is that limit plus the
  // buffers.
  EXPECT_LT(sent[3], http::Sink::kMemoryLimit + kSlack);
}

TEST(ApiClient, SessionChangesAndShortBatchAnswers) {
  Fixture f(json::write(types::ChangeResponse{}));
  types::RecordChange change;
  change.op = types::SessionOp::Delete;
  change.entry_id = id(4);
  VESK_ASSERT_OK(run(f.client.record_session_change(id(8), change)));
  auto seen = f.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, fmt::format("/v1/agent-sessions/{}/changes", id(8)));
  EXPECT_EQ(seen[0].body, json::write(change));
  // This call takes no key from its caller, and none may be made up for it.
  EXPECT_FALSE(seen[0].one("idempotency-key").has_value());

  // A batch answered with another number of results than operations sent.
  Fixture g(json::write(types::BatchResponse{}));
  types::BatchCommit batch;
  // One operation against an answer with no results. Without the check, a caller that matches
  // results to operations by position would read past the end.
  batch.ops.push_back({types::BatchOp::Delete{id(5), 2, "key"}});
  auto r = run(g.client.batch(batch));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "unexpected API response: batch answered 0 results for 1 operations");
}

// ---------------------------------------------------------------------------------------
// Presigned object-storage requests

types::StorageRequest presigned(std::string method, std::string url,
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
  // The URL carries its signature in the query, so it is wrapped in Secret. The headers stay a
  // list of pairs, which keeps their order and repeated names.
  types::StorageRequest r;
  r.method = std::move(method);
  r.url = types::Secret(std::move(url));
  r.headers = std::move(headers);
  return r;
}

TEST(Storage, SendsThePresignedRequestAsItStands) {
  Fixture f;
  auto send = [&](types::StorageRequest r, std::optional<http::Body> body) {
    return run(f.client.storage(std::move(r), std::move(body)));
  };
  std::string url = f.scripted.url("/bucket/obj?X-Sig=SECRET");
  // The lower-case method, the repeated x-meta and the header set between the two would each be
  // changed by a client that normalises methods or keeps its headers in a map.
  auto r = send(
      presigned("put", url, {{"x-meta", "1"}, {"Content-Type", "text/plain"}, {"x-meta", "2"}}),
      http::Body::memory("hello"));
  VESK_ASSERT_OK(r);
  r = send(presigned("PUT", url, {{"content-LENGTH", "5"}}), http::Body::memory("hello"));
  VESK_ASSERT_OK(r);
  r = send(presigned("GET", url), std::nullopt);
  VESK_ASSERT_OK(r);
  // The signature covers the path as it stands: dot segments are not resolved.
  r = send(presigned("GET", f.scripted.url("/bucket/a/./b/../../c?X-Sig=SECRET")), std::nullopt);
  VESK_ASSERT_OK(r);

  auto seen = f.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].target, "/bucket/a/./b/../../c?X-Sig=SECRET");
  EXPECT_EQ(seen[0].method, "put");  // an extension method, sent as written
  EXPECT_EQ(seen[0].target, "/bucket/obj?X-Sig=SECRET");
  EXPECT_EQ(seen[0].all("x-meta"), (std::vector<std::string>{"1", "2"}));
  // Collected by hand because all() gives the values of one name only and would not show that
  // Content-Type sits between the two x-meta headers.
  std::vector<std::string> order;
  for (const auto& [name, value] : seen[0].headers) {
    if (name == "x-meta" || name == "Content-Type") order.push_back(name + "=" + value);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"x-meta=1", "Content-Type=text/plain", "x-meta=2"}));
  // No length was presigned for this request, so the client adds it from the body.
  EXPECT_EQ(seen[0].all("Content-Length"), std::vector<std::string>{"5"});
  EXPECT_EQ(seen[0].body, "hello");
  // The presigned Content-Length stands alone, in its own spelling.
  ASSERT_EQ(seen[1].all("Content-Length").size(), 1u);
  auto named = std::find_if(seen[1].headers.begin(), seen[1].headers.end(),
                            [](const auto& h) { return h.first == "content-LENGTH"; });
  EXPECT_NE(named, seen[1].headers.end());
  EXPECT_TRUE(seen[2].all("Content-Length").empty());
  for (const auto& s : seen) {
    EXPECT_FALSE(s.one("Authorization").has_value());
    EXPECT_FALSE(s.one("idempotency-key").has_value());
    EXPECT_EQ(s.one("User-Agent"), "vesk-test/1.0");
  }
  // The token source was not even asked, so a storage call works without a sign-in and cannot
  // cause a refresh.
  EXPECT_TRUE(f.tokens->forced().empty());
}

TEST(Storage, StatusesAndBodies) {
  testing::TempDir dir;
  const std::string content(300'000, 'q');
  std::ofstream(dir / "part") << content;
  WireServer server([&](const WireRequest& r) -> WireReply {
    if (r.target == "/moved") return {307, "", {{"Location", "/elsewhere"}}};
    if (r.target == "/denied") return {403, "<Error>AccessDenied</Error>", {}};
    // The status reports what the server received: 204 if the body is the 1000 bytes asked for,
    // 400 otherwise.
    if (r.target == "/put") return {r.body == content.substr(100, 1000) ? 204 : 400, "", {}};
    return {200, content, {}};
  });
  auto client = *ApiClient::create(server.url(), "ua", std::make_shared<CountingTokens>());
  // Answers are gathered in memory unless the caller passes another sink.
  auto send = [&](std::string method, std::string path, std::optional<http::Body> body,
                  http::Sink sink = http::Sink::memory()) {
    return run(client.storage(presigned(std::move(method), server.url(path)), std::move(body),
                              std::move(sink)));
  };

  // Sends a slice of the file, 1000 bytes from offset 100, as an upload in parts needs.
  auto r = send("PUT", "/put", http::Body::file(dir / "part", 100, 1000));
  VESK_ASSERT_OK(r);
  EXPECT_EQ(r->status, 204);

  // The test owns the descriptor: the sink only writes through it. It is closed before the result
  // is checked, so a failed assertion does not leak it.
  int fd = ::open((dir / "download").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  r = send("GET", "/object", std::nullopt, http::Sink::file(fd, 0));
  ::close(fd);
  VESK_ASSERT_OK(r);
  // With a file sink the answer still reports how many bytes arrived, here 300000, while the
  // content itself goes to the file.
  EXPECT_EQ(r->body_bytes, content.size());
  std::ifstream in(dir / "download");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), content);

  // A redirect counts as a failure like any other refusal. The message gives the status alone, so
  // the store's "AccessDenied" text is not passed on.
  for (auto [path, status] : {std::pair{"/moved", 307}, std::pair{"/denied", 403}}) {
    r = send("GET", path, std::nullopt);
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is<CoreError::Storage>());
    EXPECT_EQ(r.error().message(), fmt::format("object storage answered HTTP {}", status));
  }
  // One request each for /put, /object, /moved and /denied. Following the Location header would
  // add a fifth, to /elsewhere.
  EXPECT_EQ(server.seen().size(), 4u);  // the redirect was not followed
}

// A store that trickles its answer, a byte every 20 ms, never stops outright: it is cut once
// it has moved under the least rate for the stall limit. (The trickle ends after a minute, so
// a client without the bound finishes.)
TEST(Storage, ATrickleIsCutAfterTheStallLimit) {
  using namespace std::chrono_literals;
  // 3000 bytes at 20 ms each take 60 seconds. That is at most 50 bytes a second, far below the
  // 1024 in the expected message.
  constexpr std::size_t kLength = 3000;
  testing::LoopbackServer server([&](httplib::Server& s) {
    s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kLength, "application/octet-stream",
                               [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(20ms);
                                 // Returning false ends the answer, so the server can shut down
                                 // without waiting for the rest of the minute.
                                 return !server.stopping && sink.write("x", 1);
                               });
    });
  });
  // The last argument sets the stall limit to one second to keep the test short. A timeout that
  // only watches for silence would not fire here, as a byte arrives well within each second.
  auto client =
      *ApiClient::create(server.url(), "ua", std::make_shared<CountingTokens>(), 1s);
  auto r = run(client.storage(presigned("GET", server.url("/slow")), std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "network: the transfer stalled: under 1024 bytes a second for 1 s");
}

// Each request is turned down by the client itself, before anything reaches the server.
TEST(Storage, RefusesBeforeSending) {
  Fixture f;
  std::string url = f.scripted.url("/obj?X-Sig=SECRET");
  struct Case {
    types::StorageRequest request;
    CoreError::Kind kind;
    std::string message;  // empty: not checked
  };
  const std::vector<Case> cases = {
      {presigned("", url), CoreError::Kind::Unexpected,
       "unexpected API response: bad storage method "},
      {presigned("P UT", url), CoreError::Kind::Unexpected,
       "unexpected API response: bad storage method P UT"},
      {presigned("GET\r\n\x1b", url), CoreError::Kind::Unexpected,
       "unexpected API response: bad storage method GET\\r\\n\\u{1b}"},
      {presigned("GET", "file:///etc/passwd?X-Sig=SECRET"), CoreError::Kind::Unexpected, ""},
      {presigned("GET", "ftp://127.0.0.1/obj?X-Sig=SECRET"), CoreError::Kind::Unexpected, ""},
      {presigned("GET", "http://storage.example.com/obj?X-Sig=SECRET"), CoreError::Kind::Unexpected,
       ""},
      {presigned("GET", "not a url X-Sig=SECRET"), CoreError::Kind::Network, ""},
      {presigned("PUT", url, {{"x-a", "1\r\nInjected: yes"}}), CoreError::Kind::Network, ""},
      {presigned("PUT", url, {{"x-a", std::string("1\0", 2)}}), CoreError::Kind::Network, ""},
      {presigned("PUT", url, {{"x a", "1"}}), CoreError::Kind::Network, ""},
  };
  for (const auto& c : cases) {
    auto r = run(f.client.storage(c.request, http::Body::memory("x")));
    ASSERT_FALSE(r.has_value()) << c.request.method;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    // Each URL in the list holds this marker in its query, so finding it would mean that an error
    // message gives the signature away.
    EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos) << r.error().message();
  }
  EXPECT_TRUE(f.seen().empty());
}

}  // namespace
}  // namespace vesk::core::api
