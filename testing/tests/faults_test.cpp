// The fault switches, each seen from a plain HTTP client.

#include <chrono>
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

TEST_F(Faults, StalledBodySendsTheHeadThenNothingUntilReleased) {
  fake->stall_next_body("/v1/entries");
  httplib::Client client(fake->base_url());
  client.set_bearer_token_auth("test-token");
  client.set_read_timeout(0, 300'000);
  int status = 0;
  auto r = client.Get(
      list,
      [&](const httplib::Response& head) {
        status = head.status;
        return true;
      },
      [](const char*, std::size_t) { return true; });
  EXPECT_FALSE(r);  // the client gave up waiting for the body
  EXPECT_EQ(status, 200);

  // A second stall ends when released; the next request is served normally.
  fake->stall_next_body("/v1/entries");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fake->release_stalls();
  });
  httplib::Client patient(fake->base_url());
  patient.set_bearer_token_auth("test-token");
  auto started = Clock::now();
  EXPECT_FALSE(patient.Get(list));
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
  release.join();
  EXPECT_EQ(call(*fake, "GET", list).status, 200);
}

TEST_F(Faults, DestructionEndsAStalledBody) {
  fake->stall_next_body("/v1/entries");
  std::thread reader([url = fake->base_url(), path = list] {
    httplib::Client client(url);
    client.set_bearer_token_auth("test-token");
    client.set_read_timeout(30, 0);
    client.Get(path);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto started = Clock::now();
  fake.reset();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
  reader.join();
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
