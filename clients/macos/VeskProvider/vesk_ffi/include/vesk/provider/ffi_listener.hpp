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

// The proxy of a listener object of the core, named by its even handle. Each proxy owns one
// handle and gives it back when it goes; a failure of the core's clone or free stops the
// process.
class SyncListenerImpl : public SyncListener {
 public:
  // Marks a proxy that owns no handle.
  struct NoHandle {};
  struct UnsafeFromHandle {};

  // Takes over one reference of the core's object.
  SyncListenerImpl(UnsafeFromHandle, std::uint64_t handle) : handle_(handle) {}
  explicit SyncListenerImpl(NoHandle) {}
  ~SyncListenerImpl() override;
  SyncListenerImpl(const SyncListenerImpl&) = delete;
  SyncListenerImpl& operator=(const SyncListenerImpl&) = delete;

  // A second handle of the same object of the core.
  virtual std::uint64_t cloneHandle() const;
  // Hands the notice to the core's object; any failure stops the process, since a notice
  // cannot fail.
  void notice(const SyncNotice& notice) override;

 private:
  std::uint64_t handle_ = 0;
};

struct FfiConverterTypeSyncListener {
  using FfiType = std::uint64_t;
  using NativeType = std::shared_ptr<SyncListener>;

  // The listener objects handed to the core.
  static HandleMap<std::shared_ptr<SyncListener>>& handleMap();
  // A proxy of the core's listener gives a clone of its handle (even); any other listener is
  // put into the map under a new odd handle.
  static std::uint64_t lower(std::shared_ptr<SyncListener> listener);
  // An even handle becomes a proxy owning it; an odd one is taken out of the map, and an
  // unknown odd one is unexpectedStaleHandle.
  static FfiResult<std::shared_ptr<SyncListener>> lift(std::uint64_t handle);
  static FfiResult<std::shared_ptr<SyncListener>> read(Reader& reader);
  static void write(std::shared_ptr<SyncListener> listener, Writer& writer);
};

std::uint64_t FfiConverterTypeSyncListener_lower(std::shared_ptr<SyncListener> listener);
FfiResult<std::shared_ptr<SyncListener>> FfiConverterTypeSyncListener_lift(std::uint64_t handle);

// The table the core calls; built once, never freed.
struct CallbackInterfaceSyncListener {
  static const VTableCallbackInterfaceSyncListener* vtable();
};

}  // namespace vesk::provider
