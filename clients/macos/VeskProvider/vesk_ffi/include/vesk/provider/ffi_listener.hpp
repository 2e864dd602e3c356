#pragma once

// The extension's listener as the core sees it: a native SyncListener handed to the core is
// put into one process-wide handle map and named by its odd handle; the core calls back
// through the table of three C functions (free, clone, notice) registered at the first-use
// check. Nothing unwinds into the core from a slot: a stale handle, an unreadable notice or a
// listener that throws is reported as call status 2 with the failure's plain text.

#include <cstdint>
#include <memory>

#include "vesk/provider/ffi_bridge.hpp"
#include "vesk/provider/ffi_call.hpp"
#include "vesk/provider/ffi_records.hpp"
#include "vesk_ffi.h"

namespace vesk::provider {

// Receives the sync loop's notices, one at a time and in order, on a core thread; may call
// back into the client meanwhile (no bridge lock is held).
class SyncListener {
 public:
  virtual ~SyncListener() = default;
  virtual void notice(const SyncNotice& notice) = 0;
};

struct FfiConverterTypeSyncListener {
  // The listener objects handed to the core.
  static HandleMap<std::shared_ptr<SyncListener>>& handleMap();
  // A new odd handle for the listener.
  static std::uint64_t lower(std::shared_ptr<SyncListener> listener);
  // Takes an odd handle out of the map; an unknown one is unexpectedStaleHandle.
  static FfiResult<std::shared_ptr<SyncListener>> lift(std::uint64_t handle);
};

// The table the core calls; built once, never freed.
struct CallbackInterfaceSyncListener {
  static const VTableCallbackInterfaceSyncListener* vtable();
};

}  // namespace vesk::provider
