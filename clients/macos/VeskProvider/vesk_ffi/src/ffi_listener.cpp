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

HandleMap<std::shared_ptr<SyncListener>>& FfiConverterTypeSyncListener::handleMap() {
  // Lives until the process ends: the core may release a listener while static objects are
  // destroyed at exit.
  static auto* map = new HandleMap<std::shared_ptr<SyncListener>>();
  return *map;
}

std::uint64_t FfiConverterTypeSyncListener::lower(std::shared_ptr<SyncListener> listener) {
  if (const auto* proxy = dynamic_cast<const SyncListenerImpl*>(listener.get())) {
    return proxy->cloneHandle();
  }
  return handleMap().insert(std::move(listener));
}

FfiResult<std::shared_ptr<SyncListener>> FfiConverterTypeSyncListener::lift(std::uint64_t handle) {
  if ((handle & 1) == 0) {
    return std::make_shared<SyncListenerImpl>(SyncListenerImpl::UnsafeFromHandle{}, handle);
  }
  return handleMap().remove(handle);
}

FfiResult<std::shared_ptr<SyncListener>> FfiConverterTypeSyncListener::read(Reader& reader) {
  auto handle = readInt<std::uint64_t>(reader);
  if (!handle) return std::unexpected(handle.error());
  return lift(*handle);
}

void FfiConverterTypeSyncListener::write(std::shared_ptr<SyncListener> listener, Writer& writer) {
  writeInt<std::uint64_t>(writer, lower(std::move(listener)));
}

std::uint64_t FfiConverterTypeSyncListener_lower(std::shared_ptr<SyncListener> listener) {
  return FfiConverterTypeSyncListener::lower(std::move(listener));
}

FfiResult<std::shared_ptr<SyncListener>> FfiConverterTypeSyncListener_lift(std::uint64_t handle) {
  return FfiConverterTypeSyncListener::lift(handle);
}

// ---------------------------------------------------------------------------------------
// Proxy of a core listener

SyncListenerImpl::~SyncListenerImpl() {
  if (handle_ == 0) return;
  orFatal(makeFfiCall([&](FfiCallStatus* s) { vesk_ffi_fn_free_synclistener(handle_, s); }));
}

std::uint64_t SyncListenerImpl::cloneHandle() const {
  return orFatal(
      makeFfiCall([&](FfiCallStatus* s) { return vesk_ffi_fn_clone_synclistener(handle_, s); }));
}

void SyncListenerImpl::notice(const SyncNotice& notice) {
  ensureVeskFfiInitialized();
  FfiBuffer lowered = FfiConverterTypeSyncNotice::lower(notice);
  const std::uint64_t handle = cloneHandle();
  orFatal(makeFfiCall(
      [&](FfiCallStatus* s) { vesk_ffi_fn_method_synclistener_notice(handle, lowered, s); }));
}

const VTableCallbackInterfaceSyncListener* CallbackInterfaceSyncListener::vtable() {
  static const VTableCallbackInterfaceSyncListener table{listenerFree, listenerClone,
                                                         listenerNotice};
  return &table;
}

}  // namespace vesk::provider
