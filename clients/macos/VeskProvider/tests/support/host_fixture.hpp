#pragma once

// A fresh engine host for each test, as in a new process of the extension: an isolated
// group container without settings, session or status, no domains, and a substitute client
// that the host opens in place of the core's.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "support/fake_client.hpp"
#include "support/isolation.hpp"
#include "vesk/platform/file_provider.hpp"
#include "vesk/provider/engine_host.hpp"
#include "vesk/provider/shared.hpp"

namespace vesk::provider::testing {

struct HostFixture : ::testing::Test {
  HostFixture() {
    (void)platform::testing::isolatedDirectory();
    EngineHost::reset();
    platform::FileProviderManager::removeAll();
    if (auto dir = VeskShared::container()) {
      for (const char* name : {"settings.json", "session", "status.json", "acknowledge.json"}) {
        std::error_code ignored;
        std::filesystem::remove(*dir / name, ignored);
      }
    }
    VeskShared::observe(VeskShared::Signal::statusChanged, [] { ++postedCount(); });
    postedBase = postedCount();
    EngineHost::setOpener([client = client, opens = opens, config = config](
                              ClientConfig c, std::string token) -> CallOutcome<ClientPtr> {
      ++*opens;
      *config = std::move(c);
      EXPECT_EQ(token, "session-token");
      return ClientPtr(client);
    });
  }
  ~HostFixture() override {
    settle();
    platform::FileProviderManager::waitUntilIdle();
    EngineHost::reset();
  }

  static void signIn(std::optional<bool> paused = std::nullopt) {
    writeSettings(paused);
    ASSERT_TRUE(VeskShared::saveSession("session-token"));
  }
  static void writeSettings(std::optional<bool> paused) {
    ASSERT_TRUE(VeskShared::saveSettings(VeskShared::Settings{
        "https://web.example", "https://api.example", std::nullopt, std::nullopt, paused}));
  }
  // Status-changed notifications received since the test began.
  int posted() const { return postedCount() - postedBase; }
  // Waits until the queued work has run and every publication begun has been posted (each
  // status read of the substitute client is one publication).
  void settle() const {
    EngineHost::waitForQueuedWork();
    EXPECT_TRUE(
        eventually([&] { return static_cast<std::size_t>(posted()) == client->count("status"); }));
  }
  static std::atomic<int>& postedCount() {
    static std::atomic<int> count{0};
    return count;
  }

  static std::optional<VeskShared::Status> status() { return VeskShared::loadStatus(); }
  // Waits for a status of state `state` to be published.
  static bool published(std::string_view state) {
    return eventually([&] {
      auto s = status();
      return s && s->state == state;
    });
  }

  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<std::atomic<int>> opens = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<ClientConfig> config = std::make_shared<ClientConfig>();
  int postedBase = 0;
};

}  // namespace vesk::provider::testing
