// Listeners across the C interface with the real core: the notices of a running sync loop
// reach a native listener through the listener table, and a listener of the core is called
// through its proxy.

#include <gtest/gtest.h>

#include "core_client.hpp"
#include "vesk/ffi/call.hpp"
#include "vesk/ffi/client.hpp"

namespace {

using namespace vesk::provider;
using namespace vesk::provider::test;
namespace core = vesk::ffi;

// A listener of the core.
class CoreRecorder : public core::SyncListener {
 public:
  void notice(core::SyncNotice n) override { got.push_back(std::move(n)); }
  std::optional<std::uint64_t> foreign_handle() override { return std::nullopt; }
  std::vector<core::SyncNotice> got;
};

TEST(CoreListener, ARunningCoresNoticesReachTheNativeListener) {
  CoreClient running;
  auto listener = std::make_shared<Recorder>();
  ASSERT_TRUE(running.client->startSync(listener));
  EXPECT_FALSE(running.client->isPaused());
  EXPECT_TRUE(listener->waitFor(running.changeOnService("remote.txt")));
  await(running.client->pause());
  EXPECT_TRUE(running.client->isPaused());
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
