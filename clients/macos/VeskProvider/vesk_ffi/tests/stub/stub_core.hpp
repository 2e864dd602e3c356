#pragma once

// A stand-in for the core's C interface with the parts the interface check uses: the
// contract version, the checksums (one of which can be made to differ), the listener
// table's registration and the buffer functions. It records what was called.

#include <atomic>
#include <cstdint>

#include "vesk_ffi.h"

namespace stub {

inline std::atomic<std::uint32_t> contract_version{30};
// The position (in the order of the interface description) of a checksum reported wrong,
// or -1.
inline std::atomic<int> wrong_checksum{-1};
inline std::atomic<int> checksum_calls{0};
inline std::atomic<int> registrations{0};
inline std::atomic<const VTableCallbackInterfaceSyncListener*> registered{nullptr};
// Buffers made and not yet freed.
inline std::atomic<int> live_buffers{0};

}  // namespace stub
