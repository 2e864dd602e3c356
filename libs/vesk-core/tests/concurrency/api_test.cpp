#include "vesk/core/api.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "../support.hpp"
#include "loopback.hpp"

namespace vesk::core::api {
namespace {

using runtime::Runtime;
using runtime::Task;
using testing::WireReply;
using testing::WireRequest;
using testing::WireServer;
namespace json = types::json;
using types::Uuid;

Uuid id(int n) { return *Uuid::parse(fmt::format("00000000-0000-7000-8000-{:012}", n)); }

// Hands out "token-1", "token-2", … and remembers whether each request forced a refresh.
class CountingTokens : public TokenSource {
 public:
  Task<Result<AccessToken>> access_token(bool force_refresh) override {
    std::lock_guard lock(mu_);
    forced_.push_back(force_refresh);
    if (fail_) co_return std::unexpected(*fail_);
    co_return AccessToken(fmt::format("token-{}", forced_.size()));
  }
  std::vector<bool> forced() const {
    std::lock_guard lock(mu_);
    return forced_;
  }
  void fail_with(CoreError e) { fail_ = std::move(e); }

 private:
  mutable std::mutex mu_;
  std::vector<bool> forced_;
  std::optional<CoreError> fail_;
};

// A server that answers the queued replies in order, then 200 with `fallback`.
struct Scripted {
  explicit Scripted(std::string fallback = R"({"status":"ok"})") : fallback(std::move(fallback)) {}
  void push(int status, std::string body = {}) {
    std::lock_guard lock(mu);
    replies.push_back({status, std::move(body), {}});
  }
  std::mutex mu;
  std::deque<WireReply> replies;
  std::string fallback;
  WireServer server{[this](const WireRequest&) {
    std::lock_guard lock(mu);
    if (replies.empty()) return WireReply{200, fallback, {}};
    auto r = replies.front();
    replies.pop_front();
    return r;
  }};
};

struct Fixture {
  explicit Fixture(std::string fallback = R"({"status":"ok"})") : scripted(std::move(fallback)) {}
  Scripted scripted;
  std::shared_ptr<CountingTokens> tokens = std::make_shared<CountingTokens>();
  ApiClient client = *ApiClient::create(scripted.server.url("/"), "vesk-test/1.0", tokens);
  std::vector<WireRequest> seen() const { return scripted.server.seen(); }
};

template <class T>
T run(Task<T> task) {
  return Runtime::global().block_on(std::move(task));
}

TEST(ApiClient, RefreshesTheTokenOnceAfterA401) {
  Fixture f(R"({"status":"ok","entries":[]})");
  f.scripted.push(401, R"({"status":"unauthenticated"})");
  auto list = run(f.client.stat({id(1)}));
  VESK_ASSERT_OK(list);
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
  for (const auto& c : std::vector<Case>{
           {R"({"status":"unauthenticated","message":"session revoked"})", "session revoked"},
           {"<html>nope</html>", "the API refused the access token"},
           {R"({"message":""})", ""},
       }) {
    Fixture g;
    g.scripted.push(401);
    g.scripted.push(401, c.body);
    auto r = run(g.client.call<json::Value>("GET", "/v1/entitlement"));
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is<CoreError::NotSignedIn>()) << r.error().message();
    EXPECT_EQ(r.error().get<CoreError::NotSignedIn>()->text, c.text);
    EXPECT_EQ(g.tokens->forced(), (std::vector<bool>{false, true}));
    EXPECT_EQ(g.seen().size(), 2u);
  }

  // 403 is no reason to refresh.
  Fixture h;
  h.scripted.push(403, R"({"status":"forbidden","code":"insufficient_role","message":"no"})");
  auto r = run(h.client.call<json::Value>("GET", "/v1/entitlement"));
  ASSERT_TRUE(r.error().is<CoreError::Api>());
  EXPECT_EQ(r.error().message(), "API answered HTTP 403 Forbidden/Some(InsufficientRole): no");
  EXPECT_EQ(h.tokens->forced().size(), 1u);

