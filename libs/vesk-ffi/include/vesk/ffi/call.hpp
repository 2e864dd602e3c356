#pragma once

// The core's side of one exported call: the guard that keeps every failure inside the core
// (reported through the call status, never unwinding into the caller), the lifting of
// arguments with the failure text the extension sees, and object handles.
//
// A synchronous export is a guarded body that lifts its arguments in declaration order,
// the handle first, and returns a CallResult:
//
//   FfiBuffer vesk_ffi_fn_method_veskclient_plan(uint64_t h, FfiCallStatus* status) {
//     return sync_call<FfiBuffer>(status, [&]() -> CallResult<FfiBuffer> {
//       auto self = lift_handle<VeskClient>(h);      // one owned reference, released at the end
//       if (!self) return std::unexpected(self.error());
//       auto plan = (*self)->plan();                 // std::expected<PlanRecord, FfiError>
//       if (!plan) return std::unexpected(plan.error());
//       return lower(*plan);
//     });
//   }
//
// Handles: an object handed to the extension lives in a Shared<T> with an atomic count of
// references; its handle is the Shared's address (never 0, always even). Each handle value
// the extension holds stands for one reference.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "vesk/ffi/codec.hpp"
#include "vesk/ffi/records.hpp"
#include "vesk_ffi.h"

namespace vesk::ffi {

// A call that did not succeed: the declared error (code 1) or a failure inside the core,
// with its message (code 2).
struct Panic {
  std::string message;
};
using CallFailure = std::variant<FfiError, Panic>;
template <class T>
using CallResult = std::expected<T, CallFailure>;

// Writes a failure into the status: code 1 with the encoded error, or code 2 with the
// message's raw UTF-8 bytes. Never throws: a buffer that cannot be made stays empty. A null
// status gets nothing: the caller chose not to hear of failures.
void set_failure(FfiCallStatus* status, const CallFailure& failure) noexcept;
inline void fail_status(FfiCallStatus* status, std::string_view message) noexcept {
  set_failure(status, Panic{std::string(message)});
}

// The message of a caught exception: its text, or "Unknown panic!" without one.
std::string panic_message(std::exception_ptr e) noexcept;

// The C zero value of a result.
template <class T>
T zero_value() {
  if constexpr (std::is_same_v<T, FfiBuffer>) {
    return FfiBuffer{0, 0, nullptr};
  } else if constexpr (!std::is_void_v<T>) {
    return T{};
  }
}

// Runs fn; an exception gives code 2 with its text and the zero value.
template <class T, class F>
T guarded(FfiCallStatus* status, F&& fn) noexcept {
  try {
    return fn();
  } catch (...) {
    fail_status(status, panic_message(std::current_exception()));
  }
  return zero_value<T>();
}

// A guarded call whose body returns CallResult<T>: success returns the value and leaves the
// status alone, a failure is written to the status and gives the zero value.
template <class T, class F>
T sync_call(FfiCallStatus* status, F&& fn) noexcept {
  return guarded<T>(status, [&]() -> T {
    if constexpr (std::is_void_v<T>) {
      auto r = fn();
      if (!r) set_failure(status, r.error());
    } else {
      auto r = fn();
      if (r) return std::move(*r);
      set_failure(status, r.error());
      return zero_value<T>();
    }
  });
}

// ---------------------------------------------------------------------------------------
// Arguments

// "Failed to convert arg '{name}':" a line break, then the reason.
Panic arg_failure(std::string_view name, std::string_view reason);

// An argument that could not be taken, as the call reports it. A value the core refuses
// (a text that is not well-formed UTF-8: a file name from the extension may be any bytes)
// is the caller's input refused: FfiError::Invalid, "{name}: {reason}". A broken encoding
// means the two sides disagree: a failure inside the core, as arg_failure words it.
CallFailure arg_failure(std::string_view name, const LiftFailure& failure);

// The same failure for an operation that declares no error: always a failure inside the
// core, which is all such a caller can be told.
Panic undeclared(const CallFailure& failure);

// A text on its own. Its bytes must be well-formed UTF-8; the buffer is freed either way.
std::expected<std::string, CallFailure> lift_text_arg(std::string_view name, FfiBuffer buf);

// A value in its nested encoding filling the whole buffer; the buffer is freed either way.
template <class T>
std::expected<T, CallFailure> lift_arg(std::string_view name, FfiBuffer buf) {
  auto v = lift_checked<T>(buf);
  if (!v) return std::unexpected(arg_failure(name, v.error()));
  return std::move(*v);
}

// A boolean passed as i8: 0 or 1 only.
std::expected<bool, Panic> lift_bool_arg(std::string_view name, std::int8_t v);

// ---------------------------------------------------------------------------------------
// Objects

template <class T>
struct alignas(8) Shared {
  std::atomic<std::uint64_t> refs{1};
  T value;

