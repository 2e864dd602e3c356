// One client proxy used from several threads at once: synchronous and asynchronous calls of
// the core's client overlap, each on its own cloned handle, and the proxy goes afterwards.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "vesk/provider/ffi_client.hpp"
#include "vesk/testing/fake_service.hpp"

namespace {

using namespace vesk::provider;

TEST(ClientProxyConcurrency, OverlappingCallsOnOneInstance) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-proxy-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  auto fake = std::move(*vesk::testing::FakeService::start());
  fake->add_session("s1");
  auto ws = fake->add_workspace("Docs");
  fake->add_file(ws.root_entry_id, "a.txt", "x");
  const std::string web = fake->base_url();
  const ClientConfig config{(dir / "acct").string(), web, web, "VeskTest/1", 1 << 20, ""};
  const std::string root = ws.root_entry_id.to_string();

  auto client = VeskClient::open(config, "s1").value();
  auto attach = client->attach(ws.id.to_string());
  ASSERT_TRUE(
      asio::co_spawn(sharedConcurrentExecutor(), std::move(attach), asio::use_future).get());

  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto item =
            asio::co_spawn(sharedConcurrentExecutor(), client->itemFor(root), asio::use_future);
        auto kids =
            asio::co_spawn(sharedConcurrentExecutor(), client->children(root), asio::use_future);
        if (!client->status() || !client->queueCounts()) ++failures;
        if (t % 2 == 0 && client->anchor().value_or(-1) < 0) ++failures;
        if (!item.get().value_or(Item{}).isRoot) ++failures;
        if (kids.get().value_or(std::vector<Item>{}).size() != 1) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);

  // Nothing outstanding: the proxy goes and frees its handle; the state opens again.
  client.reset();
  EXPECT_TRUE(VeskClient::open(config, "s1"));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
