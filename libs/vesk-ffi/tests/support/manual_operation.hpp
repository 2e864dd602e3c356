#pragma once

// An operation for a future that the test finishes by hand, from any thread: polling it
// before then leaves a wake-up behind, and finishing it wakes the future.

#include <memory>
#include <mutex>
#include <optional>

#include "vesk/ffi/future.hpp"

namespace vesk::ffi::testing {

template <class C>
class ManualOperation {
 public:
  using Value = Stored<C>;

  // The poll function for FfiFuture<C>::start; it shares this operation's state.
  PollFn<C> poll_fn() {
    return [state = state_](const Waker& waker) -> std::optional<Outcome<Value>> {
      std::lock_guard lock(state->mutex);
      ++state->polls;
      if (state->outcome) return std::move(*state->outcome);
      state->waker = waker;
      return std::nullopt;
    };
  }
  void finish(Outcome<Value> outcome) {
    std::optional<Waker> waker;
    {
      std::lock_guard lock(state_->mutex);
      state_->outcome = std::move(outcome);
      waker = state_->waker;
    }
    if (waker) waker->wake();
  }
  int polls() const {
    std::lock_guard lock(state_->mutex);
    return state_->polls;
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<Outcome<Value>> outcome;
    std::optional<Waker> waker;
    int polls = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vesk::ffi::testing
