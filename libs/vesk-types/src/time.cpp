/*
 * Converts between RFC 3339 style text and a timestamp held as UTC seconds, nanoseconds and the
 * original offset. Parsing first settles the shape of the whole text, then checks ranges, and only
 * then does calendar arithmetic, which relies on a valid month and day. Printing adds the offset
 * back, so the local time that was read is shown again. Both directions go through a day count
 * relative to 1970-01-01.
 */
#include "vesk/types/time.hpp"

#include <fmt/format.h>

namespace vesk::types {
namespace {

// Counts days from 1970-01-01, negative before it. Years run from March, which puts the leap day
// last, and are grouped in eras of 400 years or 146097 days. For 1970-01-01, y becomes 1969, era
// 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down and keep yoe
  // within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

// Inverse of days_from_civil, using the same March-based years and eras.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing by 365. On the last day of an era, doe
  // 146096, they give 146096 - 100 + 4 - 1 = 145999, so yoe is 399; without the final term it
  // would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year, hence the added one.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m within 1 to 12, since it indexes the table with m - 1.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads text from left to right. A failed read leaves the position where it was, and digits also
// leaves its output untouched.
class Cursor {
 public:
  explicit Cursor(std::string_view t, std::size_t at = 0) : t_(t), i_(at) {}

