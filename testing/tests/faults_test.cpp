// The fault switches, each seen from a plain HTTP client.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support.hpp"
#include "vesk/types/fs.hpp"
#include "vesk/types/versions.hpp"

namespace vesk::testing::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Faults : ::testing::Test {
  std::unique_ptr<FakeService> fake = start_fake();
  types::Workspace ws = fake->add_workspace("Docs");
  std::string list = "/v1/entries/" + ws.root_entry_id.to_string() + "/children?limit=10";

  Answer create(const std::string& name) {
    return call(*fake, "POST", "/v1/entries", json(types::CreateFolder{ws.root_entry_id, name}));
  }
};

TEST_F(Faults, StatusForTheNextCallsOnAPrefixWithoutAnyEffect) {
  fake->fail_next(2, 503, R"({"status":"unavailable"})", "/v1/entries");
  EXPECT_EQ(call(*fake, "GET", "/v1/workspaces").status, 200);  // another prefix
  auto a = create("x");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"status":"unavailable"})");
  EXPECT_EQ(create("x").status, 503);
  EXPECT_EQ(fake->last_seq(ws.id), 0);
  EXPECT_EQ(create("x").status, 200);

  fake->fail_next(1, 500);
  auto bare = call(*fake, "GET", "/v1/workspaces");
  EXPECT_EQ(bare.status, 500);
  EXPECT_TRUE(bare.body.empty());
}

TEST_F(Faults, StatusAfterLettingSomeCallsThrough) {
  fake->fail_later(1, 1, 502, {}, "/v1/entries");
  EXPECT_EQ(create("a").status, 200);
  EXPECT_EQ(create("b").status, 502);
  EXPECT_EQ(create("b").status, 200);
}

// A method before the prefix limits a switch to it: a request of another method on the same
// path neither takes it nor is answered by it.
TEST_F(Faults, AMethodBeforeThePrefixLimitsTheSwitchToIt) {
  fake->fail_next(1, 503, {}, "POST /v1/entries");
  EXPECT_EQ(call(*fake, "GET", list).status, 200);
  EXPECT_EQ(create("x").status, 503);
  EXPECT_EQ(create("x").status, 200);
  fake->fail_next(1, 503, {}, "GET /v1/entries");
  EXPECT_EQ(create("y").status, 200);
  EXPECT_EQ(call(*fake, "GET", list).status, 503);
}

TEST_F(Faults, RejectsTheNextTokenOnce) {
  fake->reject_next_token();
  auto a = call(*fake, "GET", list);
  EXPECT_EQ(a.status, 401);
  EXPECT_NE(a.body.find(R"("status":"unauthenticated")"), std::string::npos);
  EXPECT_EQ(call(*fake, "GET", list).status, 200);
}

TEST_F(Faults, SlowBodyTricklesTheWholeAnswer) {
  auto expected = call(*fake, "GET", list).body;
  fake->slow_next_body("/v1/entries", std::chrono::milliseconds(30), 8);
  auto started = Clock::now();
  auto a = call(*fake, "GET", list);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, expected);
  auto pieces = (expected.size() + 7) / 8;
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(30) * (pieces - 1));
}

// A GET on a thread of its own that waits far longer for the answer than any check here
// waits for it: what it has seen so far, and how it ended.
class Reader {
 public:
  static constexpr std::chrono::minutes kPatience{5};

  Reader(const FakeService& fake, std::string path)
      : thread_([this, url = fake.base_url(), path = std::move(path)] {
          httplib::Client client(url);
          client.set_bearer_token_auth("test-token");
          client.set_read_timeout(kPatience);
          complete_ = static_cast<bool>(client.Get(
              path,
              [&](const httplib::Response& head) {
                status = head.status;
                return true;
              },
              [&](const char*, std::size_t n) {
                body_bytes += n;
                return true;
              }));
          done = true;
        }) {}
  ~Reader() {
    if (thread_.joinable()) thread_.join();
  }

  // Whether the whole answer came; waits for the end.
  bool complete() {
    thread_.join();
    return complete_;
  }

  std::atomic<int> status{0};
  std::atomic<std::size_t> body_bytes{0};
  std::atomic<bool> done{false};

 private:
  bool complete_ = false;
  std::thread thread_;
};

TEST_F(Faults, StalledBodySendsTheHeadThenNothingUntilReleased) {
  fake->stall_next_body("/v1/entries");
  Reader reader(*fake, list);
  ASSERT_TRUE(eventually([&] { return reader.status == 200; }));
  // A look that nothing of the body is there; that it stays away until released shows below.
  EXPECT_FALSE(eventually([&] { return reader.body_bytes > 0 || reader.done; },
                          std::chrono::milliseconds(100)));

  fake->release_stalls();
  EXPECT_TRUE(eventually([&] { return reader.done.load(); }));
  EXPECT_FALSE(reader.complete());
  EXPECT_EQ(reader.body_bytes, 0u);
  EXPECT_EQ(call(*fake, "GET", list).status, 200);  // the next request is served normally
}

TEST_F(Faults, DestructionEndsAStalledBody) {
  fake->stall_next_body("/v1/entries");
  Reader reader(*fake, list);
  ASSERT_TRUE(eventually([&] { return reader.status == 200; }));
  // Were the stall not ended, destruction would wait for the reader to give up.
  auto started = Clock::now();
  fake.reset();
  EXPECT_LT(Clock::now() - started, Reader::kPatience / 2);
  EXPECT_FALSE(reader.complete());
  EXPECT_EQ(reader.body_bytes, 0u);
}

TEST_F(Faults, TruncatedBodyAnnouncesMoreThanItSends) {
  fake->add_file(ws.root_entry_id, "a.txt", "0123456789");
  fake->truncate_next_body("/v1/entries");
  httplib::Client client(fake->base_url());
  client.set_bearer_token_auth("test-token");
  std::string got;
  std::size_t announced = 0;
  auto r = client.Get(
      list,
      [&](const httplib::Response& head) {
        announced = std::stoul(head.get_header_value("Content-Length"));
        return true;
      },
      [&](const char* data, std::size_t n) {
        got.append(data, n);
        return true;
      });
  EXPECT_FALSE(r);
  EXPECT_GT(announced, 0u);
  EXPECT_EQ(got.size(), announced / 2);
}

TEST_F(Faults, CorruptDownloadKeepsTheSizeButNotTheDigest) {
  auto file = fake->add_file(ws.root_entry_id, "a.txt", "0123456789");
  auto d = read<types::DownloadResponse>(call(*fake, "POST",
                                              "/v1/entries/" + file.id.to_string() + "/download",
                                              json(types::DownloadRequest{})));
  fake->corrupt_next_download();
  auto bad = storage(*d.request);
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body.size(), 10u);
  EXPECT_NE(bad.body, "0123456789");
  EXPECT_EQ(storage(*d.request).body, "0123456789");
}

}  // namespace
}  // namespace vesk::testing::test
