// TEMPORARY: the core's sync-control exports are not in this build yet. These weak stand-ins
// let the test programs link; the core's own definitions replace them as soon as they are
// there. Nothing in the tests reaches them: the tests open a substitute client.

#include <cstdlib>

#include "vesk_ffi.h"

extern "C" {
__attribute__((weak)) int8_t vesk_ffi_fn_method_veskclient_is_paused(uint64_t, FfiCallStatus*) {
  std::abort();
}
__attribute__((weak)) void vesk_ffi_fn_method_veskclient_resume(uint64_t, FfiCallStatus*) {
  std::abort();
}
__attribute__((weak)) void vesk_ffi_fn_method_veskclient_retry_held_changes(uint64_t,
                                                                            FfiCallStatus*) {
  std::abort();
}
__attribute__((weak)) void vesk_ffi_fn_method_veskclient_start_sync(uint64_t, uint64_t,
                                                                    FfiCallStatus*) {
  std::abort();
}
__attribute__((weak)) FfiBuffer vesk_ffi_fn_method_veskclient_status(uint64_t, FfiCallStatus*) {
  std::abort();
}
__attribute__((weak)) void vesk_ffi_fn_method_veskclient_sync_now(uint64_t, FfiCallStatus*) {
  std::abort();
}
__attribute__((weak)) uint64_t vesk_ffi_fn_method_veskclient_pause(uint64_t) { std::abort(); }
}
