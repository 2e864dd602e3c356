/*
 * Backs the exported C functions of the interface with state a test controls. The version and
 * checksum functions answer from the atomics in stub_core.hpp, while registration and the buffer
 * functions record what happened there. Buffers are malloc copies, so each non-empty one made here
 * has to come back through the free function for the live count to return to zero.
 */
#include "stub_core.hpp"

#include <cstdlib>
#include <cstring>

#include "vesk/ffi/interface.hpp"

namespace {

std::uint16_t checksum(int position) {
  ++stub::checksum_calls;
  auto value = vesk::ffi::interface::checksum(vesk::ffi::interface::kOperations[position]);
  // The cast keeps 16 bits, so 0xFFFF + 1 becomes 0 and still differs from the real checksum. With
  // wrong_checksum at -1 no position matches.
  return position == stub::wrong_checksum ? static_cast<std::uint16_t>(value + 1) : value;
}

}  // namespace

extern "C" {

uint32_t ffi_vesk_ffi_contract_version(void) { return stub::contract_version; }

#define STUB_CHECKSUM(position, name) \
  uint16_t vesk_ffi_checksum_##name(void) { return checksum(position); }
// Each number must be the operation's index in kOperations: an operation inserted there shifts all
// that follow, and a stale number answers with another operation's checksum.
STUB_CHECKSUM(0, func_account_summary)
STUB_CHECKSUM(1, func_list_workspaces)
STUB_CHECKSUM(2, func_register_device)
STUB_CHECKSUM(3, func_sign_out)
STUB_CHECKSUM(4, func_start_sign_in)
STUB_CHECKSUM(5, method_veskclient_acknowledge_conflict)
STUB_CHECKSUM(6, method_veskclient_all_items)
STUB_CHECKSUM(7, method_veskclient_anchor)
STUB_CHECKSUM(8, method_veskclient_attach)
STUB_CHECKSUM(9, method_veskclient_changes)
STUB_CHECKSUM(10, method_veskclient_children)
STUB_CHECKSUM(11, method_veskclient_conflicts)
STUB_CHECKSUM(12, method_veskclient_create)
STUB_CHECKSUM(13, method_veskclient_delete)
STUB_CHECKSUM(14, method_veskclient_delete_with_base)
STUB_CHECKSUM(15, method_veskclient_fetch)
STUB_CHECKSUM(16, method_veskclient_is_paused)
STUB_CHECKSUM(17, method_veskclient_item_for)
STUB_CHECKSUM(18, method_veskclient_modify)
STUB_CHECKSUM(19, method_veskclient_pause)
STUB_CHECKSUM(20, method_veskclient_plan)
STUB_CHECKSUM(21, method_veskclient_pull)
STUB_CHECKSUM(22, method_veskclient_queue_counts)
STUB_CHECKSUM(23, method_veskclient_refresh_plan)
STUB_CHECKSUM(24, method_veskclient_resume)
STUB_CHECKSUM(25, method_veskclient_retry_held_changes)
STUB_CHECKSUM(26, method_veskclient_start_sync)
STUB_CHECKSUM(27, method_veskclient_status)
STUB_CHECKSUM(28, method_veskclient_sync_now)
STUB_CHECKSUM(29, method_signin_code)
STUB_CHECKSUM(30, method_signin_url)
STUB_CHECKSUM(31, method_signin_wait)
STUB_CHECKSUM(32, method_synclistener_notice)
STUB_CHECKSUM(33, constructor_veskclient_open)
#undef STUB_CHECKSUM

void vesk_ffi_fn_init_callback_vtable_synclistener(
    const VTableCallbackInterfaceSyncListener* vtable) {
  ++stub::registrations;
  // Only the pointer is kept, so the table must outlive its use through stub::registered; a later
  // registration replaces it.
  stub::registered = vtable;
}

FfiBuffer ffi_vesk_ffi_buffer_from_bytes(ForeignBytes bytes, FfiCallStatus* /*status*/) {
  // Nothing is allocated or counted for empty input, which matches the early return in
  // ffi_vesk_ffi_buffer_free.
  if (bytes.len == 0) return FfiBuffer{0, 0, nullptr};
  auto* data = static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(bytes.len)));
  std::memcpy(data, bytes.data, static_cast<std::size_t>(bytes.len));
  ++stub::live_buffers;
  return FfiBuffer{static_cast<uint64_t>(bytes.len), static_cast<uint64_t>(bytes.len), data};
}

void ffi_vesk_ffi_buffer_free(FfiBuffer buf, FfiCallStatus* /*status*/) {
  // Capacity decides, not length: a buffer with length 0 but capacity 8 still owns memory.
  if (buf.capacity == 0) return;
  --stub::live_buffers;
  std::free(buf.data);
}

}  // extern "C"
