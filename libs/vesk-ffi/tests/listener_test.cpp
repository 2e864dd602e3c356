/*
 * Drives a CallbackHandlerSyncListener through a table of callbacks and checks both directions:
 * notices and handles going out, status codes coming back as exceptions. The callbacks capture
 * nothing and share g_ext with the test, which sets the next answer there before a call and reads
 * the records after it.
 */
#include "vesk/ffi/listener.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "vesk/ffi/codec.hpp"

namespace vesk::ffi {
namespace {

// The extension's side: what it was called with, and how it answers the next notice.
struct Extension {
  std::mutex mu;
  std::vector<SyncNotice> notices;
  std::vector<std::uint64_t> freed;
  int next_code = 0;
  std::string next_text;
};
Extension g_ext;

const SyncListenerCallbacks kCallbacks{
    .free =
        [](std::uint64_t h) {
          std::lock_guard l(g_ext.mu);
          g_ext.freed.push_back(h);
        },
    .clone = [](std::uint64_t h) { return h + 2; },
    .notice =
        [](std::uint64_t, FfiBuffer buf, void*, FfiCallStatus* status) {
          std::lock_guard l(g_ext.mu);
          // A buffer that can't be decoded is not recorded, so it shows up as a wrong count at the
          // end.
          auto n = lift<SyncNotice>(buf);
          if (n) g_ext.notices.push_back(*n);
          status->code = static_cast<std::int8_t>(g_ext.next_code);
          if (g_ext.next_code != 0) status->error_buffer = lower_text(g_ext.next_text);
        },
};

TEST(CallbackHandlerSyncListener, CallsTheExtensionsTable) {
  // The table has to be registered before the listener makes its first call.
  register_sync_listener_callbacks(kCallbacks);
  {
    CallbackHandlerSyncListener listener(7);
    const SyncNotice changed{SyncNotice::Changed{"ws"}};
    listener.notice(changed);
    // The listener hands out a clone and not its own handle: 7 + 2 = 9.
    EXPECT_EQ(listener.foreign_handle(), 9u);

    struct Case {
      int code;
      std::string text, message;
    } cases[] = {
        {1, "", "Callback interface method returned unexpected error"},
        {2, "extension gone", "Callback interface failure: extension gone"},
    };
    for (const auto& c : cases) {
      {
        // Released before the notice is sent, since the callback takes the same mutex.
        std::lock_guard l(g_ext.mu);
        g_ext.next_code = c.code;
        g_ext.next_text = c.text;
      }
      try {
        listener.notice(SyncNotice{SyncNotice::Online{}});
        ADD_FAILURE() << "no failure for code " << c.code;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
    // Declared after the listener, so it unlocks first when the block ends; the listener's
    // destructor calls free, which locks it again.
    std::lock_guard l(g_ext.mu);
    // One accepted notice and two failed ones: the callback records before it reports a failure.
    ASSERT_EQ(g_ext.notices.size(), 3u);
    EXPECT_EQ(g_ext.notices[0], changed);
    g_ext.next_code = 0;
  }
  std::lock_guard l(g_ext.mu);
  EXPECT_EQ(g_ext.freed, std::vector<std::uint64_t>{7});
}

}  // namespace
}  // namespace vesk::ffi
