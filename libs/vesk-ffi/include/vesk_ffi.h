/* The core's exported C interface: the structures every call passes and the buffer
 * functions. Every compound value crosses as an FfiBuffer holding its big-endian nested
 * encoding; buffers are allocated and freed only by the core. */
#ifndef VESK_FFI_H
#define VESK_FFI_H

#include <stdint.h>

#if defined(__GNUC__)
#define VESK_FFI_EXPORT __attribute__((visibility("default")))
#else
#define VESK_FFI_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes owned by the core. len <= capacity; a null data goes with capacity 0 and len 0. An
 * empty buffer made by the core has capacity 0 and len 0 and may carry a non-null data that
 * nobody else reads or frees. Whoever receives a buffer owns it and frees it exactly once. */
typedef struct FfiBuffer {
  uint64_t capacity;
  uint64_t len;
  uint8_t* data;
} FfiBuffer;

/* Bytes owned by the caller, valid during one call. */
typedef struct ForeignBytes {
  int32_t len;
  const uint8_t* data;
} ForeignBytes;

/* The outcome of a fallible call, passed by address as the last argument. The caller sets
 * code 0 and an empty buffer; the core writes it only when the call did not succeed:
 * 1 the declared error (error_buffer holds the encoded FfiError), 2 a failure inside the
 * core (error_buffer holds its message as raw UTF-8), 3 cancelled. The caller owns
 * error_buffer afterwards. A null status is allowed: the call's failures are then dropped. */
typedef struct FfiCallStatus {
  int8_t code;
  FfiBuffer error_buffer;
} FfiCallStatus;

/* A new buffer of `size` zero bytes (capacity = len = size). */
VESK_FFI_EXPORT FfiBuffer ffi_vesk_ffi_buffer_alloc(uint64_t size, FfiCallStatus* status);

/* A new buffer holding a copy of the bytes (capacity = len = the byte count). A null data
 * requires len 0; a negative len is refused. */
VESK_FFI_EXPORT FfiBuffer ffi_vesk_ffi_buffer_from_bytes(ForeignBytes bytes, FfiCallStatus* status);

/* Releases a buffer's memory. */
VESK_FFI_EXPORT void ffi_vesk_ffi_buffer_free(FfiBuffer buf, FfiCallStatus* status);

/* The same bytes in a buffer with room for at least `additional` more (len unchanged; the
 * data may have moved). */
VESK_FFI_EXPORT FfiBuffer ffi_vesk_ffi_buffer_reserve(FfiBuffer buf, uint64_t additional,
                                                      FfiCallStatus* status);


/* ------------------------------------------------------------------------------------- */
/* Handles, futures and the listener table                                                */

/* An object handle names one counted reference to a core object (VeskClient, SignIn or a
 * core-side SyncListener): the object's address, so never 0 and always even. A listener
 * handle with the low bit set names a listener living on the extension's side. */
typedef uint64_t VeskHandle;

/* Called by the core when a future can make progress: `data` as given to poll, then 0
 * (ready: complete next) or 1 (poll again). Called exactly once per poll, during the poll
 * or later from a core thread. */
typedef void (*FfiFutureContinuation)(uint64_t data, int8_t poll_result);

/* The extension's listener callbacks, in slot order. No context pointer: the functions find
 * the listener by its (odd) handle. `notice` receives one encoded SyncNotice, which it
 * owns; it writes nothing to `out_return` and reports a failure as status code 2. */
typedef void (*VeskListenerFree)(uint64_t handle);
typedef uint64_t (*VeskListenerClone)(uint64_t handle);
typedef void (*VeskListenerNotice)(uint64_t handle, FfiBuffer notice, void* out_return,
                                   FfiCallStatus* status);
typedef struct VTableCallbackInterfaceSyncListener {
  VeskListenerFree free;
  VeskListenerClone clone;
  VeskListenerNotice notice;
} VTableCallbackInterfaceSyncListener;

/* ------------------------------------------------------------------------------------- */
/* Interface check: the contract version (30) and one checksum per exported operation.   */

