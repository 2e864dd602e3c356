// The exported buffer functions. Each runs under a guard: a broken rule or a failure
// (an allocation that cannot be made) becomes call status 2 with a message, never an
// exception crossing into the caller.

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "vesk/ffi/call.hpp"
#include "vesk/ffi/codec.hpp"
#include "vesk_ffi.h"

namespace vesk::ffi {
namespace {

FfiBuffer empty() { return buffer_from({}); }

// `capacity` zeroed bytes (capacity > 0), `len` of them in use.
FfiBuffer allocate(std::uint64_t capacity, std::uint64_t len) {
  // No object may be larger than the largest pointer difference.
  if (capacity > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    throw std::length_error("capacity overflow");
  }
  auto* data = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(capacity), 1));
  if (data == nullptr) throw std::bad_alloc();
  return FfiBuffer{capacity, len, data};
}

}  // namespace
}  // namespace vesk::ffi

using vesk::ffi::broken_buffer_rule;
using vesk::ffi::guarded;

extern "C" {

FfiBuffer ffi_vesk_ffi_buffer_alloc(uint64_t size, FfiCallStatus* status) {
  return guarded<FfiBuffer>(
      status, [&] { return size == 0 ? vesk::ffi::empty() : vesk::ffi::allocate(size, size); });
}

FfiBuffer ffi_vesk_ffi_buffer_from_bytes(ForeignBytes bytes, FfiCallStatus* status) {
  return guarded<FfiBuffer>(status, [&]() -> FfiBuffer {
    if (bytes.len < 0) {
      vesk::ffi::fail_status(status,
                             fmt::format("foreign bytes have a negative length ({})", bytes.len));
      return {};
    }
    if (bytes.data == nullptr && bytes.len != 0) {
      vesk::ffi::fail_status(
          status, fmt::format("foreign bytes have a null data pointer but length {}", bytes.len));
      return {};
    }
    if (bytes.len == 0) return vesk::ffi::empty();
    return vesk::ffi::buffer_from({bytes.data, static_cast<std::size_t>(bytes.len)});
  });
}

void ffi_vesk_ffi_buffer_free(FfiBuffer buf, FfiCallStatus* status) {
  if (auto broken = broken_buffer_rule(buf)) {
    vesk::ffi::fail_status(status, *broken);
    return;
  }
  vesk::ffi::release(buf);
}

FfiBuffer ffi_vesk_ffi_buffer_reserve(FfiBuffer buf, uint64_t additional, FfiCallStatus* status) {
  return guarded<FfiBuffer>(status, [&]() -> FfiBuffer {
    if (auto broken = broken_buffer_rule(buf)) {
      vesk::ffi::fail_status(status, *broken);
      return {};
    }
    if (buf.capacity - buf.len >= additional) return buf;
    if (additional > std::numeric_limits<std::uint64_t>::max() - buf.len) {
      throw std::length_error("capacity overflow");
    }
    FfiBuffer grown;
    try {
      grown = vesk::ffi::allocate(buf.len + additional, buf.len);
    } catch (...) {
      vesk::ffi::release(buf);  // handed over: not lost when the call fails
      throw;
    }
    if (buf.len != 0) std::memcpy(grown.data, buf.data, static_cast<std::size_t>(buf.len));
    vesk::ffi::release(buf);
    return grown;
  });
}

}  // extern "C"