  // Reads exactly n ASCII digits.
  bool digits(std::size_t n, unsigned& out) {
    if (i_ + n > t_.size()) return false;
    unsigned v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = t_[i_ + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    i_ += n;
    out = v;
    return true;
  }
  bool literal(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool any_byte() {
    if (i_ >= t_.size()) return false;
    ++i_;
    return true;
  }
  // The -1 at the end equals no byte value, so callers can compare without a separate end check.
  int peek() const { return i_ < t_.size() ? static_cast<unsigned char>(t_[i_]) : -1; }
  void advance() { ++i_; }
  bool at_end() const { return i_ == t_.size(); }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

// "YYYY-MM-DD?hh:mm:ss" at the start of t (any byte between the date and the time).
bool whole_date_time(std::string_view t, unsigned& year, unsigned& month, unsigned& day,
                     unsigned& hour, unsigned& minute, unsigned& second) {
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':') return false;
  unsigned bad = 0;
  auto digit = [&](std::size_t i) {
    // A byte below '0' wraps to a huge unsigned value, so the single test against 9 catches both
    // sides. Errors gather in bad, and the outputs are meaningless when the result is false.
    const unsigned d = static_cast<unsigned char>(t[i]) - unsigned{'0'};
    bad |= d > 9;
    return d;
  };
  auto two = [&](std::size_t i) { return digit(i) * 10 + digit(i + 1); };
  year = two(0) * 100 + two(2);
  month = two(5);
  day = two(8);
  hour = two(11);
  minute = two(14);
  second = two(17);
  return bad == 0;
}

std::unexpected<std::string> component(std::string_view name) {
  return std::unexpected(fmt::format("the '{}' component could not be parsed", name));
}
std::unexpected<std::string> out_of_range(std::string_view name, unsigned lo, unsigned hi) {
  return std::unexpected(fmt::format("{} must be in the range {}..={}", name, lo, hi));
}
std::unexpected<std::string> bad_literal() {
  return std::unexpected(std::string("a character literal was not valid"));
}

}  // namespace

std::expected<Timestamp, std::string> Timestamp::parse(std::string_view text) {
  unsigned year, month, day, hour, minute, second;
  // The date and time of day, "YYYY-MM-DD?hh:mm:ss", at once when they are well-formed; the
  // general way below names what is wrong when they are not.
  Cursor c(text, 19);
  if (!whole_date_time(text, year, month, day, hour, minute, second)) {
    // The cursor started past the date and time, so it goes back to the beginning. These reads
    // demand the same shape as the fast check, so one of them fails and names the first problem.
    c = Cursor(text);
    if (!c.digits(4, year)) return component("year");
    if (!c.literal('-')) return bad_literal();
    if (!c.digits(2, month)) return component("month");
    if (!c.literal('-')) return bad_literal();
    if (!c.digits(2, day)) return component("day");
    if (!c.any_byte()) return bad_literal();
    if (!c.digits(2, hour)) return component("hour");
    if (!c.literal(':')) return bad_literal();
    if (!c.digits(2, minute)) return component("minute");
    if (!c.literal(':')) return bad_literal();
    if (!c.digits(2, second)) return component("second");
  }

  std::uint32_t nanos = 0;
  if (c.literal('.')) {
    int n = 0;
    while (c.peek() >= '0' && c.peek() <= '9') {
      // Digits after the ninth are consumed but dropped, which truncates rather than rounds.
      // Shorter fractions are scaled up below: ".5" gives 5, then eight tens make 500000000.
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(c.peek() - '0');
      ++n;
      c.advance();
    }
    if (n == 0) return component("subsecond");
    for (; n < 9; ++n) nanos *= 10;
  }

  std::int32_t offset = 0;
  int z = c.peek();
  if (z == 'Z' || z == 'z') {
    c.advance();
  } else if (z == '+' || z == '-') {
    c.advance();
    unsigned oh, om;
    if (!c.digits(2, oh)) return component("offset hour");
    if (!c.literal(':')) return bad_literal();
    if (!c.digits(2, om)) return component("offset minute");
    if (oh > 23) return out_of_range("offset hour", 0, 23);
    if (om > 59) return out_of_range("offset minute", 0, 59);
    // "-05:30" gives 19800 seconds, negated to -19800.
    offset = static_cast<std::int32_t>(oh * 3600 + om * 60) * (z == '-' ? -1 : 1);
  } else {
    return component("offset hour");
  }
  if (!c.at_end()) {
    return std::unexpected(
        std::string("unexpected trailing characters; the end of input was expected"));
  }

  // The month must be checked before the day, because days_in_month uses it as an index.
  if (month < 1 || month > 12) return out_of_range("month", 1, 12);
  if (day < 1 || day > days_in_month(year, month)) {
    return out_of_range("day", 1, days_in_month(year, month));
  }
  if (hour > 23) return out_of_range("hour", 0, 23);
  if (minute > 59) return out_of_range("minute", 0, 59);
  bool leap = second == 60;
  if (second > 60) return out_of_range("second", 0, 59);
  // Second 60 is stored as the last nanosecond of second 59, whatever fraction was given.
  if (leap) {
    second = 59;
    nanos = 999'999'999;
  }

  std::int64_t local = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                       second;
  // Local time is ahead of UTC by the offset: midnight on 1970-01-01 at +01:00 gives -3600.
  std::int64_t utc = local - offset;
  if (leap) {
    // Only 23:59:60 UTC on the last day of a month can be a leap second.
    std::int64_t days = utc >= 0 ? utc / 86400 : (utc - 86399) / 86400;
    std::int64_t secs = utc - days * 86400;
    Civil d = civil_from_days(days);
    // The test uses the UTC date, so 00:59:60+01:00 on 1 January passes as 23:59:60 on 31
    // December.
    if (secs != 86399 || d.d != days_in_month(d.y, d.m)) return out_of_range("second", 0, 59);
  }
  return Timestamp{utc, nanos, offset};
}

std::string Timestamp::to_string() const {
  std::int64_t local = unix_seconds + offset_seconds;
  // Rounds down so that secs stays within 0 to 86399: local -1 gives day -1 and second 86399.
  std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  std::int64_t secs = local - days * 86400;
  Civil d = civil_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", d.y, d.m, d.d, secs / 3600,
                                secs / 60 % 60, secs % 60);
  if (nanos) {
    std::string frac = fmt::format("{:09}", nanos);
    // Trailing zeros go, so 500000000 prints as ".5"; nanos is nonzero here, so a digit always
    // remains.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.' + frac;
  }
  if (offset_seconds == 0) return out + 'Z';
  // The sign is printed separately, so the hour and minute come from the magnitude: -19800 prints
  // as "-05:30".
  std::int32_t off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return out + fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', off / 3600,
                           off / 60 % 60);
}

}  // namespace vesk::types
