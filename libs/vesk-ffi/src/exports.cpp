// The exported functions that belong to no object: the contract version, the checksums,
// the registration of the extension's listener table and the future functions of every
// result kind.

#include "vesk/ffi/call.hpp"
#include "vesk/ffi/future.hpp"
#include "vesk/ffi/interface.hpp"
#include "vesk/ffi/listener.hpp"
#include "vesk_ffi.h"

using vesk::ffi::FfiFuture;
using vesk::ffi::FutureBase;
namespace interface = vesk::ffi::interface;

namespace {
// Calls f in place, before returning, so the lambdas below may capture their parameters by
// reference. The noexcept stops an exception here instead of letting it unwind into the foreign
// caller's frames.
template <class F>
void no_unwind(F&& f) noexcept {
  f();
}

// Handle 0 names no future: it is ready at once, and its completion refuses it.
void poll_future(uint64_t future, FfiFutureContinuation continuation, uint64_t data) {
  if (auto* f = FutureBase::from(future)) {
    f->poll(continuation, data);
  } else {
    // Runs on the calling thread before poll_future returns, so the caller must not hold a lock
    // that its continuation also takes. The data value goes back unchanged. Without this call, a
    // caller waiting for its continuation on handle 0 would wait forever.
    continuation(data, 0);
  }
}
}  // namespace

extern "C" {

uint32_t ffi_vesk_ffi_contract_version(void) { return interface::kContractVersion; }

// The name is used twice: pasted into the exported symbol and turned into the string that is
// looked up. VESK_CHECKSUM(func_sign_out) defines vesk_ffi_checksum_func_sign_out, which returns
// checksum_of("func_sign_out"), so renaming an entry changes both together.
#define VESK_CHECKSUM(name) \
  uint16_t vesk_ffi_checksum_##name(void) { return interface::checksum_of(#name); }

// Each entry expands to a whole function definition, so it takes no semicolon. Dropping one
// removes an exported symbol that foreign code may look up by name.
VESK_CHECKSUM(func_account_summary)
VESK_CHECKSUM(func_list_workspaces)
VESK_CHECKSUM(func_register_device)
VESK_CHECKSUM(func_sign_out)
VESK_CHECKSUM(func_start_sign_in)
VESK_CHECKSUM(method_veskclient_acknowledge_conflict)
VESK_CHECKSUM(method_veskclient_all_items)
VESK_CHECKSUM(method_veskclient_anchor)
VESK_CHECKSUM(method_veskclient_attach)
VESK_CHECKSUM(method_veskclient_changes)
VESK_CHECKSUM(method_veskclient_children)
VESK_CHECKSUM(method_veskclient_conflicts)
VESK_CHECKSUM(method_veskclient_create)
VESK_CHECKSUM(method_veskclient_delete)
VESK_CHECKSUM(method_veskclient_delete_with_base)
VESK_CHECKSUM(method_veskclient_fetch)
VESK_CHECKSUM(method_veskclient_is_paused)
VESK_CHECKSUM(method_veskclient_item_for)
VESK_CHECKSUM(method_veskclient_modify)
VESK_CHECKSUM(method_veskclient_pause)
VESK_CHECKSUM(method_veskclient_plan)
VESK_CHECKSUM(method_veskclient_pull)
VESK_CHECKSUM(method_veskclient_queue_counts)
VESK_CHECKSUM(method_veskclient_refresh_plan)
VESK_CHECKSUM(method_veskclient_resume)
VESK_CHECKSUM(method_veskclient_retry_held_changes)
VESK_CHECKSUM(method_veskclient_start_sync)
VESK_CHECKSUM(method_veskclient_status)
VESK_CHECKSUM(method_veskclient_sync_now)
VESK_CHECKSUM(method_signin_code)
VESK_CHECKSUM(method_signin_url)
VESK_CHECKSUM(method_signin_wait)
VESK_CHECKSUM(method_synclistener_notice)
VESK_CHECKSUM(constructor_veskclient_open)

#undef VESK_CHECKSUM

void vesk_ffi_fn_init_callback_vtable_synclistener(
    const VTableCallbackInterfaceSyncListener* vtable) {
  // The members are passed by position, so free, clone, notice must stay in the order
  // SyncListenerCallbacks expects. The registration keeps its own copy of the three pointers, so
  // the struct behind vtable need not outlive this call, but the functions they point to must stay
  // callable for the rest of the process. vtable must not be null.
  vesk::ffi::register_sync_listener_callbacks(
      vesk::ffi::SyncListenerCallbacks{vtable->free, vtable->clone, vtable->notice});
}

// Poll, free and cancel cannot report a failure; one escaping them ends the process
// (through noexcept), as it would if a resource ran out inside them.
#define VESK_FUTURE(kind, ctype)                                                            \
  void ffi_vesk_ffi_future_poll_##kind(uint64_t future, FfiFutureContinuation continuation, \
                                       uint64_t data) {                                     \
    no_unwind([&] { poll_future(future, continuation, data); });                            \
  }                                                                                         \
  ctype ffi_vesk_ffi_future_complete_##kind(uint64_t future, FfiCallStatus* status) {       \
    return vesk::ffi::guarded<ctype>(status, [&]() -> ctype {                               \
      return static_cast<ctype>(FfiFuture<ctype>::complete(future, status));                \
    });                                                                                     \
  }                                                                                         \
  void ffi_vesk_ffi_future_free_##kind(uint64_t future) {                                   \
    no_unwind([&] { FutureBase::free(future); });                                           \
  }                                                                                         \
  void ffi_vesk_ffi_future_cancel_##kind(uint64_t future) {                                 \
    no_unwind([&] {                                                                         \
      if (auto* f = FutureBase::from(future)) f->cancel();                                  \
    });                                                                                     \
  }

// Each line defines four functions; the i16 one gives ffi_vesk_ffi_future_poll_i16, complete_i16,
// free_i16 and cancel_i16 with the same prefix. Poll, free and cancel go through FutureBase and
// have the same body for every kind. Only complete depends on the C type, so a future must be
// completed through the kind it was made for. In the void line, the cast to void lets the same
// return statement compile without a value.
VESK_FUTURE(f32, float)
VESK_FUTURE(f64, double)
VESK_FUTURE(i16, int16_t)
VESK_FUTURE(i32, int32_t)
VESK_FUTURE(i64, int64_t)
VESK_FUTURE(i8, int8_t)
VESK_FUTURE(buffer, FfiBuffer)
VESK_FUTURE(u16, uint16_t)
VESK_FUTURE(u32, uint32_t)
VESK_FUTURE(u64, uint64_t)
VESK_FUTURE(u8, uint8_t)
VESK_FUTURE(void, void)

#undef VESK_FUTURE

}  // extern "C"
