// The stand-in's objects, methods, free functions and futures (see stub_core.hpp).

#include <initializer_list>

#include "stub_core.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// An argument buffer belongs to the callee, so this copies the bytes and then frees the buffer.
// The caller must not touch it afterwards, and each buffer may be taken only once.
Bytes take(FfiBuffer buffer) {
  Bytes bytes;
  // An empty buffer may have a null pointer; it then yields no bytes, but is still passed to the
  // free function below.
  if (buffer.data != nullptr) bytes.assign(buffer.data, buffer.data + buffer.len);
  FfiCallStatus ignored{0, FfiBuffer{0, 0, nullptr}};
  ffi_vesk_ffi_buffer_free(buffer, &ignored);
  return bytes;
}

// The reverse of take: copies the bytes into a new buffer that the receiver owns and has to free.
// The length crosses as an int32, so the vector must stay below 2 GiB.
FfiBuffer give(const Bytes& bytes) {
  FfiCallStatus ignored{0, FfiBuffer{0, 0, nullptr}};
  return ffi_vesk_ffi_buffer_from_bytes(
      ForeignBytes{static_cast<int32_t>(bytes.size()), bytes.data()}, &ignored);
}

// Records a call; a method's handle is consumed (one reference fewer).
void record(const char* name, std::uint64_t handle, std::initializer_list<FfiBuffer> args,
            std::initializer_list<std::int64_t> scalars = {}, bool consumes = true) {
  stub::Call call{name, handle, {}, scalars};
  // The buffers are copied and freed before the lock is taken, so the lock covers just the counter
  // and the list.
  for (FfiBuffer b : args) call.args.push_back(take(b));
  std::lock_guard lock(stub::objects.lock);
  // Handle 0 marks a call without an instance, such as a constructor or a free function. Clones
  // and future calls pass consumes = false: a clone leaves the original reference alive, and a
  // future is not counted at all.
  if (handle != 0 && consumes) --stub::objects.live_references;
  stub::objects.calls.push_back(std::move(call));
}

// The outcome set for this call, written into the status; true for success.
stub::Outcome answer(FfiCallStatus* status) {
  stub::Outcome outcome;
  {
    // Copied under the lock and left in place, so one outcome serves all calls until a test sets
    // another. The error buffer is then built without holding the lock.
    std::lock_guard lock(stub::objects.lock);
    outcome = stub::objects.outcome;
  }
  // Success leaves the status as it came, so the caller must have set it to 0 before the call.
  if (outcome.code != 0) {
    status->code = outcome.code;
    status->error_buffer = give(outcome.error);
  }
  // Callers compare the code of this copy with 0 and take the result from the same copy, so both
  // belong to one outcome even if another is set meanwhile.
  return outcome;
}

// After a failure the result is a null buffer with nothing to free; the only buffer to release is
// then the one in the status.
FfiBuffer bufferResult(FfiCallStatus* status) {
  auto outcome = answer(status);
  return outcome.code == 0 ? give(outcome.result) : FfiBuffer{0, 0, nullptr};
}
// Casts the stored 64-bit number to the return type, so an int8_t result keeps just the low byte.
// A failure gives 0, which the caller can tell from a real 0 only by the status.
template <class T>
T scalarResult(FfiCallStatus* status) {
  auto outcome = answer(status);
  return outcome.code == 0 ? static_cast<T>(outcome.scalar) : T{};
}
// Counts the reference and draws its number under one lock. Numbers only go up, so a clone never
// has the same handle as its original.
std::uint64_t newHandle() {
  std::lock_guard lock(stub::objects.lock);
  ++stub::objects.live_references;
  return stub::objects.next_handle++;
}
// A failed call returns 0 and leaves the counter alone, so no reference is expected to be freed.
std::uint64_t objectResult(FfiCallStatus* status) {
  return answer(status).code == 0 ? newHandle() : 0;
}

// A future: answered ready at its first poll; its completion gives the set outcome.
std::uint64_t startFuture() {
  // Futures draw from the same counter as objects, moved up by a million: if the next number is 7,
  // the future is 1,000,007. This keeps them apart in the call list while object handles stay
  // below a million. They do not change live_references.
  std::lock_guard lock(stub::objects.lock);
  return 1'000'000 + stub::objects.next_handle++;
}

}  // namespace

