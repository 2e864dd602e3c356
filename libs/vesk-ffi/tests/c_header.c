/* Compiled as C: the header is plain C, and a C caller gets a buffer back and frees it. */
#include "vesk_ffi.h"

int vesk_ffi_c_round_trip(void) {
  const uint8_t bytes[3] = {1, 2, 3};
  ForeignBytes foreign = {3, bytes};
  FfiCallStatus status = {0, {0, 0, 0}};
  FfiBuffer buf = ffi_vesk_ffi_buffer_from_bytes(foreign, &status);
  if (status.code != 0 || buf.len != 3 || buf.data[2] != 3) return 0;
  ffi_vesk_ffi_buffer_free(buf, &status);
  return status.code == 0;
}
