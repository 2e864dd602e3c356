#pragma once

// A stand-in for the core's C interface: the contract version, the checksums (one of which
// can be made to differ), the listener table's registration and the buffer functions; and
// objects, methods, free functions and futures that do nothing but record what they were
// given and answer with the outcome a test set. It records what was called.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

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

// ---- Objects, methods and futures

// What the next call answers: its status code and error bytes (codes 1 and 2), and its result
// (the bytes of a buffer result, or a scalar). Asynchronous calls answer it at completion.
struct Outcome {
  std::int8_t code = 0;
  std::vector<std::uint8_t> error;
  std::vector<std::uint8_t> result;
  std::int64_t scalar = 0;
};

// One call the stand-in got: the exported function's name without its prefix
// ("method_veskclient_status", "clone_veskclient", "future_free"), the object handle it was
// given (0 for none), the bytes of each buffer argument and each scalar argument, in order.
struct Call {
  std::string name;
  std::uint64_t handle = 0;
  std::vector<std::vector<std::uint8_t>> args;
  std::vector<std::int64_t> scalars;
};

struct Objects {
  std::mutex lock;
  Outcome outcome;
  std::vector<Call> calls;
  // References of objects held outside the stand-in: handed out by open, start_sign_in and
  // clone, given back by each method call (which consumes its handle) and each free.
  std::int64_t live_references = 0;
  std::uint64_t next_handle = 100;
};
inline Objects objects;

// Sets the next outcome and forgets the calls recorded so far.
inline void answer(Outcome outcome) {
  std::lock_guard lock(objects.lock);
  objects.outcome = std::move(outcome);
  objects.calls.clear();
}
inline std::vector<Call> calls() {
  std::lock_guard lock(objects.lock);
  return objects.calls;
}
inline std::int64_t live_references() {
  std::lock_guard lock(objects.lock);
  return objects.live_references;
}

}  // namespace stub
