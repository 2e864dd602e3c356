#pragma once

// The event-stream watchers' pieces, apart from the loop so that they can be run and tested
// on their own.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vesk/core/engine.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/core/sse.hpp"
#include "vesk/core/sync.hpp"

namespace vesk::core::sync {

// The change-feed position a "seq" event carries: the member "seq" of its JSON data, an
// integer that fits in 64 signed bits; none for anything else (no JSON, no such member, a
// fraction, a text, an integer out of range).
std::optional<std::int64_t> event_seq(std::string_view data);

// What one event of a workspace's stream asks of the loop before the stored cursor is looked
// at: nothing (any name but "seq" and "lagged"), a pull whatever the cursor ("lagged", or a
// "seq" whose position cannot be read), or a comparison of its position with the cursor.
struct EventAsk {
  enum class Kind : std::uint8_t { Nothing, Pull, Position };
  Kind kind = Kind::Nothing;
  std::int64_t seq = 0;  // Position: the feed position the event carries
};
EventAsk read_event(const sse::SseEvent& event);

// The workspace's stored cursor; none when its row cannot be read or it is not attached.
std::optional<std::int64_t> stored_cursor(const Engine& engine, const Id& workspace_id);

// What the transport's thread hands to the watcher's task between two looks, in the same
// small room however many events come: whether some event left the feed's position in doubt
// ("lagged", a "seq" whose position cannot be read) and the lowest and highest positions the
// events carried.
class EventQueue {
 public:
  struct Batch {
    bool doubt = false;
    std::optional<std::int64_t> lowest;
    std::optional<std::int64_t> highest;
    bool empty() const { return !doubt && !highest; }
  };

  // Adds what the events ask. True when the watcher has something new to look at.
  bool add(const std::vector<sse::SseEvent>& events);
  // Everything added since the last take, leaving the queue empty.
  Batch take();

 private:
  Batch held_;
};

// Whether one look at what a connection delivered asks the loop for a pull, given the stored
// cursor (none when it could not be read or the workspace is not attached). A position above
// the cursor is news and asks every time. Doubt asks once a connection: a lag, an unreadable
// position, a position below the cursor (the feed may have started again) or a cursor that
// can't be read. `doubted` is the connection's record that a pull was asked since it opened;
// doubt after that folds into it, so a flood costs one pull, not one a look. Later news still
// comes as positions above the cursor, and the periodic pull covers the rest.
bool asks_pull(const EventQueue::Batch& batch, std::optional<std::int64_t> cursor,
               bool& doubted);

// Whether an event, the first of a connection, asks the loop for a pull: "lagged" always;
// "seq" unless it carries exactly the workspace's stored cursor (an unreadable position, a
// failed read and a workspace that is not attached all count as doubt); any other event
// never. Reads the workspace's row for a "seq" event.
bool wants_pull(const Engine& engine, const Id& workspace_id, const sse::SseEvent& event);

// One connection of the workspace's event stream, read until it ends: each look whose events
// ask for a pull (asks_pull) raises `stream_wake`. Ends cleanly with the body, else with the failure of the
// request, of the body or of the parser (a line or an event's data over its limit). Every
// connection has a parser of its own: nothing unfinished carries over to the next one.
runtime::Task<Result<void>> read_stream(Engine engine, Signal stream_wake, Id workspace_id);

// The watcher of one workspace: connects, reads, and after every end of a stream connects
// again after a jittered delay (`draw` makes the jitter) until the stop flag changes, its
// sending end is gone or the task is aborted. The delay starts at `stream_backoff` and
// doubles after each failed connection up to `stream_backoff_max`; a clean end, or a failure
// of a connection that lived longer than `stream_backoff_max`, starts it again; a refused
// session or plan waits `stream_backoff_max`. It never emits an event and never reports a
// failure to the loop: all it does is raise `stream_wake`. Sleeps on the engine's clock.
runtime::Task<void> watch_events(Engine engine, runtime::Watch<bool>::Receiver stop,
                                 Signal stream_wake, Id workspace_id, SyncConfig config,
                                 runtime::Draw draw = runtime::random_draw);

}  // namespace vesk::core::sync
