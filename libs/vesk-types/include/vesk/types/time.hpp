#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vesk::types {

// An instant read from RFC 3339 text, with the zone offset it was written in.
struct Timestamp {
  std::int64_t unix_seconds = 0;   // seconds since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;         // 0 ..= 999'999'999
  std::int32_t offset_seconds = 0; // the zone offset of the text, east positive

  // YYYY-MM-DD, one separator byte, HH:MM:SS, an optional fraction (digits past the ninth
  // are read and dropped), then `Z`/`z` or ±HH:MM. A leap second (:60) is accepted only at
  // 23:59:60 UTC on the last day of a month and held as 23:59:59.999999999.
  static std::expected<Timestamp, std::string> parse(std::string_view text);

  // RFC 3339 in the zone the time was read in: "Z" for offset zero, the fraction only when
  // there is one, without trailing zeros.
  std::string to_string() const;

  std::int64_t unix_millis() const {
    return unix_seconds * 1000 + static_cast<std::int64_t>(nanos / 1'000'000);
  }

  // Ordering compares instants; the offset does not take part in it.
  friend std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b) {
    if (auto c = a.unix_seconds <=> b.unix_seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos &&
           a.offset_seconds == b.offset_seconds;
  }
};

}  // namespace vesk::types
