// The exported sync control functions, called as the extension calls them, and the exact set
// of functions the shared library exports.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client_support.hpp"
#include "support/call_status.hpp"
#include "vesk/ffi/call.hpp"
#include "vesk/ffi/codec.hpp"
#include "vesk/ffi/interface.hpp"
#include "vesk_ffi.h"

namespace vesk::ffi::test {
namespace {

using namespace std::chrono_literals;
using ClientRef = std::shared_ptr<VeskClient>;

// The extension's side of its listeners: the notices per handle, the freed handles, and the
// results of future polls.
struct Extension {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::uint64_t, SyncNotice>> notices;
  std::vector<std::uint64_t> freed;
  std::vector<std::int8_t> polls;

  bool wait_for(const std::function<bool()>& cond) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 60s, cond);
  }
};
// Never destroyed: a loop still running at exit frees its listener through the table.
Extension& g_ext = *new Extension;

const VTableCallbackInterfaceSyncListener kTable{
    [](std::uint64_t handle) {
      std::lock_guard l(g_ext.mu);
      g_ext.freed.push_back(handle);
      g_ext.cv.notify_all();
    },
    [](std::uint64_t handle) { return handle + 100; },
    [](std::uint64_t handle, FfiBuffer buf, void*, FfiCallStatus* status) {
      auto n = lift<SyncNotice>(buf);
      if (!n) {
        status->code = 2;
        return;
      }
      std::lock_guard l(g_ext.mu);
      g_ext.notices.emplace_back(handle, std::move(*n));
      g_ext.cv.notify_all();
    },
};

void on_poll(std::uint64_t, std::int8_t result) {
  std::lock_guard l(g_ext.mu);
  g_ext.polls.push_back(result);
  g_ext.cv.notify_all();
}

std::string message_of(FfiCallStatus& status) {
  auto t = lift_text(status.error_buffer);
  return t ? *t : "<unreadable>";
}

struct ExportedSync : ClientFixture {
  ExportedSync() {
    vesk_ffi_fn_init_callback_vtable_synclistener(&kTable);
    ws = fake->add_workspace("Docs");
    if (!run(client->attach(ws.id.to_string()))) std::abort();
    handle = new_handle<ClientRef>(client);
  }
  ~ExportedSync() override {
    run(client->pause());
    auto status = fresh();
    vesk_ffi_fn_free_veskclient(handle, &status);
  }
  // Each method call uses up one reference, as the extension's clone before each call gives.
  std::uint64_t ref() {
    auto status = fresh();
    return vesk_ffi_fn_clone_veskclient(handle, &status);
  }
  bool paused() {
    auto status = fresh();
    const std::int8_t answer = vesk_ffi_fn_method_veskclient_is_paused(ref(), &status);
    EXPECT_EQ(status.code, 0);
    return answer == 1;
  }
  bool notice_for(std::uint64_t listener, const SyncNotice& notice) {
    return g_ext.wait_for([&] {
      return std::ranges::find(g_ext.notices, std::pair{listener, notice}) != g_ext.notices.end();
    });
  }

  types::Workspace ws;
  std::uint64_t handle = 0;
};

TEST_F(ExportedSync, StartPauseAndResumeThroughTheCInterface) {
  EXPECT_TRUE(paused());
  auto refused = fresh();
  vesk_ffi_fn_method_veskclient_start_sync(ref(), 0, &refused);
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(message_of(refused), "Failed to convert arg 'listener':\nnot a listener handle: 0");

  auto status = fresh();
  vesk_ffi_fn_method_veskclient_start_sync(ref(), 5, &status);
  ASSERT_EQ(status.code, 0);
  EXPECT_FALSE(paused());
  // Saved in place of the first; the running task goes on with listener 5.
  vesk_ffi_fn_method_veskclient_start_sync(ref(), 7, &status);
  ASSERT_EQ(status.code, 0);

  fake->add_file(ws.root_entry_id, "remote.txt", "x");
  vesk_ffi_fn_method_veskclient_sync_now(ref(), &status);
  const SyncNotice changed{SyncNotice::Changed{ws.id.to_string()}};
  EXPECT_TRUE(notice_for(5, changed));

  FfiBuffer record = vesk_ffi_fn_method_veskclient_status(ref(), &status);
  ASSERT_EQ(status.code, 0);
  auto read = lift<StatusRecord>(record);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->paused);

  // Pause is asynchronous: it has stopped the loop when its future reports ready.
  const std::uint64_t future = vesk_ffi_fn_method_veskclient_pause(ref());
  for (std::size_t polled = 1;; ++polled) {
    ffi_vesk_ffi_future_poll_void(future, on_poll, 1);
    ASSERT_TRUE(g_ext.wait_for([&] { return g_ext.polls.size() == polled; }));
    std::lock_guard l(g_ext.mu);
    if (g_ext.polls.back() == 0) break;
  }
  ffi_vesk_ffi_future_complete_void(future, &status);
  ffi_vesk_ffi_future_free_void(future);
  ASSERT_EQ(status.code, 0);
  EXPECT_TRUE(paused());
  // The stopped loop's forwarding task let its listener go: the extension's handle is freed.
  EXPECT_TRUE(g_ext.wait_for(
      [] { return std::ranges::find(g_ext.freed, std::uint64_t{5}) != g_ext.freed.end(); }));

  vesk_ffi_fn_method_veskclient_retry_held_changes(ref(), &status);
  EXPECT_EQ(status.code, 0);
  EXPECT_TRUE(paused());
  vesk_ffi_fn_method_veskclient_resume(ref(), &status);
  ASSERT_EQ(status.code, 0);
  EXPECT_FALSE(paused());
  fake->add_file(ws.root_entry_id, "again.txt", "x");
  vesk_ffi_fn_method_veskclient_sync_now(ref(), &status);
  EXPECT_TRUE(notice_for(7, changed));
}

// The names in the shared library's dynamic symbol table with a definition.
std::set<std::string> exported_names() {
  std::set<std::string> names;
  FILE* out = ::popen("nm -D --defined-only " VESK_FFI_SHARED, "r");
  if (out == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    names.insert(text.substr(text.rfind(' ') + 1));
  }
  ::pclose(out);
  return names;
}

TEST(SharedLibrary, ExportsExactlyTheCInterface) {
  std::set<std::string> expected = {
      "ffi_vesk_ffi_contract_version", "vesk_ffi_fn_init_callback_vtable_synclistener",
      "ffi_vesk_ffi_buffer_alloc",     "ffi_vesk_ffi_buffer_from_bytes",
      "ffi_vesk_ffi_buffer_free",      "ffi_vesk_ffi_buffer_reserve",
  };
  for (const auto& op : interface::kOperations) {
    expected.insert(fmt::format("vesk_ffi_checksum_{}", op.name));
    expected.insert(fmt::format("vesk_ffi_fn_{}", op.name));
  }
  for (std::string_view object : {"veskclient", "signin", "synclistener"}) {
    expected.insert(fmt::format("vesk_ffi_fn_clone_{}", object));
    expected.insert(fmt::format("vesk_ffi_fn_free_{}", object));
  }
  for (std::string_view kind :
       {"f32", "f64", "i16", "i32", "i64", "i8", "buffer", "u16", "u32", "u64", "u8", "void"}) {
    for (std::string_view step : {"poll", "complete", "free", "cancel"}) {
      expected.insert(fmt::format("ffi_vesk_ffi_future_{}_{}", step, kind));
    }
  }
  ASSERT_EQ(expected.size(), 128U);
  EXPECT_EQ(exported_names(), expected);
}

}  // namespace
}  // namespace vesk::ffi::test
