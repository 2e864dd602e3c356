#pragma once

// FfiFuture: the core's holder of one asynchronous exported operation, named by a u64
// future handle and driven by the extension through poll, complete and free (and cancel).
//
// A future holds the operation (not run until the first poll), a result slot and a
// continuation slot, each under its own lock:
//
//   result slot:        Empty --poll finishes the operation--> Holding --complete--> Taken
//                       Empty --complete (too early)-----------------------------> Taken
//   continuation slot:  Empty --poll stores a callback--> Waiting --wake--> Empty
//                       Empty --wake--> Woken --poll--> Empty (callback called with 1)
//                       any --cancel (or free)--> Cancelled (a waiting callback gets 0)
//
// The operation is polled under the result slot's lock, so two polls of one future run one
// after the other; callbacks are always called with neither lock held, on the polling
// thread or on whichever thread wakes the future (a runtime worker). Each callback is
// called exactly once unless the future is never woken, cancelled or freed. The lock order
// is result slot, then continuation slot.
//
//   auto h = FfiFuture<FfiBuffer>::start([](const Waker& w) -> std::optional<Outcome<FfiBuffer>> {
//     ...  // not finished: arrange for w.wake() and return std::nullopt
//   });
//   // the extension: ffi_vesk_ffi_future_poll_buffer(h, cb, data) ... complete ... free

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "vesk/ffi/call.hpp"
#include "vesk_ffi.h"

namespace vesk::ffi {

class ContinuationSlot {
 public:
  // Stores a poll's callback; calls it at once when a wake-up or a cancel came first, and
  // calls a callback stored earlier with 1 (its poll is superseded).
  void store(FfiFutureContinuation callback, std::uint64_t data);
  // The operation can make progress: a waiting callback is called with 1, or the slot
  // remembers the wake-up for the next poll.
  void wake();
  // A waiting callback is called with 0; later polls report 0 at once.
  void cancel();
  bool cancelled() const;

 private:
  enum class State : std::uint8_t { Empty, Waiting, Woken, Cancelled };
  mutable std::mutex mutex_;
  State state_ = State::Empty;
  FfiFutureContinuation callback_ = nullptr;
  std::uint64_t data_ = 0;
};

// What an operation holds to report that it can make progress; copies may outlive the
// future (a wake-up after free reaches a cancelled slot and does nothing).
class Waker {
 public:
  explicit Waker(std::shared_ptr<ContinuationSlot> slot) : slot_(std::move(slot)) {}
  void wake() const { slot_->wake(); }

 private:
  std::shared_ptr<ContinuationSlot> slot_;
};

// The finished operation's outcome: the lowered C value, or the failure.
template <class C>
using Outcome = CallResult<C>;

// The C value of a result kind; the kind without a value holds std::monostate.
template <class C>
using Stored = std::conditional_t<std::is_void_v<C>, std::monostate, C>;

// Polls the operation once: its outcome when it has finished, else nothing (having
// arranged for a wake-up). Called under the result slot's lock, never concurrently.
template <class C>
using PollFn = std::move_only_function<std::optional<Outcome<Stored<C>>>(const Waker&)>;

// A failure stored as the call status the completion hands out.
FfiCallStatus failed_status(const CallFailure& failure) noexcept;

// The part of every future that does not depend on its result kind: a handle names a
// FutureBase, so poll, cancel and free work whichever kind's function the caller used, and a
// completion checks the kind before it takes the result.
class FutureBase {
 public:
  virtual ~FutureBase() = default;
  virtual void poll(FfiFutureContinuation callback, std::uint64_t data) = 0;
  virtual void cancel() = 0;
  // The result kind's name as the exported functions spell it ("buffer", "i8", ...).
  virtual std::string_view kind() const = 0;

  // The future a handle names, or none for handle 0.
  static FutureBase* from(std::uint64_t handle) { return reinterpret_cast<FutureBase*>(handle); }
  // Cancels, drops the operation and whatever result was not handed out, and ends the
  // handle. A runtime task the operation spawned runs on; its wake-up finds the slot
  // cancelled. Handle 0 names nothing and is ignored.
  static void free(std::uint64_t handle) {
    auto* f = from(handle);
    if (f == nullptr) return;
    f->cancel();
    delete f;
  }
};

// The name of a result kind, as in ffi_vesk_ffi_future_complete_<kind>.
template <class C>
constexpr std::string_view kind_name() {
  if constexpr (std::is_same_v<C, float>) return "f32";
  else if constexpr (std::is_same_v<C, double>) return "f64";
  else if constexpr (std::is_same_v<C, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<C, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<C, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<C, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<C, FfiBuffer>) return "buffer";
  else if constexpr (std::is_same_v<C, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<C, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<C, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<C, std::uint8_t>) return "u8";
  else return "void";
}

template <class C>
class FfiFuture final : public FutureBase {
 public:
  // What releases a result value that was never handed out (an object handle's reference);
  // none for plain values. Buffers are always released.
  using Drop = void (*)(Stored<C>&);