VESK_FFI_EXPORT uint32_t ffi_vesk_ffi_contract_version(void);

VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_func_account_summary(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_func_list_workspaces(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_func_register_device(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_func_sign_out(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_func_start_sign_in(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_acknowledge_conflict(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_all_items(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_anchor(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_attach(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_changes(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_children(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_conflicts(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_create(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_delete(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_delete_with_base(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_fetch(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_is_paused(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_item_for(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_modify(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_pause(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_plan(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_pull(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_queue_counts(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_refresh_plan(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_resume(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_retry_held_changes(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_start_sync(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_status(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_veskclient_sync_now(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_signin_code(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_signin_url(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_signin_wait(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_method_synclistener_notice(void);
VESK_FFI_EXPORT uint16_t vesk_ffi_checksum_constructor_veskclient_open(void);

/* Stores the extension's listener table (which must stay valid for the rest of the
 * process), replacing any earlier one. */
VESK_FFI_EXPORT void vesk_ffi_fn_init_callback_vtable_synclistener(
    const VTableCallbackInterfaceSyncListener* vtable);

/* ------------------------------------------------------------------------------------- */
/* Objects: clone adds one reference under the same handle value, free releases one. A    */
/* handle that names no object (0, or odd) is refused with code 2, as by every method.    */

VESK_FFI_EXPORT uint64_t vesk_ffi_fn_clone_veskclient(uint64_t handle, FfiCallStatus* status);
VESK_FFI_EXPORT void vesk_ffi_fn_free_veskclient(uint64_t handle, FfiCallStatus* status);
VESK_FFI_EXPORT uint64_t vesk_ffi_fn_clone_signin(uint64_t handle, FfiCallStatus* status);
VESK_FFI_EXPORT void vesk_ffi_fn_free_signin(uint64_t handle, FfiCallStatus* status);
VESK_FFI_EXPORT uint64_t vesk_ffi_fn_clone_synclistener(uint64_t handle, FfiCallStatus* status);
VESK_FFI_EXPORT void vesk_ffi_fn_free_synclistener(uint64_t handle, FfiCallStatus* status);

/* ------------------------------------------------------------------------------------- */
/* Synchronous calls. Texts pass as buffers of their raw UTF-8 bytes, other compound      */
/* values as buffers of their nested encoding; each method consumes one reference of the */
/* handle it is called on.                                                               */

/* A VeskClient handle carrying one reference, or 0 with a failed status. */
VESK_FFI_EXPORT uint64_t vesk_ffi_fn_constructor_veskclient_open(FfiBuffer config,
                                                                 FfiBuffer session_token,
                                                                 FfiCallStatus* status);

VESK_FFI_EXPORT void vesk_ffi_fn_method_veskclient_acknowledge_conflict(uint64_t handle,
                                                                        FfiBuffer journal_id,
                                                                        FfiCallStatus* status);
/* sequence of Item */
VESK_FFI_EXPORT FfiBuffer vesk_ffi_fn_method_veskclient_all_items(uint64_t handle,
                                                                  FfiBuffer workspace_id,
                                                                  FfiCallStatus* status);
VESK_FFI_EXPORT int64_t vesk_ffi_fn_method_veskclient_anchor(uint64_t handle,
                                                             FfiCallStatus* status);
/* Changes */
VESK_FFI_EXPORT FfiBuffer vesk_ffi_fn_method_veskclient_changes(uint64_t handle,
                                                                FfiBuffer workspace_id,
                                                                int64_t since,
                                                                FfiCallStatus* status);
/* sequence of ConflictRecord */
VESK_FFI_EXPORT FfiBuffer vesk_ffi_fn_method_veskclient_conflicts(uint64_t handle,
                                                                  FfiCallStatus* status);
/* bool; declares no error */
VESK_FFI_EXPORT int8_t vesk_ffi_fn_method_veskclient_is_paused(uint64_t handle,
                                                               FfiCallStatus* status);
/* PlanRecord */
VESK_FFI_EXPORT FfiBuffer vesk_ffi_fn_method_veskclient_plan(uint64_t handle,
                                                             FfiCallStatus* status);
/* sequence of u64 */
VESK_FFI_EXPORT FfiBuffer vesk_ffi_fn_method_veskclient_queue_counts(uint64_t handle,
                                                                     FfiCallStatus* status);
VESK_FFI_EXPORT void vesk_ffi_fn_method_veskclient_resume(uint64_t handle,
                                                          FfiCallStatus* status);
VESK_FFI_EXPORT void vesk_ffi_fn_method_veskclient_retry_held_changes(uint64_t handle,
                                                                      FfiCallStatus* status);
/* `listener`: odd, a listener of the extension's; even, a core-side SyncListener. */
VESK_FFI_EXPORT void vesk_ffi_fn_method_veskclient_start_sync(uint64_t handle, uint64_t listener,
                                                              FfiCallStatus* status);
/* StatusRecord */
VESK_FFI_EXPORT FfiBuffer vesk_ffi_fn_method_veskclient_status(uint64_t handle,
                                                               FfiCallStatus* status);
/* declares no error */
VESK_FFI_EXPORT void vesk_ffi_fn_method_veskclient_sync_now(uint64_t handle,
                                                            FfiCallStatus* status);
/* text; declares no error */
VESK_FFI_EXPORT FfiBuffer vesk_ffi_fn_method_signin_code(uint64_t handle, FfiCallStatus* status);
/* text; declares no error */
VESK_FFI_EXPORT FfiBuffer vesk_ffi_fn_method_signin_url(uint64_t handle, FfiCallStatus* status);
/* `notice`: SyncNotice; declares no error */
VESK_FFI_EXPORT void vesk_ffi_fn_method_synclistener_notice(uint64_t handle, FfiBuffer notice,
                                                            FfiCallStatus* status);

/* ------------------------------------------------------------------------------------- */
/* Asynchronous calls: each returns a future handle at once, of the result kind named.   */
/* The method forms consume one reference of their handle, kept by the future. Argument */
/* failures are reported by the future's completion.                                    */

/* buffer: WorkspaceRecord */
VESK_FFI_EXPORT uint64_t vesk_ffi_fn_method_veskclient_attach(uint64_t handle,
                                                              FfiBuffer workspace_id);
/* buffer: sequence of Item */
VESK_FFI_EXPORT uint64_t vesk_ffi_fn_method_veskclient_children(uint64_t handle,
                                                                FfiBuffer parent_id);
/* buffer: Item. `contents`: optional text. */
VESK_FFI_EXPORT uint64_t vesk_ffi_fn_method_veskclient_create(uint64_t handle,
                                                              FfiBuffer workspace_id,
                                                              FfiBuffer parent_id, FfiBuffer name,
                                                              int8_t is_dir, FfiBuffer contents);
/* void */
VESK_FFI_EXPORT uint64_t vesk_ffi_fn_method_veskclient_delete(uint64_t handle, FfiBuffer id);
/* void. `base_version`: the metadata version of the item the user deleted, as modify's. */
VESK_FFI_EXPORT uint64_t vesk_ffi_fn_method_veskclient_delete_with_base(uint64_t handle,
                                                                        FfiBuffer id,
                                                                        FfiBuffer base_version);
/* buffer: text (a file path). `version`: optional i64. */
VESK_FFI_EXPORT uint64_t vesk_ffi_fn_method_veskclient_fetch(uint64_t handle, FfiBuffer id,
                                                             FfiBuffer version);
/* buffer: Item */
VESK_FFI_EXPORT uint64_t vesk_ffi_fn_method_veskclient_item_for(uint64_t handle, FfiBuffer id);
/* buffer: Item. The last three are optional texts. */
VESK_FFI_EXPORT uint64_t vesk_ffi_fn_method_veskclient_modify(uint64_t handle, FfiBuffer id,
                                                              FfiBuffer base_version,
                                                              FfiBuffer new_parent_id,
                                                              FfiBuffer new_name,
                                                              FfiBuffer contents);
/* void; declares no error */
VESK_FFI_EXPORT uint64_t vesk_ffi_fn_method_veskclient_pause(uint64_t handle);
/* void */
VESK_FFI_EXPORT uint64_t vesk_ffi_fn_method_veskclient_pull(uint64_t handle,
                                                            FfiBuffer workspace_id);
/* buffer: PlanRecord */
VESK_FFI_EXPORT uint64_t vesk_ffi_fn_method_veskclient_refresh_plan(uint64_t handle);
/* buffer: text (the session token) */
VESK_FFI_EXPORT uint64_t vesk_ffi_fn_method_signin_wait(uint64_t handle);
/* buffer: AccountSummary */
VESK_FFI_EXPORT uint64_t vesk_ffi_fn_func_account_summary(FfiBuffer web_url, FfiBuffer user_agent,
                                                          FfiBuffer session_token);
/* buffer: sequence of WorkspaceRecord */
VESK_FFI_EXPORT uint64_t vesk_ffi_fn_func_list_workspaces(FfiBuffer web_url, FfiBuffer api_url,
                                                          FfiBuffer user_agent,
                                                          FfiBuffer session_token);
/* buffer: AccountRecord. `os_version`: optional text. */
VESK_FFI_EXPORT uint64_t vesk_ffi_fn_func_register_device(FfiBuffer web_url, FfiBuffer api_url,
                                                          FfiBuffer user_agent,
                                                          FfiBuffer session_token,
                                                          FfiBuffer device_name,
                                                          FfiBuffer os_version);
/* i8: bool; declares no error */
VESK_FFI_EXPORT uint64_t vesk_ffi_fn_func_sign_out(FfiBuffer web_url, FfiBuffer user_agent,
                                                   FfiBuffer session_token);
/* u64: a SignIn handle carrying one reference */
VESK_FFI_EXPORT uint64_t vesk_ffi_fn_func_start_sign_in(FfiBuffer web_url, FfiBuffer user_agent);

/* ------------------------------------------------------------------------------------- */
/* Futures, one set per result kind. poll: `continuation(data, r)` is called once, with  */
/* 0 when the result is ready and 1 when the future should be polled again. complete:     */
/* hands the result out once (a failed status is copied into `status`; nothing to hand   */
/* out gives code 3; a future of another kind, or handle 0, is refused with code 2 and    */
/* left as it was). cancel: pending and later polls report 0. free: cancels, drops the    */
/* operation and ends the handle. Poll, cancel and free work through any kind's function; */
/* handle 0 is ready at once and freeing it does nothing.                                 */

#define VESK_FFI_FUTURE_FNS(kind, ctype)                                                      \
  VESK_FFI_EXPORT void ffi_vesk_ffi_future_poll_##kind(uint64_t future,                       \
                                                       FfiFutureContinuation continuation,    \
                                                       uint64_t data);                        \
  VESK_FFI_EXPORT ctype ffi_vesk_ffi_future_complete_##kind(uint64_t future,                  \
                                                            FfiCallStatus* status);           \
  VESK_FFI_EXPORT void ffi_vesk_ffi_future_free_##kind(uint64_t future);                      \
  VESK_FFI_EXPORT void ffi_vesk_ffi_future_cancel_##kind(uint64_t future);

VESK_FFI_FUTURE_FNS(f32, float)
VESK_FFI_FUTURE_FNS(f64, double)
VESK_FFI_FUTURE_FNS(i16, int16_t)
VESK_FFI_FUTURE_FNS(i32, int32_t)
VESK_FFI_FUTURE_FNS(i64, int64_t)
VESK_FFI_FUTURE_FNS(i8, int8_t)
VESK_FFI_FUTURE_FNS(buffer, FfiBuffer)
VESK_FFI_FUTURE_FNS(u16, uint16_t)
VESK_FFI_FUTURE_FNS(u32, uint32_t)
VESK_FFI_FUTURE_FNS(u64, uint64_t)
VESK_FFI_FUTURE_FNS(u8, uint8_t)
VESK_FFI_FUTURE_FNS(void, void)

#undef VESK_FFI_FUTURE_FNS

#ifdef __cplusplus
}
#endif

#endif /* VESK_FFI_H */
