#pragma once

// The task that turns the sync loop's events into notices for a listener, one at a time in
// the order they were sent, on the runtime worker that runs it.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vesk/core/log.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/core/sync.hpp"
#include "vesk/ffi/client.hpp"

namespace vesk::ffi::detail {

// The notice of a sync loop event, or none for an event the extension is not told about.
std::optional<SyncNotice> sync_notice(const core::sync::SyncEvent& event,
                                      const core::engine::Engine& engine,
                                      const std::string& web_url);

// Calls the listener; a failure is logged and the next notice goes on.
inline void deliver(SyncListener& listener, SyncNotice notice) {
  try {
    listener.notice(std::move(notice));
  } catch (const std::exception& e) {
    core::log::emit(core::log::Level::Error, "vesk_ffi", "listener call failed",
                    {{"error", e.what()}});
  } catch (...) {
    core::log::emit(core::log::Level::Error, "vesk_ffi", "listener call failed",
                    {{"error", "unknown failure"}});
  }
}

// What a listener that missed events needs to read everything again: Changed for every
// attached workspace and PlanChanged with the current plan. A read that fails leaves its
// part out (and is logged).
inline void catch_up(const core::engine::Engine& engine, const std::string& web_url,
                     SyncListener& listener) {
  if (auto workspaces = engine.workspaces()) {
    for (const auto& ws : *workspaces) {
      deliver(listener, SyncNotice{SyncNotice::Changed{ws.id.to_string()}});
    }
  } else {
    core::log::emit(core::log::Level::Warn, "vesk_ffi", "reading the workspaces",
                    {{"error", workspaces.error().message()}});
  }
  if (auto status = engine.plan_status()) {
    deliver(listener, SyncNotice{SyncNotice::PlanChanged{plan_record(*status, web_url)}});
  } else {
    core::log::emit(core::log::Level::Warn, "vesk_ffi", "reading the plan state",
                    {{"error", status.error().message()}});
  }
}

// Receives until the channel closes. `to_notice(event, engine, web_url)` gives the notice of
// an event, or none for an event without one.
template <class Event, class ToNotice>
core::runtime::Task<void> forward(typename core::runtime::Broadcast<Event>::Receiver events,
                                  core::engine::Engine engine, std::string web_url,
                                  std::shared_ptr<SyncListener> listener, ToNotice to_notice) {
  using Received = typename core::runtime::Broadcast<Event>::Received;
  for (;;) {
    std::optional<Received> got = co_await events.recv();
    if (!got || std::holds_alternative<core::runtime::Closed>(*got)) co_return;
    if (const auto* lagged = std::get_if<core::runtime::Lagged>(&*got)) {
      core::log::emit(core::log::Level::Warn, "vesk_ffi", "notice forwarding fell behind",
                      {{"missed", std::to_string(lagged->missed)}});
      catch_up(engine, web_url, *listener);
      continue;
    }
    std::optional<SyncNotice> notice = to_notice(std::get<0>(*got), engine, web_url);
    if (notice) deliver(*listener, std::move(*notice));
  }
}

}  // namespace vesk::ffi::detail
