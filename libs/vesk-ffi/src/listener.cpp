#include "vesk/ffi/listener.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "vesk/ffi/codec.hpp"

namespace vesk::ffi {
namespace {

std::once_flag g_registered;
std::atomic<const SyncListenerCallbacks*> g_callbacks{nullptr};

const SyncListenerCallbacks& callbacks() {
  const SyncListenerCallbacks* table = g_callbacks.load(std::memory_order_acquire);
  if (table == nullptr) {
    throw std::logic_error("the foreign pointer of the sync listener callbacks is not set");
  }
  return *table;
}

}  // namespace

void register_sync_listener_callbacks(const SyncListenerCallbacks& table) {
  std::call_once(g_registered, [&] {
    // Lives for the rest of the process: listeners may be released at any time.
    g_callbacks.store(new SyncListenerCallbacks(table), std::memory_order_release);
  });
}

CallbackHandlerSyncListener::~CallbackHandlerSyncListener() {
  if (const SyncListenerCallbacks* table = g_callbacks.load(std::memory_order_acquire)) {
    table->free(handle_);
  }
}

void CallbackHandlerSyncListener::notice(SyncNotice notice) {
  const SyncListenerCallbacks& table = callbacks();
  FfiCallStatus status{0, FfiBuffer{0, 0, nullptr}};
  std::uint8_t out_result = 0;
  table.notice(handle_, lower(notice), &out_result, &status);
  if (status.code == 0) return;
  std::string text;
  if (status.code != 1) {
    if (auto t = lift_text(status.error_buffer)) {
      text = std::move(*t);
    }
  } else if (!broken_buffer_rule(status.error_buffer)) {
    release(status.error_buffer);
  }
  if (status.code == 1) {
    throw std::runtime_error("Callback interface method returned unexpected error");
  }
  throw std::runtime_error("Callback interface failure: " + text);
}

std::optional<std::uint64_t> CallbackHandlerSyncListener::foreign_handle() {
  return callbacks().clone(handle_);
}

}  // namespace vesk::ffi
