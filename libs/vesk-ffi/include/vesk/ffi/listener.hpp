#pragma once

// The core's holder of a sync listener that lives on the extension's side: it calls the
// extension through the callback table the extension registers once, before it hands any
// listener to the core.

#include <cstdint>
#include <memory>
#include <optional>

#include "vesk/ffi/client.hpp"
#include "vesk_ffi.h"

namespace vesk::ffi {

// The extension's callbacks for its listener objects, in this order.
struct SyncListenerCallbacks {
  // Releases the extension's object named by the handle.
  void (*free)(std::uint64_t handle);
  // A second handle of the same object.
  std::uint64_t (*clone)(std::uint64_t handle);
  // Delivers one encoded notice (the extension owns the buffer afterwards); the status says
  // whether the call went through.
  void (*notice)(std::uint64_t handle, FfiBuffer notice, void* out_result, FfiCallStatus* status);
};

// Fills the process-wide table, replacing an earlier one.
void register_sync_listener_callbacks(const SyncListenerCallbacks& callbacks);

// A listener of the extension, named by its odd handle; releasing it frees the handle.
class CallbackHandlerSyncListener final : public SyncListener {
 public:
  explicit CallbackHandlerSyncListener(std::uint64_t handle) : handle_(handle) {}
  ~CallbackHandlerSyncListener() override;
  CallbackHandlerSyncListener(const CallbackHandlerSyncListener&) = delete;
  CallbackHandlerSyncListener& operator=(const CallbackHandlerSyncListener&) = delete;

  // Throws std::runtime_error when the extension reports a failure ("Callback interface
  // method returned unexpected error" for code 1, "Callback interface failure: {}" with the
  // extension's text otherwise) and std::logic_error before the table is registered.
  void notice(SyncNotice notice) override;
  std::optional<std::uint64_t> foreign_handle() override;

  std::uint64_t handle() const { return handle_; }

  // The holder of the extension's listener named by `handle`. Should the holder not be made,
  // the handle is released first.
  static std::shared_ptr<SyncListener> adopt(std::uint64_t handle);

 private:
  std::uint64_t handle_;
};

}  // namespace vesk::ffi
