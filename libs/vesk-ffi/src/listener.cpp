/*
 * Lets native code call a listener that lives on the foreign side and is known here only by a
 * 64-bit handle. Calls go through one process-wide table of function pointers, which must be
 * registered first: without it, notice and foreign_handle throw. An adopted handle belongs to its
 * holder, whose destructor frees it through the table current at that time.
 */
#include "vesk/ffi/listener.hpp"

#include <atomic>
#include <forward_list>
#include <mutex>
#include <stdexcept>

#include "vesk/ffi/codec.hpp"

namespace vesk::ffi {
namespace {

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
  // Every copy is kept for the rest of the process: a listener may be calling through the
  // one a later registration replaces.
  static std::mutex mu;
  static auto* kept = new std::forward_list<SyncListenerCallbacks>();
  std::lock_guard lock(mu);
  kept->push_front(table);
  // Published only after the copy is in the list, so a thread that loads the pointer sees a
  // complete table. List nodes do not move, so earlier pointers stay valid.
  g_callbacks.store(&kept->front(), std::memory_order_release);
}

CallbackHandlerSyncListener::~CallbackHandlerSyncListener() {
  // Loads the pointer directly because callbacks() may throw, and a throw leaving a destructor
  // would end the process.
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
  // Code 1 has its buffer released unread; any other nonzero code has it read as text. Code 2 with
  // "boom" ends as "Callback interface failure: boom", and unreadable text leaves the end empty.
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

std::shared_ptr<SyncListener> CallbackHandlerSyncListener::adopt(std::uint64_t handle) {
  CallbackHandlerSyncListener* holder = nullptr;
  try {
    holder = new CallbackHandlerSyncListener(handle);
  } catch (...) {
    // No holder exists yet, so no destructor would free the handle.
    callbacks().free(handle);
    throw;
  }
  // Should the count not be made, the holder is deleted, which releases the handle.
  return std::shared_ptr<SyncListener>(holder);
}

std::optional<std::uint64_t> CallbackHandlerSyncListener::foreign_handle() {
  return callbacks().clone(handle_);
}

}  // namespace vesk::ffi
