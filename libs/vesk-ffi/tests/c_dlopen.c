/* Plain C: loads the shared library by name, checks the contract version and the symbols,
 * and drives one asynchronous call (whose argument fails to lift) through poll, complete
 * and free. Returns 0, or the number of the step that failed. */
#include <dlfcn.h>
#include <stddef.h>

#include "vesk_ffi.h"

/* Starts at -1, which is neither ready (0) nor poll again (1), so a callback that did not run is
   told apart from one that did. */
static int g_poll_result = -1;
static void on_ready(uint64_t data, int8_t poll_result) {
  (void)data;
  g_poll_result = poll_result;
}

int vesk_ffi_c_dlopen_check(const char* path) {
  static const char* const names[] = {"ffi_vesk_ffi_contract_version",
                                      "vesk_ffi_checksum_constructor_veskclient_open",
                                      "vesk_ffi_fn_init_callback_vtable_synclistener",
                                      "ffi_vesk_ffi_buffer_alloc",
                                      "ffi_vesk_ffi_buffer_from_bytes",
                                      "ffi_vesk_ffi_buffer_free",
                                      "ffi_vesk_ffi_buffer_reserve",
                                      "ffi_vesk_ffi_future_poll_f32",
                                      "ffi_vesk_ffi_future_cancel_void",
                                      "vesk_ffi_fn_constructor_veskclient_open",
                                      "vesk_ffi_fn_clone_signin",
                                      "vesk_ffi_fn_func_sign_out"};
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) return 1;
  /* ISO C defines no conversion from an object pointer to a function pointer, so each symbol from
     dlsym is stored through a void** view of the function pointer. */
  uint32_t (*contract)(void);
  *(void**)(&contract) = dlsym(lib, "ffi_vesk_ffi_contract_version");
  /* The null test comes first, so a missing symbol ends the check with step 2 instead of a call
     through null. */
  if (contract == NULL || contract() != 30) return 2;
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    if (dlsym(lib, names[i]) == NULL) return 3;
  }
  FfiBuffer (*from_bytes)(ForeignBytes, FfiCallStatus*);
  *(void**)(&from_bytes) = dlsym(lib, "ffi_vesk_ffi_buffer_from_bytes");
  void (*buffer_free)(FfiBuffer, FfiCallStatus*);
  *(void**)(&buffer_free) = dlsym(lib, "ffi_vesk_ffi_buffer_free");
  uint64_t (*sign_out)(FfiBuffer, FfiBuffer, FfiBuffer);
  *(void**)(&sign_out) = dlsym(lib, "vesk_ffi_fn_func_sign_out");
  void (*poll)(uint64_t, FfiFutureContinuation, uint64_t);
  *(void**)(&poll) = dlsym(lib, "ffi_vesk_ffi_future_poll_i8");
  int8_t (*complete)(uint64_t, FfiCallStatus*);
  *(void**)(&complete) = dlsym(lib, "ffi_vesk_ffi_future_complete_i8");
  void (*future_free)(uint64_t);
  *(void**)(&future_free) = dlsym(lib, "ffi_vesk_ffi_future_free_i8");

  /* A web address that is not UTF-8: the future is ready at once and fails with code 2. */
  const uint8_t bad[2] = {0xC3, 0x28};
  FfiCallStatus status = {0, {0, 0, 0}};
  ForeignBytes bad_bytes = {2, bad};
  /* A null pointer is accepted here because the length is 0; with any other length it would be
     refused. */
  ForeignBytes empty = {0, NULL};
  FfiBuffer web = from_bytes(bad_bytes, &status);
  FfiBuffer agent = from_bytes(empty, &status);
  FfiBuffer token = from_bytes(empty, &status);
  if (status.code != 0) return 4;
  /* The call takes over all three buffers, so they are not freed here. It has no status argument,
     which is why the bad address shows up only at completion. */
  uint64_t future = sign_out(web, agent, token);
  /* The future is already ready, so on_ready runs before poll returns and its result can be read
     on the next line without waiting. */
  poll(future, on_ready, 1);
  if (g_poll_result != 0) return 5;
  /* The result must be taken before the future is freed. Completing does not free it, so both
     calls are needed. */
  int8_t out = complete(future, &status);
  future_free(future);
  /* A failed completion still returns a value, the zero of its type; only the status tells it from
     a real 0. */
  if (out != 0 || status.code != 2 || status.error_buffer.len == 0) return 6;
  /* The first status still holds code 2 and the buffer being freed, so the free reports into one
     of its own. */
  FfiCallStatus free_status = {0, {0, 0, 0}};
  buffer_free(status.error_buffer, &free_status);
  if (free_status.code != 0) return 7;
  dlclose(lib);
  return 0;
}