  // A failing token source: its error, and nothing is sent.
  Fixture k;
  k.tokens->fail_with(CoreError::NotSignedIn{"this device was signed out; sign in again"});
  r = run(k.client.call<json::Value>("GET", "/v1/entitlement"));
  EXPECT_EQ(r.error().message(), "not signed in: this device was signed out; sign in again");
  EXPECT_TRUE(k.seen().empty());
}

TEST(ApiError, ReadsRefusalsLeniently) {
  struct Case {
    std::uint16_t http;
    std::string body;
    std::string message;
  };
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

  auto plan = api_error(400, R"({"status":"quota_exceeded","code":"storage_quota"})");
  ASSERT_TRUE(plan.is<CoreError::Plan>());
  EXPECT_EQ(plan.get<CoreError::Plan>()->block, PlanBlock::StorageFull);
  EXPECT_EQ(plan.get<CoreError::Plan>()->http_status, 400);
  EXPECT_EQ(plan.get<CoreError::Plan>()->code, types::ErrorCode::StorageQuota);

  std::string existing = fmt::format(R"({{"status":"name_conflict","existing_entry_id":"{}"}})",
                                     id(7).to_string());
  EXPECT_EQ(api_error(409, existing).get<CoreError::Api>()->existing_entry_id, id(7));
  for (std::string bad : {R"("not-a-uuid")", "42", "null"}) {
    auto e = api_error(409, R"({"status":"name_conflict","existing_entry_id":)" + bad + "}");
    EXPECT_EQ(e.get<CoreError::Api>()->existing_entry_id, std::nullopt) << bad;
  }
}

TEST(ApiClient, AnswersThatDoNotDecodeAreUnexpected) {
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
  EXPECT_EQ(list->status, types::Status::NotFound);
}

TEST(ApiClient, BaseUrls) {
  Fixture f;
  auto tokens = f.tokens;
  auto client = ApiClient::create(f.scripted.server.url("/prefix///"), "ua", tokens);
  VESK_ASSERT_OK(client);
  EXPECT_EQ(client->base(), f.scripted.server.url("/prefix"));
  VESK_ASSERT_OK(run(client->call<json::Value>("GET", "/v1/entitlement")));
  EXPECT_EQ(f.seen().at(0).target, "/prefix/v1/entitlement");
  EXPECT_EQ(f.seen().at(0).one("User-Agent"), "ua");
  EXPECT_EQ(fmt::format("{}", *client),
            fmt::format("ApiClient {{ base: \"{}\", .. }}", f.scripted.server.url("/prefix")));

  for (std::string ok : {"https://api.example.com/", "HTTPS://api.example.com", "http://localhost:8080",
                         "http://LocalHost", "http://127.0.0.1", "http://127.200.3.4:1/x",
                         "http://[::1]:9000/"}) {
    EXPECT_TRUE(ApiClient::create(ok, "ua", tokens).has_value()) << ok;
  }
  // Credentials never go over plain http to another host, nor over another scheme.
  for (std::string bad : {"http://api.example.com", "http://128.0.0.1", "http://127.0.0.1.example.com",
                          "http://localhost.example.com", "ftp://127.0.0.1", "file:///tmp/x", "",
                          "api.example.com", "http://[::2]/"}) {
    auto r = ApiClient::create(bad, "ua", tokens);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().is<CoreError::Invalid>()) << bad;
    if (!bad.empty()) {
      EXPECT_EQ(r.error().message().find(bad), std::string::npos);
    }
  }
  auto bad_agent = ApiClient::create("https://api.example.com", "ua\r\nX-Evil: 1", tokens);
  ASSERT_FALSE(bad_agent.has_value());
  EXPECT_TRUE(bad_agent.error().is<CoreError::Network>());
}

