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
 * error_buffer afterwards. */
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

#ifdef __cplusplus
}
#endif

#endif /* VESK_FFI_H */