  // A future of `op`, not yet polled.
  static std::uint64_t start(PollFn<C> op, Drop drop = nullptr) {
    auto* f = new FfiFuture(std::move(op));
    f->drop_ = drop;
    return to_handle(f);
  }
  // A future that finished before it started (an argument could not be lifted): its
  // completion gives code 2 with the failure's message.
  static std::uint64_t failed(CallFailure failure) {
    auto* f = new FfiFuture(PollFn<C>{});
    f->result_ = failed_status(failure);
    return to_handle(f);
  }
  void poll(FfiFutureContinuation callback, std::uint64_t data) override {
    if (continuation_->cancelled()) {
      callback(data, 0);
      return;
    }
    bool ready;
    {
      std::lock_guard lock(mutex_);
      if (std::holds_alternative<Empty>(result_) && op_) {
        Waker waker(continuation_);
        try {
          if (auto outcome = op_(waker)) {
            if (*outcome) {
              result_ = std::move(**outcome);
            } else {
              result_ = failed_status(outcome->error());
            }
            op_ = nullptr;
          }
        } catch (...) {
          result_ = failed_status(Panic{panic_message(std::current_exception())});
          op_ = nullptr;
        }
      }
      ready = !std::holds_alternative<Empty>(result_);
    }
    if (ready) {
      callback(data, 0);
    } else {
      continuation_->store(callback, data);
    }
  }

  // Completes the future a handle names through the completion of kind C. A handle of 0, or
  // of a future of another kind, is refused with code 2 and the future is left as it was.
  static Stored<C> complete(std::uint64_t handle, FfiCallStatus* status) {
    auto* base = FutureBase::from(handle);
    if (base == nullptr) {
      set_failure(status, Panic{"not a future handle: 0"});
      return Stored<C>(zero_value<Stored<C>>());
    }
    auto* f = dynamic_cast<FfiFuture*>(base);
    if (f == nullptr) {
      set_failure(status, Panic{fmt::format("future {} gives {}, not {}: complete it with "
                                            "ffi_vesk_ffi_future_complete_{}",
                                            handle, base->kind(), kind_name<C>(), base->kind())});
      return Stored<C>(zero_value<Stored<C>>());
    }
    return f->complete(status);
  }

  Stored<C> complete(FfiCallStatus* status) {
    std::variant<Empty, Stored<C>, FfiCallStatus, Taken> taken{Taken{}};
    PollFn<C> dropped;
    {
      std::lock_guard lock(mutex_);
      std::swap(taken, result_);
      dropped = std::move(op_);
      op_ = nullptr;
    }
    if (auto* v = std::get_if<Stored<C>>(&taken)) return std::move(*v);
    if (auto* s = std::get_if<FfiCallStatus>(&taken)) {
      if (status != nullptr) {
        *status = *s;
      } else {
        release(s->error_buffer);  // nowhere to report it
      }
    } else if (status != nullptr) {
      status->code = 3;
    }
    return Stored<C>(zero_value<Stored<C>>());
  }

  void cancel() override { continuation_->cancel(); }
  std::string_view kind() const override { return kind_name<C>(); }

  ~FfiFuture() override {
    if (auto* s = std::get_if<FfiCallStatus>(&result_)) release(s->error_buffer);
    if constexpr (std::is_same_v<C, FfiBuffer>) {
      if (auto* b = std::get_if<FfiBuffer>(&result_)) release(*b);
    }
    if (drop_ != nullptr) {
      if (auto* v = std::get_if<Stored<C>>(&result_)) drop_(*v);
    }
  }

 private:
  struct Empty {};
  struct Taken {};

  explicit FfiFuture(PollFn<C> op)
      : continuation_(std::make_shared<ContinuationSlot>()), op_(std::move(op)) {}
  static std::uint64_t to_handle(FfiFuture* f) {
    return reinterpret_cast<std::uint64_t>(static_cast<FutureBase*>(f));
  }

  std::shared_ptr<ContinuationSlot> continuation_;
  std::mutex mutex_;  // the result slot and the operation
  PollFn<C> op_;
  Drop drop_ = nullptr;
  std::variant<Empty, Stored<C>, FfiCallStatus, Taken> result_;
};

}  // namespace vesk::ffi