TEST(ApiClient, EncodeQuery) {
  struct Case {
    std::string in, out;
  };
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

template <class T>
Task<Result<void>> dropped(Task<Result<T>> task) {
  auto r = co_await std::move(task);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

TEST(ApiClient, Endpoints) {
  struct Case {
    std::function<Task<Result<void>>(const ApiClient&)> call;
    std::string answer;  // the 2xx body
    std::string method, target;
    std::optional<std::string> body = std::nullopt;  // the JSON sent, if any
    std::optional<std::string> key = std::nullopt;   // the idempotency-key sent, if any
  };
  types::CreateFolder create{id(1), "docs"};
  types::MoveEntry move{3, id(2), "new"};
  types::DeleteEntry del{4};
  types::BatchCommit batch;
  batch.ops.push_back({types::BatchOp::Delete{id(5), 2, "key-in-body"}});
  types::BeginUpload begin;
  begin.parent_id = id(1);
  begin.size = 5;
  types::DownloadRequest download;
  download.version = 3;
  types::RecordChange change;
  change.op = types::SessionOp::Delete;
  types::BatchResponse batch_answer;
  batch_answer.results.resize(1);
  const std::string commit = json::write(types::CommitResponse{});
  const std::string upload = json::write(types::UploadResponse{});
  auto u = id(9);
  const std::vector<Case> cases = {
      {[](const ApiClient& c) { return dropped(c.workspace(id(3))); },
       json::write(types::WorkspaceResponse{}), "GET", fmt::format("/v1/workspaces/{}", id(3))},
      {[](const ApiClient& c) { return dropped(c.children_page(id(3), 5, "a+b/=")); },
       json::write(types::EntryPage{}), "GET",
       fmt::format("/v1/entries/{}/children?limit=5&cursor=a%2Bb%2F%3D", id(3))},
      {[](const ApiClient& c) { return dropped(c.stat({id(2), id(1)})); },
       json::write(types::EntryList{}), "POST", "/v1/entries/stat",
       json::write(types::StatMany{{id(2), id(1)}})},
      {[](const ApiClient& c) { return dropped(c.changes(id(3), -5, 1)); },
       json::write(types::ChangesPage{}), "GET",
       fmt::format("/v1/workspaces/{}/changes?since=-5&limit=1", id(3))},
      {[=](const ApiClient& c) { return dropped(c.download(id(4), download)); },
       json::write(types::DownloadResponse{}), "POST", fmt::format("/v1/entries/{}/download", id(4)),
       json::write(download)},
      {[=](const ApiClient& c) { return dropped(c.create_folder(create, "key-1")); }, commit,
       "POST", "/v1/entries", json::write(create), "key-1"},
      {[=](const ApiClient& c) { return dropped(c.move_entry(id(4), move, "key-2")); }, commit,
       "POST", fmt::format("/v1/entries/{}/move", id(4)), json::write(move), "key-2"},
      {[=](const ApiClient& c) { return dropped(c.delete_entry(id(4), del, "key-3")); }, commit,
       "POST", fmt::format("/v1/entries/{}/delete", id(4)), json::write(del), "key-3"},
      {[=](const ApiClient& c) { return dropped(c.batch(batch)); }, json::write(batch_answer),
       "POST", "/v1/entries/batch", json::write(batch)},
      {[=](const ApiClient& c) { return dropped(c.begin_upload(begin, "key-4")); }, upload, "POST",
       "/v1/uploads", json::write(begin), "key-4"},
      {[=](const ApiClient& c) { return dropped(c.upload(u)); }, upload, "GET",
       fmt::format("/v1/uploads/{}", u)},
      {[=](const ApiClient& c) { return dropped(c.presign_parts(u, {{1, 2}})); },
       json::write(types::PartsResponse{}), "POST", fmt::format("/v1/uploads/{}/parts", u),
       R"({"part_numbers":[1,2]})"},
      {[=](const ApiClient& c) { return dropped(c.presign_chunks(u, {{id(6)}})); },
       json::write(types::ChunksResponse{}), "POST", fmt::format("/v1/uploads/{}/chunks", u),
       json::write(types::PresignChunks{{id(6)}})},
      {[=](const ApiClient& c) { return dropped(c.commit_upload(u)); }, commit, "POST",
       fmt::format("/v1/uploads/{}/commit", u)},
      {[=](const ApiClient& c) { return c.abort_upload(u); }, "{}", "DELETE",
       fmt::format("/v1/uploads/{}", u)},
      {[=](const ApiClient& c) { return dropped(c.record_session_change(id(8), change)); },
       json::write(types::ChangeResponse{}), "POST",
       fmt::format("/v1/agent-sessions/{}/changes", id(8)), json::write(change)},
      {[](const ApiClient& c) { return dropped(c.call<json::Value>("GET", "/v1/entitlement")); },
       R"({"status":"ok","state":"full"})", "GET", "/v1/entitlement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Fixture f(c.answer);
    VESK_ASSERT_OK(run(c.call(f.client)));
    auto seen = f.seen();
    ASSERT_EQ(seen.size(), 1u);
    const auto& r = seen[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.one("Authorization"), "Bearer token-1");
    EXPECT_EQ(r.one("idempotency-key"), c.key);
    EXPECT_EQ(r.body, c.body.value_or(""));
    EXPECT_EQ(r.one("Content-Type"),
              c.body ? std::optional<std::string>("application/json") : std::nullopt);
    EXPECT_EQ(r.all("Content-Length").size(), c.method == "POST" ? 1u : 0u);
    EXPECT_EQ(r.one("Accept"), "*/*");
  }

  // A batch answered with another number of results than operations sent.
  Fixture f(json::write(types::BatchResponse{}));
  auto r = run(f.client.batch(batch));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unexpected API response: batch answered 0 results for 1 operations");
}

TEST(ApiClient, ListsAFolderPageByPage) {
  auto page = [](int entry, std::optional<std::string> next) {
    types::EntryPage p;
    p.entries.push_back({});
    p.entries.back().id = id(entry);
    p.entries.back().name = fmt::format("e{}", entry);
    p.next_cursor = std::move(next);
    return json::write(p);
  };
  std::string folder = id(1).to_string();
  WireServer server([&](const WireRequest& r) -> WireReply {
    auto base = fmt::format("/v1/entries/{}/children?limit=1000", folder);
    if (r.target == base) return {200, page(10, "c+1/="), {}};
    if (r.target == base + "&cursor=c%2B1%2F%3D") return {200, page(11, "two"), {}};
    if (r.target == base + "&cursor=two") return {200, page(12, std::nullopt), {}};
    return {404, R"({"status":"not_found"})", {}};
  });
  auto client = *ApiClient::create(server.url(), "ua", std::make_shared<CountingTokens>());
  auto entries = run(client.children(id(1)));
  VESK_ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].id, id(10));
  EXPECT_EQ((*entries)[1].id, id(11));
  EXPECT_EQ((*entries)[2].id, id(12));
  EXPECT_EQ(server.seen().size(), 3u);
}

TEST(ApiClient, EventStream) {
  Fixture f;
  f.scripted.push(401);
  f.scripted.push(200, "event: change\ndata: {}\n\n");
  std::vector<std::string> lines;
  VESK_ASSERT_OK(run(f.client.events(id(3), [&](std::string_view l) { lines.emplace_back(l); })));
  EXPECT_EQ(lines, (std::vector<std::string>{"event: change", "data: {}", ""}));
  auto seen = f.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, fmt::format("/v1/workspaces/{}/events", id(3)));
  EXPECT_EQ(seen[1].one("Accept"), "text/event-stream");
  EXPECT_EQ(seen[1].one("Authorization"), "Bearer token-2");

  Fixture g;
  g.scripted.push(401);
  g.scripted.push(401);
  auto r = run(g.client.events(id(3), [](std::string_view) {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<CoreError::NotSignedIn>());
  EXPECT_EQ(g.tokens->forced(), (std::vector<bool>{false, true}));
}

// ---------------------------------------------------------------------------------------
// Presigned object-storage requests

types::StorageRequest presigned(std::string method, std::string url,
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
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
  std::string url = f.scripted.server.url("/bucket/obj?X-Sig=SECRET");
  auto r = send(presigned("put", url, {{"x-meta", "1"}, {"Content-Type", "text/plain"}, {"x-meta", "2"}}),
                http::Body::memory("hello"));
  VESK_ASSERT_OK(r);
  r = send(presigned("PUT", url, {{"content-LENGTH", "5"}}), http::Body::memory("hello"));
  VESK_ASSERT_OK(r);
  r = send(presigned("GET", url), std::nullopt);
  VESK_ASSERT_OK(r);

  auto seen = f.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "put");  // an extension method, sent as written
  EXPECT_EQ(seen[0].target, "/bucket/obj?X-Sig=SECRET");
  EXPECT_EQ(seen[0].all("x-meta"), (std::vector<std::string>{"1", "2"}));
  std::vector<std::string> order;
  for (const auto& [name, value] : seen[0].headers) {
    if (name == "x-meta" || name == "Content-Type") order.push_back(name + "=" + value);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"x-meta=1", "Content-Type=text/plain", "x-meta=2"}));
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
  EXPECT_TRUE(f.tokens->forced().empty());
}

