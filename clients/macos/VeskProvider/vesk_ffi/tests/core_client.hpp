#pragma once

// For tests of the bridge over the real core: the fake service on loopback with one
// workspace, and the extension's proxy of a core client opened on it through the C interface;
// a native listener that records its notices.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "vesk/provider/ffi_client.hpp"
#include "vesk/provider/ffi_listener.hpp"
#include "vesk/testing/fake_service.hpp"

namespace vesk::provider::test {

template <class T>
T await(asio::awaitable<T> call) {
  return asio::co_spawn(sharedConcurrentExecutor(), std::move(call), asio::use_future).get();
}

// Records notices and lets the test wait for one.
class Recorder : public SyncListener {
 public:
  void notice(const SyncNotice& n) override {
    std::lock_guard l(mu_);
    got_.push_back(n);
    cv_.notify_all();
  }
  // Waits generously: the machine may be loaded.
  bool waitFor(const SyncNotice& wanted) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60),
                        [&] { return std::ranges::find(got_, wanted) != got_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SyncNotice> got_;
};

struct CoreClient {
  CoreClient() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-bridge-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto started = testing::FakeService::start();
    if (!started) std::abort();
    fake = std::move(*started);
    fake->add_session("session-secret");
    ws = fake->add_workspace("Docs");
    auto opened = VeskClient::open(ClientConfig{(dir / "acct").string(), fake->base_url() + "//",
                                                fake->base_url(), "VeskTest/1", 1 << 20, ""},
                                   "session-secret");
    if (!opened) {
      ADD_FAILURE() << describe(opened.error());
      std::abort();
    }
    client = std::move(*opened);
    if (!await(client->attach(ws.id.to_string()))) std::abort();
  }
  ~CoreClient() {
    await(client->pause());
    client.reset();
    std::filesystem::remove_all(dir);
  }

  // A change on the service and a turn asked for: the workspace's Changed notice follows.
  SyncNotice changeOnService(std::string_view name) {
    fake->add_file(ws.root_entry_id, std::string(name), "x");
    client->syncNow();
    return SyncNotice{SyncNotice::changed{ws.id.to_string()}};
  }

  std::filesystem::path dir;
  std::unique_ptr<testing::FakeService> fake;
  types::Workspace ws;
  std::shared_ptr<VeskClient> client;
};

}  // namespace vesk::provider::test
