#pragma once

// The state behind every Engine handle. Immutable after opening except through its locks:
// `db` (the database's own lock), `cache` (its one-permit lock), `pass_lock`, `gate` and
// `fault` (ordinary mutexes held for field reads and writes only).

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "vesk/core/api.hpp"
#include "vesk/core/cache.hpp"
#include "vesk/core/engine.hpp"
#include "vesk/core/fault.hpp"
#include "vesk/core/plan.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/core/state.hpp"
#include "vesk/core/transfers.hpp"

namespace vesk::core::engine {

// The engine's log target.
inline constexpr std::string_view kTarget = "vesk_core::engine";

struct Inner {
  // ----- built at opening (open.cpp) --------------------------------------------------------

  Inner(StateDb db, ContentCache cache, api::ApiClient api, plan::PlanGate gate,
        const EngineConfig& config, std::shared_ptr<runtime::Clock> clock)
      : db(std::move(db)),
        cache(std::move(cache)),
        api(std::move(api)),
        transfers(config.transfer_slots, config.retry, clock),
        gate(std::move(gate)),
        fault(config.fault),
        plan_hold(config.plan_hold),
        parallelism(config.parallelism == 0 ? 1 : config.parallelism),
        session(config.session),
        clock(std::move(clock)) {}

  StateDb db;
  ContentCache cache;
  api::ApiClient api;
  // Transfer slots (at least one) and the retry loop of calls.
  transfers::Transfers transfers;
  // At most one journal pass at a time; held across the whole pass.
  runtime::AsyncLock pass_lock;
  // Wakes the sync loop's journal runner; a wake given while nobody waits is kept.
  runtime::WakeSignal journal_wake;
  // Wakes the sync loop when a workspace has been attached, so that its event-stream watcher
  // starts at once rather than with the next turn; a wake given while nobody waits is kept.
  runtime::WakeSignal attach_wake;
  plan::SharedGate gate;
  fault::FaultSlot fault;
  // How long a newly placed plan hold lasts.
  std::chrono::nanoseconds plan_hold;
  // Parts or chunks of one upload sent at once; at least 1.
  std::uint32_t parallelism;
  std::optional<Id> session;
  // Steady time of the engine's waits.
  std::shared_ptr<runtime::Clock> clock;

  // ----- later groups add their fields below, one commented block each ----------------------

  // ----- folder listings (server.cpp) ---------------------------------------------------------

  // The number of the last listing staged: each listing stages under a number of its own.
  std::atomic<std::int64_t> listings{0};
};

// Whether a task's cancellation state says it was given up (its pass abandoned). Read it with
// `co_await asio::this_coro::cancellation_state`, which never throws, unlike awaiting another
// task after a cancellation.
inline bool was_given_up(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}
// What an operation given up with its pass answers in place of settling (nobody reads it).
inline CoreError gave_up() { return CoreError::Network{std::string("the operation was given up")}; }

}  // namespace vesk::core::engine
