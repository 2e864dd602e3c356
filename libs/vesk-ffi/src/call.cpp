// The guard's reporting, argument lifting and the continuation slot of futures.

#include "vesk/ffi/call.hpp"

#include <stdexcept>

#include "vesk/ffi/future.hpp"

namespace vesk::ffi {

// Fills a fresh status through set_failure, so a failure is encoded the same way here as in a
// status the caller passed. The error buffer leaves with the returned value and belongs to whoever
// takes it.
FfiCallStatus failed_status(const CallFailure& failure) noexcept {
  FfiCallStatus status{0, FfiBuffer{0, 0, nullptr}};
  set_failure(&status, failure);
  return status;
}

// An FfiError gives code 1 with the encoded error, a Panic gives code 2 with its bare message.
// Nothing may leave this noexcept function, so an encoding that throws ends as code 2 with a null
// buffer.
void set_failure(FfiCallStatus* status, const CallFailure& failure) noexcept {
  if (status == nullptr) return;  // the caller gave nowhere to report it
  if (const auto* e = std::get_if<FfiError>(&failure)) {
    status->code = 1;
    try {
      status->error_buffer = lower(*e);
      return;
    } catch (...) {
      // Not even the error could be encoded: report that as a failure inside the core.
      status->code = 2;
      status->error_buffer = FfiBuffer{0, 0, nullptr};
      return;
    }
  }
  status->code = 2;
  try {
    status->error_buffer = lower_text(std::get<Panic>(failure).message);
  } catch (...) {
    status->error_buffer = FfiBuffer{0, 0, nullptr};
  }
}

// Copying what() into a string can itself throw. The outer try catches that, since an exception
// leaving a noexcept function would end the process.
std::string panic_message(std::exception_ptr e) noexcept {
  try {
    try {
      std::rethrow_exception(std::move(e));
    } catch (const std::exception& ex) {
      return ex.what();
    } catch (...) {
    }
    return "Unknown panic!";
  } catch (...) {
    return {};  // the text itself could not be copied
  }
}

Panic arg_failure(std::string_view name, std::string_view reason) {
  return Panic{fmt::format("Failed to convert arg '{}':\n{}", name, reason)};
}

// Refused content, such as ill-formed UTF-8, becomes an FfiError and so code 1. Other lifting
// failures become a Panic and so code 2.
CallFailure arg_failure(std::string_view name, const LiftFailure& failure) {
  if (failure.refused) {
    return FfiError{FfiError::Kind::Invalid, fmt::format("{}: {}", name, failure.message)};
  }
  return arg_failure(name, failure.message);
}

// Keeps the message but turns an FfiError into a Panic, so the caller sees code 2 instead of 1.
Panic undeclared(const CallFailure& failure) {
  if (const auto* e = std::get_if<FfiError>(&failure)) return Panic{e->message};
  return std::get<Panic>(failure);
}

std::expected<std::string, CallFailure> lift_text_arg(std::string_view name, FfiBuffer buf) {
  auto text = lift_text_checked(buf);
  if (!text) return std::unexpected(arg_failure(name, text.error()));
  return std::move(*text);
}

std::expected<bool, Panic> lift_bool_arg(std::string_view name, std::int8_t v) {
  if (v == 0 || v == 1) return v == 1;
  return std::unexpected(arg_failure(name, "unexpected byte for Boolean"));
}

// ---------------------------------------------------------------------------------------
// Continuation slot

void ContinuationSlot::store(FfiFutureContinuation callback, std::uint64_t data) {
  // The callback is picked under the lock and called after it, because it may come straight back
  // into this slot and need mutex_.
  FfiFutureContinuation call = nullptr;
  std::uint64_t call_data = 0;
  std::int8_t result = 1;
  {
    std::lock_guard lock(mutex_);
    switch (state_) {
      case State::Empty:
        state_ = State::Waiting;
        callback_ = callback;
        data_ = data;
        return;
      case State::Woken:
        state_ = State::Empty;
        call = callback;
        call_data = data;
        break;
      // The state stays Cancelled, so a later store is also answered at once with 0.
      case State::Cancelled:
        call = callback;
        call_data = data;
        result = 0;
        break;
      // The new pair takes the place, and the displaced callback is called with its own data and
      // result 1, so its waiter is not left hanging.
      case State::Waiting:
        call = std::exchange(callback_, callback);
        call_data = std::exchange(data_, data);
        break;
    }
  }
  call(call_data, result);
}

void ContinuationSlot::wake() {
  FfiFutureContinuation call = nullptr;
  std::uint64_t data = 0;
  {
    std::lock_guard lock(mutex_);
    switch (state_) {
      case State::Empty:
        state_ = State::Woken;
        return;
      case State::Waiting:
        state_ = State::Empty;
        call = std::exchange(callback_, nullptr);
        data = data_;
        break;
      // Wakes do not add up: two before a store leave one Woken, which that store uses up.
      case State::Woken:
      case State::Cancelled:
        return;
    }
  }
  call(data, 1);
}

void ContinuationSlot::cancel() {
  FfiFutureContinuation call = nullptr;
  std::uint64_t data = 0;
  {
    std::lock_guard lock(mutex_);
    // A repeated cancel finds Cancelled here and calls nothing.
    if (state_ == State::Waiting) {
      call = std::exchange(callback_, nullptr);
      data = data_;
    }
    state_ = State::Cancelled;
  }
  if (call != nullptr) call(data, 0);
}

bool ContinuationSlot::cancelled() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Cancelled;
}

}  // namespace vesk::ffi