extern "C" {

// The original stays valid and the clone gets a number of its own. A call thus goes from one
// reference to two here, and back to one when the method records the clone.
uint64_t vesk_ffi_fn_clone_veskclient(uint64_t handle, FfiCallStatus*) {
  record("clone_veskclient", handle, {}, {}, false);
  return newHandle();
}
// Freeing lowers the count through record, just as a method call does. An instance must therefore
// be freed once and its clones not at all, since their methods have already consumed them.
void vesk_ffi_fn_free_veskclient(uint64_t handle, FfiCallStatus*) {
  record("free_veskclient", handle, {});
}
uint64_t vesk_ffi_fn_clone_signin(uint64_t handle, FfiCallStatus*) {
  record("clone_signin", handle, {}, {}, false);
  return newHandle();
}
void vesk_ffi_fn_free_signin(uint64_t handle, FfiCallStatus*) { record("free_signin", handle, {}); }
// A listener of the core: a clone is the same (even) handle with one more reference.
uint64_t vesk_ffi_fn_clone_synclistener(uint64_t handle, FfiCallStatus*) {
  // The count is raised by hand below, because newHandle would also give a new number, and here
  // the same handle has to come back.
  record("clone_synclistener", handle, {}, {}, false);
  std::lock_guard lock(stub::objects.lock);
  ++stub::objects.live_references;
  return handle;
}
void vesk_ffi_fn_free_synclistener(uint64_t handle, FfiCallStatus*) {
  record("free_synclistener", handle, {});
}
void vesk_ffi_fn_method_synclistener_notice(uint64_t handle, FfiBuffer notice,
                                            FfiCallStatus* status) {
  // Consumes the handle like a method of the client, so a caller that wants to send more than one
  // notice has to clone first.
  record("method_synclistener_notice", handle, {notice});
  answer(status);
}

uint64_t vesk_ffi_fn_constructor_veskclient_open(FfiBuffer config, FfiBuffer session_token,
                                                 FfiCallStatus* status) {
  // Recorded with handle 0, so the count rises only when objectResult creates the client. Both
  // buffers are freed even if the call is set to fail.
  record("constructor_veskclient_open", 0, {config, session_token});
  return objectResult(status);
}

void vesk_ffi_fn_method_veskclient_acknowledge_conflict(uint64_t handle, FfiBuffer journal_id,
                                                        FfiCallStatus* status) {
  // Recording comes before the answer, so the handle and the arguments are consumed on failure as
  // well as on success.
  record("method_veskclient_acknowledge_conflict", handle, {journal_id});
  answer(status);
}
FfiBuffer vesk_ffi_fn_method_veskclient_all_items(uint64_t handle, FfiBuffer workspace_id,
                                                  FfiCallStatus* status) {
  record("method_veskclient_all_items", handle, {workspace_id});
  return bufferResult(status);
}
int64_t vesk_ffi_fn_method_veskclient_anchor(uint64_t handle, FfiCallStatus* status) {
  record("method_veskclient_anchor", handle, {});
  return scalarResult<int64_t>(status);
}
FfiBuffer vesk_ffi_fn_method_veskclient_changes(uint64_t handle, FfiBuffer workspace_id,
                                                int64_t since, FfiCallStatus* status) {
  // The number goes into scalars and the text into args, so a test finds each at index 0 of its
  // own list.
  record("method_veskclient_changes", handle, {workspace_id}, {since});
  return bufferResult(status);
}
FfiBuffer vesk_ffi_fn_method_veskclient_conflicts(uint64_t handle, FfiCallStatus* status) {
  record("method_veskclient_conflicts", handle, {});
  return bufferResult(status);
}
int8_t vesk_ffi_fn_method_veskclient_is_paused(uint64_t handle, FfiCallStatus* status) {
  // A bool crosses as an int8_t, where the caller decides what counts as true.
  record("method_veskclient_is_paused", handle, {});
  return scalarResult<int8_t>(status);
}
FfiBuffer vesk_ffi_fn_method_veskclient_plan(uint64_t handle, FfiCallStatus* status) {
  record("method_veskclient_plan", handle, {});
  return bufferResult(status);
}
FfiBuffer vesk_ffi_fn_method_veskclient_queue_counts(uint64_t handle, FfiCallStatus* status) {
  record("method_veskclient_queue_counts", handle, {});
  return bufferResult(status);
}
void vesk_ffi_fn_method_veskclient_resume(uint64_t handle, FfiCallStatus* status) {
  record("method_veskclient_resume", handle, {});
  answer(status);
}
void vesk_ffi_fn_method_veskclient_retry_held_changes(uint64_t handle, FfiCallStatus* status) {
  record("method_veskclient_retry_held_changes", handle, {});
  answer(status);
}
void vesk_ffi_fn_method_veskclient_start_sync(uint64_t handle, uint64_t listener,
                                              FfiCallStatus* status) {
  // The cast keeps the bits of the unsigned handle, so a test can cast it back. The listener is
  // neither called nor freed here and stays registered on the caller's side.
  record("method_veskclient_start_sync", handle, {}, {static_cast<int64_t>(listener)});
  answer(status);
}
FfiBuffer vesk_ffi_fn_method_veskclient_status(uint64_t handle, FfiCallStatus* status) {
  record("method_veskclient_status", handle, {});
  return bufferResult(status);
}
void vesk_ffi_fn_method_veskclient_sync_now(uint64_t handle, FfiCallStatus* status) {
  // The status is filled even for a call whose proxy declares no error, which lets a test provoke
  // a failure there.
  record("method_veskclient_sync_now", handle, {});
  answer(status);
}
FfiBuffer vesk_ffi_fn_method_signin_code(uint64_t handle, FfiCallStatus* status) {
  record("method_signin_code", handle, {});
  return bufferResult(status);
}
FfiBuffer vesk_ffi_fn_method_signin_url(uint64_t handle, FfiCallStatus* status) {
  record("method_signin_url", handle, {});
  return bufferResult(status);
}

// Asynchronous methods take no status. They record the call and consume the handle and arguments
// at the start, while the outcome is read only when the future completes.
uint64_t vesk_ffi_fn_method_veskclient_attach(uint64_t handle, FfiBuffer workspace_id) {
  record("method_veskclient_attach", handle, {workspace_id});
  return startFuture();
}
uint64_t vesk_ffi_fn_method_veskclient_children(uint64_t handle, FfiBuffer parent_id) {
  record("method_veskclient_children", handle, {parent_id});
  return startFuture();
}
uint64_t vesk_ffi_fn_method_veskclient_create(uint64_t handle, FfiBuffer workspace_id,
                                              FfiBuffer parent_id, FfiBuffer name, int8_t is_dir,
                                              FfiBuffer contents) {
  // All buffers go into args in parameter order, so contents follows name directly and is_dir is
  // found in scalars.
  record("method_veskclient_create", handle, {workspace_id, parent_id, name, contents}, {is_dir});
  return startFuture();
}
uint64_t vesk_ffi_fn_method_veskclient_delete(uint64_t handle, FfiBuffer id) {
  record("method_veskclient_delete", handle, {id});
  return startFuture();
}
// Recorded under a different name from the delete without a base version, so the call list shows
// which of the two a proxy used.
uint64_t vesk_ffi_fn_method_veskclient_delete_with_base(uint64_t handle, FfiBuffer id,
                                                        FfiBuffer base_version) {
  record("method_veskclient_delete_with_base", handle, {id, base_version});
  return startFuture();
}

uint64_t vesk_ffi_fn_method_veskclient_fetch(uint64_t handle, FfiBuffer id, FfiBuffer version) {
  record("method_veskclient_fetch", handle, {id, version});
  return startFuture();
}
uint64_t vesk_ffi_fn_method_veskclient_item_for(uint64_t handle, FfiBuffer id) {
  record("method_veskclient_item_for", handle, {id});
  return startFuture();
}
uint64_t vesk_ffi_fn_method_veskclient_modify(uint64_t handle, FfiBuffer id, FfiBuffer base_version,
                                              FfiBuffer new_parent_id, FfiBuffer new_name,
                                              FfiBuffer contents) {
  // Expects all five buffers; an absent value is still a buffer, holding the single byte 0, so the
  // positions in args do not shift.
  record("method_veskclient_modify", handle, {id, base_version, new_parent_id, new_name, contents});
  return startFuture();
}
uint64_t vesk_ffi_fn_method_veskclient_pause(uint64_t handle) {
  record("method_veskclient_pause", handle, {});
  return startFuture();
}
uint64_t vesk_ffi_fn_method_veskclient_pull(uint64_t handle, FfiBuffer workspace_id) {
  record("method_veskclient_pull", handle, {workspace_id});
  return startFuture();
}
uint64_t vesk_ffi_fn_method_veskclient_refresh_plan(uint64_t handle) {
  record("method_veskclient_refresh_plan", handle, {});
  return startFuture();
}
uint64_t vesk_ffi_fn_method_signin_wait(uint64_t handle) {
  record("method_signin_wait", handle, {});
  return startFuture();
}
uint64_t vesk_ffi_fn_func_account_summary(FfiBuffer web_url, FfiBuffer user_agent,
                                          FfiBuffer session_token) {
  // Handle 0 again, as a free function has no instance, so the reference count does not change.
  record("func_account_summary", 0, {web_url, user_agent, session_token});
  return startFuture();
}
uint64_t vesk_ffi_fn_func_list_workspaces(FfiBuffer web_url, FfiBuffer api_url,
                                          FfiBuffer user_agent, FfiBuffer session_token) {
  record("func_list_workspaces", 0, {web_url, api_url, user_agent, session_token});
  return startFuture();
}
uint64_t vesk_ffi_fn_func_register_device(FfiBuffer web_url, FfiBuffer api_url,
                                          FfiBuffer user_agent, FfiBuffer session_token,
                                          FfiBuffer device_name, FfiBuffer os_version) {
  // The OS version is passed last, so a test can read it as the last entry of args.
  record("func_register_device", 0,
         {web_url, api_url, user_agent, session_token, device_name, os_version});
  return startFuture();
}
uint64_t vesk_ffi_fn_func_sign_out(FfiBuffer web_url, FfiBuffer user_agent,
                                   FfiBuffer session_token) {
  record("func_sign_out", 0, {web_url, user_agent, session_token});
  return startFuture();
}
uint64_t vesk_ffi_fn_func_start_sign_in(FfiBuffer web_url, FfiBuffer user_agent) {
  // No object exists yet at this point; the sign-in handle is created when the u64 future
  // completes.
  record("func_start_sign_in", 0, {web_url, user_agent});
  return startFuture();
}

// Defines poll, complete and free for one result type. Poll calls the continuation before it
// returns, on the polling thread, with 0 for ready, so the caller must not hold a lock that its
// continuation needs. Complete and free are recorded without consuming a reference, because their
// handle is a future and not an object.
#define STUB_FUTURE(kind, ctype, result)                                              \
  void ffi_vesk_ffi_future_poll_##kind(uint64_t, FfiFutureContinuation continuation,  \
                                       uint64_t data) {                               \
    continuation(data, 0);                                                            \
  }                                                                                   \
  ctype ffi_vesk_ffi_future_complete_##kind(uint64_t future, FfiCallStatus* status) { \
    record("future_complete", future, {}, {}, false);                                 \
    return result;                                                                    \
  }                                                                                   \
  void ffi_vesk_ffi_future_free_##kind(uint64_t future) {                             \
    record("future_free", future, {}, {}, false);                                     \
  }
// The third argument is an expression that is pasted into complete and uses its status parameter.
// The outcome is therefore read at completion, and one set between start and completion still
// applies. The void kind casts the outcome away so that it can stand after return.
STUB_FUTURE(buffer, FfiBuffer, bufferResult(status))
STUB_FUTURE(i8, int8_t, scalarResult<int8_t>(status))
STUB_FUTURE(u64, uint64_t, objectResult(status))
STUB_FUTURE(void, void, (void)answer(status))
#undef STUB_FUTURE

}  // extern "C"
