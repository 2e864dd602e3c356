#pragma once

// Server-sent events: the text format of a workspace's event stream, read from byte chunks
// as they arrive. A chunk may end anywhere, in the middle of a line or of a UTF-8 sequence;
// the parser keeps the unfinished line for the next chunk and hands back each event as soon
// as the empty line that ends it has arrived:
//
//   sse::SseParser parser;  // one per connection: nothing carries over to the next
//   for (auto chunk : body) {
//     auto events = parser.feed(chunk);
//     if (!events) return events.error();  // the stream is over
//     for (auto& e : *events) handle(e.event, e.data);
//   }
//
// Only a line feed ends a line (one carriage return before it is dropped). Lines are decoded
// as UTF-8, each maximal ill-formed subpart becoming one U+FFFD (E2 82 41 reads as U+FFFD
// then "A"). The fields "data" (appended, joined by a
// line feed) and "event" (the last one wins) are collected; an empty line dispatches them
// when there is data or a name. Comments (":" first), "id", "retry" and every other field
// are ignored; field names are compared with case. The end of the stream dispatches nothing.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/core/error.hpp"

namespace vesk::core::sse {

struct SseEvent {
  std::string event;  // never empty: "message" when the stream named none
  std::string data;   // possibly empty
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class SseParser {
 public:
  // A line (finished or not) longer than this many bytes, or an event whose data grows
  // longer, ends the stream: the server cannot make the parser's memory grow without bound.
  static constexpr std::size_t kLineLimit = std::size_t{1} << 20;
  static constexpr std::size_t kDataLimit = std::size_t{1} << 20;

  // The events these bytes complete, in stream order (possibly none). Fails with
  // CoreError::Network when a limit is passed; the stream must then be given up (the
  // events completed earlier in the same call are dropped with it).
  Result<std::vector<SseEvent>> feed(std::span<const std::byte> bytes);
  Result<std::vector<SseEvent>> feed(std::string_view bytes);

 private:
  // Handles one complete line, without its line feed. False when the data limit is passed.
  bool line(std::string_view raw, std::vector<SseEvent>& out);

  std::string buffer_;  // an unfinished line: bytes without a line feed
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::string decoded_;  // scratch space for one decoded line
};

}  // namespace vesk::core::sse
