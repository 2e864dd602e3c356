// The sync loop's event-stream watchers: one task per attached workspace keeps the
// workspace's event stream open and asks the loop for a pull (through `stream_wake`) when the
// stream says the change feed has moved past the stored cursor. A watcher only reads the
// workspace's row; it moves no journal state and sends no sync event.
//
// Locks: the state database's, for each row read (at most one for each look at what arrived);
// and a mutex of each connection's own that hands what the parsed events ask from the
// transport's thread to the watcher's task (never held across a wait).

#include "sync/streams.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <cstdint>
#include <iterator>
#include <limits>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "engine/inner.hpp"
#include "vesk/core/log.hpp"
#include "vesk/types/json.hpp"

namespace vesk::core::sync {

using namespace asio::experimental::awaitable_operators;
using runtime::Task;

namespace {

// What the transport's thread hands to the watcher's task: what the events parsed so far ask
// for (bounded, see EventQueue), or the parser's failure. The parser itself is used on the
// transport's thread only.
struct Feed {
  explicit Feed(runtime::Executor ex) : ready(std::move(ex)) {}

  std::mutex mu;
  EventQueue queue;                  // under mu
  std::optional<CoreError> failure;  // under mu
  runtime::WakeSignal ready;
  bool doubted = false;  // the watcher's task's: see asks_pull
  sse::SseParser parser;

  // Parses one piece of the body; false ends the transfer.
  bool take(std::span<const std::byte> bytes) {
    auto parsed = parser.feed(bytes);
    bool news = true;
    {
      std::lock_guard lock(mu);
      if (!parsed) {
        failure = std::move(parsed.error());
      } else {
        news = queue.add(*parsed);
      }
    }
    if (news) ready.notify();
    return parsed.has_value();
  }

