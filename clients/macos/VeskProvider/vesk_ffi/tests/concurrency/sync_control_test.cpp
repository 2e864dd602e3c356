// Starting, pausing and resuming the real core's sync loop from several threads at once
// through the client proxy, while notices are delivered.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "../core_client.hpp"

namespace {

using namespace vesk::provider;
using namespace vesk::provider::test;

TEST(SyncControlConcurrency, StartPauseAndResumeFromSeveralThreads) {
  CoreClient running;
  auto listener = std::make_shared<Recorder>();
  ASSERT_TRUE(running.client->startSync(listener));
  running.changeOnService("first.txt");

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        switch ((t + i) % 4) {
          case 0:
            EXPECT_TRUE(running.client->startSync(listener));
            break;
          case 1:
            await(running.client->pause());
            break;
          case 2:
            EXPECT_TRUE(running.client->resume());
            break;
          default:
            (void)running.client->isPaused();
            running.client->syncNow();
            break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  // Whatever the last call was, one more start leaves one running loop that delivers.
  ASSERT_TRUE(running.client->startSync(listener));
  EXPECT_FALSE(running.client->isPaused());
  EXPECT_TRUE(listener->waitFor(running.changeOnService("last.txt")));
  await(running.client->pause());
  EXPECT_TRUE(running.client->isPaused());
}

}  // namespace
