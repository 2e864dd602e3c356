/*
 * Verifies once per process that the linked core fits the interface description, and turns the
 * status of a finished call into success or an error. The outcome of the check is kept, and each
 * later ensureVeskFfiInitialized either returns or stops the process on it. checkCallStatus
 * decides by the status code who reads and frees the error buffer. For asynchronous calls the code
 * holds a shared thread pool and a map of waiting continuations, from which the core's callback
 * takes one by its handle and resumes it.
 */
#include "vesk/provider/ffi_call.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <thread>

#include "vesk/ffi/interface.hpp"
#include "vesk/provider/ffi_listener.hpp"

namespace vesk::provider {
namespace {

namespace interface = vesk::ffi::interface;

// The name serves the compile-time check of the order, the function the run-time check of the
// value.
struct ChecksumFunction {
  std::string_view name;
  std::uint16_t (*fn)();
};

// The core's checksum functions, in the order of the shared description.
constexpr std::array<ChecksumFunction, 34> kChecksumFunctions{{
    {"func_account_summary", vesk_ffi_checksum_func_account_summary},
    {"func_list_workspaces", vesk_ffi_checksum_func_list_workspaces},
    {"func_register_device", vesk_ffi_checksum_func_register_device},
    {"func_sign_out", vesk_ffi_checksum_func_sign_out},
    {"func_start_sign_in", vesk_ffi_checksum_func_start_sign_in},
    {"method_veskclient_acknowledge_conflict",
     vesk_ffi_checksum_method_veskclient_acknowledge_conflict},
    {"method_veskclient_all_items", vesk_ffi_checksum_method_veskclient_all_items},
    {"method_veskclient_anchor", vesk_ffi_checksum_method_veskclient_anchor},
    {"method_veskclient_attach", vesk_ffi_checksum_method_veskclient_attach},
    {"method_veskclient_changes", vesk_ffi_checksum_method_veskclient_changes},
    {"method_veskclient_children", vesk_ffi_checksum_method_veskclient_children},
    {"method_veskclient_conflicts", vesk_ffi_checksum_method_veskclient_conflicts},
    {"method_veskclient_create", vesk_ffi_checksum_method_veskclient_create},
    {"method_veskclient_delete", vesk_ffi_checksum_method_veskclient_delete},
    {"method_veskclient_delete_with_base", vesk_ffi_checksum_method_veskclient_delete_with_base},
    {"method_veskclient_fetch", vesk_ffi_checksum_method_veskclient_fetch},
    {"method_veskclient_is_paused", vesk_ffi_checksum_method_veskclient_is_paused},
    {"method_veskclient_item_for", vesk_ffi_checksum_method_veskclient_item_for},
    {"method_veskclient_modify", vesk_ffi_checksum_method_veskclient_modify},
    {"method_veskclient_pause", vesk_ffi_checksum_method_veskclient_pause},
    {"method_veskclient_plan", vesk_ffi_checksum_method_veskclient_plan},
    {"method_veskclient_pull", vesk_ffi_checksum_method_veskclient_pull},
    {"method_veskclient_queue_counts", vesk_ffi_checksum_method_veskclient_queue_counts},
    {"method_veskclient_refresh_plan", vesk_ffi_checksum_method_veskclient_refresh_plan},
    {"method_veskclient_resume", vesk_ffi_checksum_method_veskclient_resume},
    {"method_veskclient_retry_held_changes",
     vesk_ffi_checksum_method_veskclient_retry_held_changes},
    {"method_veskclient_start_sync", vesk_ffi_checksum_method_veskclient_start_sync},
    {"method_veskclient_status", vesk_ffi_checksum_method_veskclient_status},
    {"method_veskclient_sync_now", vesk_ffi_checksum_method_veskclient_sync_now},
    {"method_signin_code", vesk_ffi_checksum_method_signin_code},
    {"method_signin_url", vesk_ffi_checksum_method_signin_url},
    {"method_signin_wait", vesk_ffi_checksum_method_signin_wait},
    {"method_synclistener_notice", vesk_ffi_checksum_method_synclistener_notice},
    {"constructor_veskclient_open", vesk_ffi_checksum_constructor_veskclient_open},
}};

// runCheck pairs function i with operation i by position alone, so two swapped rows have to stop
// the build here instead of appearing as a checksum mismatch at run time.
constexpr bool sameOrder() {
  for (std::size_t i = 0; i < kChecksumFunctions.size(); ++i) {
    if (kChecksumFunctions[i].name != interface::kOperations[i].name) return false;
  }
  return true;
}
static_assert(sameOrder(), "the checksum functions follow the interface description");

InitializationResult runCheck() {
  // Compared first: with another contract version no checksum is asked for at all.
  if (ffi_vesk_ffi_contract_version() != interface::kContractVersion) {
    return InitializationResult::contractMismatch;
  }
  for (std::size_t i = 0; i < kChecksumFunctions.size(); ++i) {
    // The first difference ends the check; which operation differed is not kept.
    if (kChecksumFunctions[i].fn() != interface::checksum(interface::kOperations[i])) {
      return InitializationResult::checksumMismatch;
    }
  }
  // Comes last, so a core that failed either comparison is never given the listener table.
  vesk_ffi_fn_init_callback_vtable_synclistener(CallbackInterfaceSyncListener::vtable());
  return InitializationResult::ok;
}

}  // namespace

std::string describe(const CallError& error) {
  if (const auto* e = std::get_if<FfiError>(&error)) return e->errorDescription();
  const auto& internal = std::get<InternalFailure>(error);
  // Only a panic brings its own text. The other internal failures are made with an empty message,
  // so their fixed description is used below.
  if (internal.kind == FfiInternalError::corePanic) return internal.message;
  return std::string(errorDescription(internal.kind));
}

// Serves as the error handler for calls that can fail with an FfiError. If the error itself cannot
// be read, the caller still gets an error, namely the bridge's own kind.
CallError liftFfiError(FfiBuffer buffer) {
  auto error = FfiConverterTypeFfiError::lift(buffer);
  if (!error) return InternalFailure{error.error(), {}};
  return std::move(*error);
}

InitializationResult initializationResult() {
  // The language runs this initialiser once, and other threads that arrive meanwhile wait for it.
  // Nothing called from runCheck may come back here, since re-entering the initialiser of a static
  // is undefined behaviour. A mismatch is kept just as a success is.
  static const InitializationResult result = runCheck();
  return result;
}

void ensureVeskFfiInitialized() {
  switch (initializationResult()) {
    case InitializationResult::ok:
      return;
    case InitializationResult::contractMismatch:
      fatalError(
          "The core library and the extension were built from different interface contract "
          "versions: clean the project's build and build it all again");
    case InitializationResult::checksumMismatch:
      fatalError(
          "The core library and the extension were built from different interface "
          "descriptions (a checksum differs): clean the project's build and build it all again");
  }
}

// An empty result means success; only then may the caller use the value of the call.
std::optional<CallError> checkCallStatus(FfiCallStatus& status, ErrorHandler errorHandler) {
  switch (status.code) {
    case 0:
      return std::nullopt;
    case 1:
      // The handler takes over the error buffer, so it is not freed here.
      if (errorHandler != nullptr) return errorHandler(status.error_buffer);
      // Without a handler nobody will read the error, so its buffer is given back unread.
      ffiBufferDeallocate(status.error_buffer);
      return InternalFailure{FfiInternalError::unexpectedCallError, {}};
    case 2: {
      // A panic without text gets the default message. Otherwise the text is copied out before the
      // buffer is freed below.
      std::string message = status.error_buffer.len == 0
                                ? std::string(kDefaultPanicMessage)
                                : decodeUtf8(bufferBytes(status.error_buffer));
      ffiBufferDeallocate(status.error_buffer);
      return InternalFailure{FfiInternalError::corePanic, std::move(message)};
    }
    case 3:
      // Does not return, so control cannot fall into the default case.
      fatalError("Cancellation not supported yet");
    default:
      return InternalFailure{FfiInternalError::unexpectedCallStatusCode, {}};
  }
}

// The pool and the map live until the process ends: the core's workers post wake-ups into
// them at any time, also while static objects are destroyed at exit.
asio::thread_pool::executor_type sharedConcurrentExecutor() {
  // hardware_concurrency may return 0 when the number is unknown. The pool then gets 2 threads, as
  // it does with one core; with 8 it gets 8.
  static auto* pool = new asio::thread_pool(std::max(2U, std::thread::hardware_concurrency()));
  return pool->get_executor();
}

HandleMap<std::unique_ptr<Continuation>>& continuationHandleMap() {
  static auto* map = new HandleMap<std::unique_ptr<Continuation>>();
  return *map;
}

extern "C" void futureContinuationCallback(std::uint64_t handle, std::int8_t pollResult) {
  // Removing rather than looking up means that a handle resumes its continuation once at most: a
  // second call with the same handle finds nothing and ends in the message below.
  auto continuation = continuationHandleMap().remove(handle);
  if (!continuation) {
    std::printf("vesk_ffi: the future continuation callback got an invalid handle %llu\n",
                static_cast<unsigned long long>(handle));
    // Output to a pipe or file is buffered, so the line is pushed out at once.
    std::fflush(stdout);
    return;
  }
  (*continuation)->resume(pollResult);
}

}  // namespace vesk::provider