TEST(Storage, StatusesAndBodies) {
  testing::TempDir dir;
  const std::string content(300'000, 'q');
  std::ofstream(dir / "part") << content;
  WireServer server([&](const WireRequest& r) -> WireReply {
    if (r.target == "/moved") return {307, "", {{"Location", "/elsewhere"}}};
    if (r.target == "/denied") return {403, "<Error>AccessDenied</Error>", {}};
    if (r.target == "/put") return {r.body == content.substr(100, 1000) ? 204 : 400, "", {}};
    return {200, content, {}};
  });
  auto client = *ApiClient::create(server.url(), "ua", std::make_shared<CountingTokens>());
  auto send = [&](std::string method, std::string path, std::optional<http::Body> body,
                  http::Sink sink = http::Sink::memory()) {
    return run(client.storage(presigned(std::move(method), server.url(path)), std::move(body),
                              std::move(sink)));
  };

  auto r = send("PUT", "/put", http::Body::file(dir / "part", 100, 1000));
  VESK_ASSERT_OK(r);
  EXPECT_EQ(r->status, 204);

  int fd = ::open((dir / "download").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  r = send("GET", "/object", std::nullopt, http::Sink::file(fd, 0));
  ::close(fd);
  VESK_ASSERT_OK(r);
  EXPECT_EQ(r->body_bytes, content.size());
  std::ifstream in(dir / "download");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), content);

  for (auto [path, status] : {std::pair{"/moved", 307}, std::pair{"/denied", 403}}) {
    r = send("GET", path, std::nullopt);
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is<CoreError::Storage>());
    EXPECT_EQ(r.error().message(), fmt::format("object storage answered HTTP {}", status));
  }
  EXPECT_EQ(server.seen().size(), 4u);  // the redirect was not followed
}

TEST(Storage, RefusesBeforeSending) {
  Fixture f;
  std::string url = f.scripted.server.url("/obj?X-Sig=SECRET");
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
      {presigned("GET\r\n", url), CoreError::Kind::Unexpected, ""},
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
    EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos) << r.error().message();
  }
  EXPECT_TRUE(f.seen().empty());
}

}  // namespace
}  // namespace vesk::core::api