  template <class... A>
  explicit Shared(A&&... a) : value(std::forward<A>(a)...) {}
};

// A new object with one reference, as a handle.
template <class T, class... A>
std::uint64_t new_handle(A&&... a) {
  return reinterpret_cast<std::uint64_t>(new Shared<T>(std::forward<A>(a)...));
}
template <class T>
Shared<T>* shared_of(std::uint64_t handle) {
  return reinterpret_cast<Shared<T>*>(handle);
}
// One more reference under the same handle value.
template <class T>
std::uint64_t clone_handle(std::uint64_t handle) {
  shared_of<T>(handle)->refs.fetch_add(1, std::memory_order_relaxed);
  return handle;
}
// One reference less; the object goes with its last one.
template <class T>
void release_handle(std::uint64_t handle) {
  auto* s = shared_of<T>(handle);
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}

// One reference taken over from the caller, released when this goes.
template <class T>
class Owned {
 public:
  Owned() = default;
  explicit Owned(std::uint64_t handle) : handle_(handle) {}
  Owned(Owned&& o) noexcept : handle_(std::exchange(o.handle_, 0)) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      handle_ = std::exchange(o.handle_, 0);
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  T& operator*() const { return shared_of<T>(handle_)->value; }
  T* operator->() const { return &shared_of<T>(handle_)->value; }
  std::uint64_t handle() const { return handle_; }
  void reset() {
    if (handle_ != 0) release_handle<T>(std::exchange(handle_, 0));
  }

 private:
  std::uint64_t handle_ = 0;
};

// Why a handle cannot name an object (0, or odd), if it can't.
inline std::optional<Panic> bad_object_handle(std::uint64_t handle) {
  if (handle != 0 && (handle & 1) == 0) return std::nullopt;
  return arg_failure("self", fmt::format("not an object handle: {}", handle));
}

// The object handle argument (named `self`): one owned reference. A handle that cannot
// name an object is refused rather than followed.
template <class T>
std::expected<Owned<T>, Panic> lift_handle(std::uint64_t handle) {
  if (auto bad = bad_object_handle(handle)) return std::unexpected(std::move(*bad));
  return Owned<T>(handle);
}

// The exported clone of an object handle: the same value with one more reference.
template <class T>
std::uint64_t clone_call(std::uint64_t handle, FfiCallStatus* status) noexcept {
  return sync_call<std::uint64_t>(status, [&]() -> CallResult<std::uint64_t> {
    if (auto bad = bad_object_handle(handle)) return std::unexpected(std::move(*bad));
    return clone_handle<T>(handle);
  });
}

// The exported free of an object handle: one reference less.
template <class T>
void free_call(std::uint64_t handle, FfiCallStatus* status) noexcept {
  sync_call<void>(status, [&]() -> CallResult<void> {
    if (auto bad = bad_object_handle(handle)) return std::unexpected(std::move(*bad));
    release_handle<T>(handle);
    return {};
  });
}

}  // namespace vesk::ffi
