/*
 * Lets the core call a C++ SyncListener through a table of three plain functions. lower() stores
 * the listener in a process-wide handle map and gives out an integer, which the core then passes
 * back to clone, free or notify. A notice arrives as a buffer and is lifted before the listener
 * sees it. Failures on that path, thrown exceptions included, go back as text in the call status.
 */
#include "vesk/provider/ffi_listener.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace vesk::provider {
namespace {

void reportFailure(FfiCallStatus* status, std::string_view text) {
  status->code = 2;
  status->error_buffer =
      ffiBufferFrom({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void listenerFree(std::uint64_t handle) {
  if (!FfiConverterTypeSyncListener::handleMap().remove(handle)) {
    std::printf("vesk_ffi: SyncListener handle %llu was missing when freeing\n",
                static_cast<unsigned long long>(handle));
    std::fflush(stdout);
  }
}

std::uint64_t listenerClone(std::uint64_t handle) {
  auto fresh = FfiConverterTypeSyncListener::handleMap().clone(handle);
  if (!fresh) {
    // Unlike listenerNotice, this function has no status to fill in, so a missing handle can't be
    // reported to the caller.
    fatalError("SyncListener handle " + std::to_string(handle) + " was missing when cloning");
  }
  return *fresh;
}

void listenerNotice(std::uint64_t handle, FfiBuffer notice, void* /*outReturn*/,
                    FfiCallStatus* status) {
  try {
    auto listener = FfiConverterTypeSyncListener::handleMap().get(handle);
    if (!listener) {
      ffiBufferDeallocate(notice);  // ours now, and nobody will read it
      reportFailure(status, caseName(listener.error()));
      return;
    }
    auto value = FfiConverterTypeSyncNotice::lift(notice);
    if (!value) {
      reportFailure(status, caseName(value.error()));
      return;
    }
    (*listener)->notice(*value);
  } catch (const std::exception& e) {
    reportFailure(status, e.what());
  } catch (...) {
    reportFailure(status, "Unknown panic!");
  }
}

}  // namespace

// Never destroyed: the core's threads outlive the process's static objects (the extension
// never closes its client), and may still free or clone a listener while the process exits.
HandleMap<std::shared_ptr<SyncListener>>& FfiConverterTypeSyncListener::handleMap() {
  static auto* map = new HandleMap<std::shared_ptr<SyncListener>>;
  return *map;
}

std::uint64_t FfiConverterTypeSyncListener::lower(std::shared_ptr<SyncListener> listener) {
  return handleMap().insert(std::move(listener));
}

FfiResult<std::shared_ptr<SyncListener>> FfiConverterTypeSyncListener::lift(std::uint64_t handle) {
  // Lifting takes the listener out of the map, so the handle is spent: a second lift, or a later
  // free, finds nothing under it.
  return handleMap().remove(handle);
}

const VTableCallbackInterfaceSyncListener* CallbackInterfaceSyncListener::vtable() {
  // Static, so the returned pointer stays valid after the call and is the same one each time.
  static const VTableCallbackInterfaceSyncListener table{listenerFree, listenerClone,
                                                         listenerNotice};
  return &table;
}

}  // namespace vesk::provider
