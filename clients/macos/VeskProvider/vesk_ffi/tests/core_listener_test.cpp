// Listeners across the C interface with the real core: the notices of a running sync loop
// reach a native listener through the listener table, and a listener of the core is called
// through its proxy.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "vesk/ffi/call.hpp"
#include "vesk/ffi/client.hpp"
#include "vesk/provider/ffi_client.hpp"
#include "vesk/provider/ffi_listener.hpp"
#include "vesk/testing/fake_service.hpp"

namespace {

using namespace vesk::provider;
using namespace std::chrono_literals;
namespace core = vesk::ffi;

template <class T>
T await(asio::awaitable<T> call) {
  return asio::co_spawn(sharedConcurrentExecutor(), std::move(call), asio::use_future).get();
}

// A native listener that records its notices and lets the test wait for one.
class Recorder : public SyncListener {
 public:
  void notice(const SyncNotice& n) override {
    std::lock_guard l(mu_);
    got_.push_back(n);
    cv_.notify_all();
  }
  bool waitFor(const SyncNotice& wanted) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [&] { return std::ranges::find(got_, wanted) != got_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SyncNotice> got_;
};

// A listener of the core.
class CoreRecorder : public core::SyncListener {
 public:
  void notice(core::SyncNotice n) override { got.push_back(std::move(n)); }
  std::optional<std::uint64_t> foreign_handle() override { return std::nullopt; }
  std::vector<core::SyncNotice> got;
};

struct StateDir {
  StateDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-bridge-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~StateDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

TEST(CoreListener, ARunningCoresNoticesReachTheNativeListener) {
  auto fake = vesk::testing::FakeService::start();
  ASSERT_TRUE(fake);
  (*fake)->add_session("session-secret");
  auto ws = (*fake)->add_workspace("Docs");
  StateDir dir;

  auto client =
      VeskClient::open(ClientConfig{(dir.path / "acct").string(), (*fake)->base_url() + "//",
                                    (*fake)->base_url(), "VeskTest/1", 1 << 20, ""},
                       "session-secret");
  ASSERT_TRUE(client) << describe(client.error());
  ASSERT_TRUE(await((*client)->attach(ws.id.to_string())));

  auto listener = std::make_shared<Recorder>();
  ASSERT_TRUE((*client)->startSync(listener));
  EXPECT_FALSE((*client)->isPaused());
  (*fake)->add_file(ws.root_entry_id, "remote.txt", "x");
  (*client)->syncNow();
  EXPECT_TRUE(listener->waitFor(SyncNotice{SyncNotice::changed{ws.id.to_string()}}));

  await((*client)->pause());
  EXPECT_TRUE((*client)->isPaused());
}

TEST(CoreListener, AProxyCallsTheCoresListener) {
  ensureVeskFfiInitialized();
  auto recorder = std::make_shared<CoreRecorder>();
  std::weak_ptr<CoreRecorder> watch = recorder;
  const std::uint64_t handle =
      core::new_handle<std::shared_ptr<core::SyncListener>>(std::move(recorder));
  {
    auto proxy = FfiConverterTypeSyncListener::lift(handle);
    ASSERT_TRUE(proxy);
    (*proxy)->notice(SyncNotice{SyncNotice::changed{"w"}});
    EXPECT_EQ(watch.lock()->got,
              std::vector<core::SyncNotice>{core::SyncNotice{core::SyncNotice::Changed{"w"}}});

    // Lowering the proxy hands the core its own object back under one more reference.
    const std::uint64_t again = FfiConverterTypeSyncListener::lower(*proxy);
    EXPECT_EQ(again, handle);
    FfiCallStatus status{0, FfiBuffer{0, 0, nullptr}};
    vesk_ffi_fn_free_synclistener(again, &status);
    EXPECT_EQ(status.code, 0);
  }
  EXPECT_TRUE(watch.expired()) << "the proxy gave its reference back";
}

}  // namespace