  EventQueue::Batch drain() {
    std::lock_guard lock(mu);
    return queue.take();
  }
};

// One look at what arrived: the stored cursor is read once, and only when a position needs it.
void handle(const Engine& engine, const Signal& stream_wake, const Id& workspace_id,
            const EventQueue::Batch& batch, bool& doubted) {
  if (batch.empty()) return;
  std::optional<std::int64_t> cursor;
  if (batch.highest) cursor = stored_cursor(engine, workspace_id);
  if (asks_pull(batch, cursor, doubted)) stream_wake->notify();
}

// Handles the events as they come, until it is given up.
Task<void> pump(Engine engine, std::shared_ptr<Feed> feed, Signal stream_wake, Id workspace_id) {
  for (;;) {
    const bool woken = co_await feed->ready.wait();
    if (!woken) co_return;
    handle(engine, stream_wake, workspace_id, feed->drain(), feed->doubted);
  }
}

// A refused session or a plan refusal: the service will not take the stream for a while.
bool refused(const CoreError& error) {
  return error.is<CoreError::NotSignedIn>() || error.is<CoreError::Plan>();
}

// Whether the task running this was aborted.
Task<bool> aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

std::optional<std::int64_t> event_seq(std::string_view data) {
  auto value = types::json::read_value(data);
  if (!value) return std::nullopt;
  const types::json::Value* seq = value->find("seq");
  if (seq == nullptr) return std::nullopt;
  if (const auto* n = seq->get_if<std::int64_t>()) return *n;
  if (const auto* n = seq->get_if<std::uint64_t>()) {
    if (*n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*n);
    }
  }
  return std::nullopt;
}

EventAsk read_event(const sse::SseEvent& event) {
  if (event.event == "lagged") return {EventAsk::Kind::Pull};
  if (event.event != "seq") return {};
  auto seq = event_seq(event.data);
  if (!seq) return {EventAsk::Kind::Pull};
  return {EventAsk::Kind::Position, *seq};
}

std::optional<std::int64_t> stored_cursor(const Engine& engine, const Id& workspace_id) {
  auto row = engine.workspace(workspace_id);
  if (!row || !*row) return std::nullopt;
  return (*row)->last_seq;
}

bool asks_pull(const EventQueue::Batch& batch, std::optional<std::int64_t> cursor,
               bool& doubted) {
  const bool news = batch.highest && cursor && *batch.highest > *cursor;
  const bool doubt =
      batch.doubt || (batch.highest && (!cursor || *batch.lowest < *cursor));
  if (!news && (!doubt || doubted)) return false;
  // The pull asked now covers whatever doubt came with it.
  doubted = true;
  return true;
}

bool wants_pull(const Engine& engine, const Id& workspace_id, const sse::SseEvent& event) {
  EventQueue queue;
  queue.add({event});
  const auto batch = queue.take();
  std::optional<std::int64_t> cursor;
  if (batch.highest) cursor = stored_cursor(engine, workspace_id);
  bool doubted = false;
  return asks_pull(batch, cursor, doubted);
}

bool EventQueue::add(const std::vector<sse::SseEvent>& events) {
  bool news = false;
  for (const auto& e : events) {
    const EventAsk ask = read_event(e);
    if (ask.kind == EventAsk::Kind::Nothing) continue;
    news = true;
    if (ask.kind == EventAsk::Kind::Pull) {
      held_.doubt = true;
      continue;
    }
    held_.lowest = held_.lowest ? std::min(*held_.lowest, ask.seq) : ask.seq;
    held_.highest = held_.highest ? std::max(*held_.highest, ask.seq) : ask.seq;
  }
  return news;
}

EventQueue::Batch EventQueue::take() { return std::exchange(held_, {}); }

Task<Result<void>> read_stream(Engine engine, Signal stream_wake, Id workspace_id) {
  auto feed = std::make_shared<Feed>(co_await asio::this_coro::executor);
  auto call = engine.inner()->api.events(
      workspace_id, [feed](std::span<const std::byte> bytes) { return feed->take(bytes); });
  auto events = pump(engine, feed, stream_wake, workspace_id);
  auto ended = co_await (std::move(call) || std::move(events));
  // The events of the last pieces may not have been handled when the body ended.
  handle(engine, stream_wake, workspace_id, feed->drain(), feed->doubted);
  {
    std::lock_guard lock(feed->mu);
    if (feed->failure) co_return std::unexpected(std::move(*feed->failure));
  }
  if (ended.index() == 0) co_return std::move(std::get<0>(ended));
  // The pump ends first only when the whole read was given up.
  co_return std::unexpected(CoreError::Network{"the event stream was given up"});
}

Task<void> watch_events(Engine engine, runtime::Watch<bool>::Receiver stop, Signal stream_wake,
                        Id workspace_id, SyncConfig config, runtime::Draw draw) {
  auto clock = engine.inner()->clock;
  const runtime::Backoff backoff{.base = config.stream_backoff,
                                 .cap = config.stream_backoff_max,
                                 .max_doublings = 62,
                                 .jitter = runtime::Backoff::Jitter::Spread,
                                 .draw = std::move(draw)};
  std::int64_t failures = 0;  // the current delay is backoff.grown(failures)
  for (;;) {
    const auto started = clock->now();
    auto stream = read_stream(engine, stream_wake, workspace_id);
    auto stopped = stop.changed();
    auto ended = co_await (std::move(stream) || std::move(stopped));
    if (ended.index() == 1 || co_await aborted()) co_return;
    const Result<void>& outcome = std::get<0>(ended);
    runtime::Backoff::Duration wait{};
    if (outcome) {
      failures = 0;
      wait = backoff.delay(0);
    } else {
      log::emit(
          log::Level::Debug, kLogTarget, "event stream dropped",
          {{"workspace", fmt::format("{}", workspace_id)}, {"error", outcome.error().message()}});
      // A connection that lived long was no rapid failure: the delays start again.
      if (clock->now() - started > config.stream_backoff_max) failures = 0;
      wait = refused(outcome.error()) ? backoff.jittered(config.stream_backoff_max)
                                      : backoff.delay(failures);
    }
    auto slept = clock->sleep_for(std::chrono::duration_cast<Duration>(wait));
    auto stopped_waiting = stop.changed();
    auto woke = co_await (std::move(slept) || std::move(stopped_waiting));
    if (woke.index() == 1 || co_await aborted()) co_return;
    if (!outcome) failures = std::min<std::int64_t>(failures + 1, 62);
  }
}

void Loop::ensure_streams() {
  auto listed = engine.workspaces();
  if (!listed) return;  // tried again next turn
  // A watcher that ended for any reason is replaced.
  std::erase_if(streams, [](const auto& entry) { return entry.second.finished(); });
  for (const auto& ws : *listed) {
    if (streams.contains(ws.id)) continue;
    streams.emplace(ws.id,
                    TaskHandle::spawn(watch_events(engine, stop, stream_wake, ws.id, config)));
  }
}

}  // namespace vesk::core::sync
