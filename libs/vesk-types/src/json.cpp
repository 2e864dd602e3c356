/*
 * Reads JSON text with a forward-moving cursor and writes JSON by appending to a string. A peek
 * skips white space and shows the next byte; the readers consume from there. The first failure is
 * kept with its position, and later reads return false. Lists and objects are opened, walked until
 * no item is left, then closed, with the nesting depth counted along the way. Values can be read
 * into typed fields, built into a tree, or skipped with a syntax check alone.
 */
#include "vesk/types/json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vesk/types/utf8.hpp"

namespace vesk::types {

std::string ReadError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace json {
namespace {

// Bytes that end the fast scan of a string: the quote, the backslash and control bytes.
constexpr std::array<bool, 256> kStringStop = [] {
  // write_string uses the same table: the bytes that end the scan are those it escapes, so a
  // change here affects reading and writing. 0x7F and bytes from 0x80 up are not in it.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// Skips bytes that need no attention inside a string, sixteen at a time (eight where SSE2 is
// not there); `high` collects whether any byte at or above 0x80 went by (only then is UTF-8
// checked): its bit 0x80 is set in some byte when one did.
[[gnu::always_inline]] inline const char* scan_plain(const char* p, const char* end,
                                                    std::uint64_t& high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A control byte is one at most 0x1F: unsigned, max(w, 0x1F) is then 0x1F.
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)),
        _mm_cmpeq_epi8(_mm_max_epu8(w, control), control));
    const auto stops = static_cast<unsigned>(_mm_movemask_epi8(stop));
    const auto highs = static_cast<unsigned>(_mm_movemask_epi8(w));
    if (stops != 0) {
      // Only bytes before the stop belong to the string: with stops at 0b1000, at is 3 and the
      // mask 0b111 leaves out the quote and whatever follows it.
      const int at = std::countr_zero(stops);
      if (highs & ((1u << at) - 1)) high |= 0x80;
      return p + at;
    }
    if (highs) high |= 0x80;
    p += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // Nonzero exactly when x holds a zero byte. XOR with a repeated character turns that character
    // into zero. A borrow can also mark a byte above a true hit, so the word tells that a stop
    // exists but not reliably where.
    auto zero_byte = [&](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    std::uint64_t stop = zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\')) |
                         ((w - kOnes * 0x20) & ~w & kHigh);
    // The byte loop below finds the exact place. Leaving before w is merged into high keeps bytes
    // after the stop from counting.
    if (stop) break;
    // ASCII bits are merged too, so the caller has to mask with 0x80 in each byte and not test
    // high for nonzero.
    high |= w;
    p += 8;
  }
  while (p < end && !kStringStop[static_cast<unsigned char>(*p)]) high |= static_cast<unsigned char>(*p++);
  return p;
}

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A float as the messages show it: the shortest text that reads back, never in exponent
// form, with a decimal point.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation can get long: 5e-324 takes 326 characters.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, ec == std::errc{} ? end : buf);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// A string as the messages quote it: in double quotes, with escapes.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Values

const Value* Value::find(std::string_view key) const {
  // Null covers both a value that is no object and an object without the key. The pointer leads
  // into this value's own tree and lasts only as long as the member does.
  auto obj = as_object();
  if (!obj) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &it->second;
}

// The phrases match those of Reader::fail_invalid_type, so a value parsed first is reported in the
// same words as one read directly. The content of a string is part of the text.
std::string describe(const Value& v) {
  struct {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::uint64_t u) const { return fmt::format("integer `{}`", u); }
    std::string operator()(std::int64_t i) const { return fmt::format("integer `{}`", i); }
    std::string operator()(double d) const {
      return fmt::format("floating point `{}`", float_text(d));
    }
    std::string operator()(const std::string& s) const { return "string " + quoted(s); }
    std::string operator()(const Array&) const { return "sequence"; }
    std::string operator()(const Object&) const { return "map"; }
  } visitor;
  return std::visit(visitor, v.v);
}

std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  // The word comes from the other side: its control characters are escaped as the writer
  // escapes them, so that none reaches a log line raw.
  std::string shown;
  write_string(shown, word);
  // write_string put a quote at each end and substr drops both: the word x, written as 3
  // characters, is cut back to 1.
  std::string out = fmt::format("unknown variant `{}`, ", shown.substr(1, shown.size() - 2));
  switch (words.size()) {
    case 0:
      return out + "there are no variants";
    case 1:
      return out + fmt::format("expected `{}`", words[0]);
    case 2:
      return out + fmt::format("expected `{}` or `{}`", words[0], words[1]);
    default:
      out += "expected one of ";
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += words[i];
        out += '`';
      }
      return out;
  }
}

// ---------------------------------------------------------------------------------------
// Reader: errors and positions

bool Reader::fail(std::string message, const char* at) {
  // The first error stands, so a second failure while unwinding can't replace it. The result is
  // false either way, which lets a reader end with a return of this call.
  if (failed_) return false;
  failed_ = true;
  std::string_view before(begin_, static_cast<std::size_t>(at - begin_));
  error_.message = std::move(message);
  error_.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  auto nl = before.rfind('\n');
  error_.column = nl == std::string_view::npos ? before.size() : before.size() - nl - 1;
  return false;
}

int Reader::peek_after_space() {
  while (p_ < end_ && is_ws(*p_)) ++p_;
  // Going through unsigned char makes byte 0xFF come out as 255, so it can't be taken for the -1
  // that means end of input.
  return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
}

bool Reader::finish() {
  if (failed_) return false;
  // A complete value may still be followed by more text, as in "1 2"; white space after it is
  // passed over by peek.
  if (peek() != -1) return fail_peek("trailing characters");
  return true;
}

bool Reader::enter() {
  // Bounds the recursion of read_value and skip_value. The count falls before the test, so with
  // depth_left_ at 1 the next bracket is refused. Each level entered has to be given back with
  // leave() when its bracket closes, or siblings would use up the depth.
  if (--depth_left_ == 0) return fail_peek("recursion limit exceeded");
  return true;
}

// The caller has consumed the first letter, so rest is "ull", "rue" or "alse". What follows the
// word is not looked at: nullx passes here, and the x is left for the caller's next step to
// refuse.
bool Reader::ident(std::string_view rest) {
  for (char c : rest) {
    if (p_ == end_) return fail_here("EOF while parsing a value");
    if (*p_++ != c) return fail_here("expected ident");
  }
  return true;
}

bool Reader::fail_missing_field(std::string_view key) {
  return fail_here(fmt::format("missing field `{}`", key));
}

bool Reader::fail_duplicate_field(std::string_view key) {
  // Called for its effect alone: it moves p_ past white space before the error position is taken.
  peek();
  return fail_here(fmt::format("duplicate field `{}`", key));
}

bool Reader::fail_invalid_length(std::size_t got, std::string_view expected) {
  return fail_here(fmt::format("invalid length {}, expected {}", got, expected));
}

// What was found where something else was expected. Scalars are read whole first, so the
// error stands after them; a bracket or brace is not consumed.
bool Reader::fail_invalid_type(std::string_view expected, bool show_text) {
  std::string found;
  switch (peek()) {
    case -1:
      return fail_peek("EOF while parsing a value");
    case 'n':
      ++p_;
      // A malformed scalar is a syntax error, and that is reported in place of the wrong type.
      if (!ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++p_;
      if (!ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++p_;
      if (!ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      ++p_;
      std::string_view s;
      if (!string_body(s)) return false;
      // With show_text false only the kind is named, for fields whose content must stay out of
      // messages.
      found = show_text ? "string " + quoted(s) : "string";
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      if (!number(n)) return false;
      found = n.kind == Number::F64 ? fmt::format("floating point `{}`", float_text(n.f))
              : n.kind == Number::U64 ? fmt::format("integer `{}`", n.u)
                                      : fmt::format("integer `{}`", n.i);
      break;
    }
    default:
      return fail_peek("expected value");
  }
  return fail_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

// ---------------------------------------------------------------------------------------
// Reader: strings

bool Reader::string_body(std::string_view& view) {
  // Entered with p_ just after the opening quote. The view points into the input when the string
  // has no escapes and into scratch_ otherwise, so the next string with escapes can overwrite it
  // and callers copy what they keep.
  const char* start = p_;
  bool escaped = false;
  std::uint64_t high = 0;
  for (;;) {
    p_ = scan_plain(p_, end_, high);
    if (p_ == end_) return fail_here("EOF while parsing a string");
    char c = *p_;
    if (c == '"') {
      if (escaped) {
        // scratch_ gathers plain runs and decoded escapes in turn: for a\nb it gets the run a,
        // then a line feed, then this last run b.
        scratch_.append(start, p_);
        view = scratch_;
      } else {
        view = std::string_view(start, static_cast<std::size_t>(p_ - start));
      }
      ++p_;
      // The scan has seen whether any byte is beyond ASCII; only then is the text decoded.
      if ((high & 0x8080808080808080ULL) && utf8::valid_prefix(view) != view.size()) {
        return fail_here("invalid unicode code point");
      }
      return true;
    }
    if (c == '\\') {
      if (!escaped) scratch_.clear();
      escaped = true;
      scratch_.append(start, p_);
      ++p_;
      if (!escape(scratch_)) return false;
      start = p_;
      continue;
    }
    ++p_;
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

bool Reader::escape(std::string& out) {
  auto hex4 = [this](std::uint32_t& n) {
    // A cut-off escape counts as end of input, so the position moves to the end before the error
    // is recorded.
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail_here("EOF while parsing a string");
    }
    n = 0;
    for (int i = 0; i < 4; ++i) {
      int v = hex_digit(*p_++);
      if (v < 0) return fail_here("invalid escape");
      n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    return true;
  };
  if (p_ == end_) return fail_here("EOF while parsing a string");
  switch (*p_++) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': {
      std::uint32_t n = 0;
      if (!hex4(n)) return false;
      // Values from 0xDC00 to 0xDFFF are valid only as the second half of a pair, which is read
      // below, so one met here stands alone.
      if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
      if (n >= 0xD800 && n <= 0xDBFF) {
        for (char expect : {'\\', 'u'}) {
          if (p_ == end_) return fail_here("EOF while parsing a string");
          if (*p_++ != expect) return fail_here("unexpected end of hex escape");
        }
        std::uint32_t n2 = 0;
        if (!hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
      }
      utf8::append(out, n);
      return true;
    }
    default:
      return fail_here("invalid escape");
  }
}

// Skipping checks the syntax only: escapes are not decoded and bytes are not validated.
bool Reader::skip_string() {
  std::uint64_t high = 0;
  for (;;) {
    p_ = scan_plain(p_, end_, high);
    if (p_ == end_) return fail_here("EOF while parsing a string");
    char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c != '\\') {
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++p_;
    if (p_ == end_) return fail_here("EOF while parsing a string");
    switch (*p_++) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u':
        if (end_ - p_ < 4) {
          p_ = end_;
          return fail_here("EOF while parsing a string");
        }
        for (int i = 0; i < 4; ++i) {
          if (hex_digit(*p_++) < 0) return fail_here("invalid escape");
        }
        break;
      default:
        return fail_here("invalid escape");
    }
  }
}

bool Reader::read_string_view(std::string_view& view, std::string_view expected) {
  // After a failure p_ may stand in the middle of a token, so the readers return at once and a
  // chain of reads keeps its first error.
  if (failed_) return false;
  if (peek() != '"') return fail_invalid_type(expected);
  ++p_;
  return string_body(view);
}

bool Reader::read_text(std::string& out) {
  std::string_view view;
  if (!read_string_view(view, "a string")) return false;
  // Copied at once, because the view may lie in scratch_.
  out.assign(view);
  return true;
}

bool Reader::read_uuid(Uuid& out) {
  // The usual form, 36 characters in quotes, is read in place: text that reads as a UUID
  // holds no quote, backslash or control byte, so the string ends right after it. Anything
  // else takes the general way, which reports the error.
  if (!failed_ && peek() == '"' && end_ - p_ > 37 && p_[37] == '"') {
    if (Uuid id; Uuid::try_parse_hyphenated(std::string_view(p_ + 1, 36), id)) {
      out = id;
      // Two quotes and 36 characters make 38 bytes; the test for more than 37 bytes left is what
      // makes p_[37] readable.
      p_ += 38;
      return true;
    }
  }
  // The failed try consumed nothing of the string, so this starts at the opening quote again.
  // Escapes are decoded before Uuid::parse sees the text.
  std::string_view view;
  if (!read_string_view(view, "a formatted UUID string")) return false;
  auto id = Uuid::parse(view);
  if (!id) return fail_here("UUID parsing failed: " + id.error());
  out = *id;
  return true;
}

bool Reader::read_time(Timestamp& out) {
  std::string_view view;
  if (!read_string_view(view, "an RFC 3339 date and time")) return false;
  auto t = Timestamp::parse(view);
  if (!t) return fail_here(t.error());
  out = *t;
  return true;
}

// ---------------------------------------------------------------------------------------
// Reader: numbers and literals

namespace {

// The power of ten of a well-formed number's first significant digit (2 for 123.4, -3 for
// 0.00123e0), saturated far beyond any double's range. Only used for a nonzero value.
std::int64_t decimal_magnitude(std::string_view text) {
  // With this cap, exponent * 10 + 9 stays far below the 64-bit limit however many exponent digits
  // follow.
  constexpr std::int64_t kFar = std::int64_t{1} << 40;
  std::size_t i = text.starts_with('-') ? 1 : 0;
  std::size_t int_end = text.find_first_not_of("0123456789", i);
  if (int_end == std::string_view::npos) int_end = text.size();
  std::optional<std::int64_t> first;
  std::int64_t position = static_cast<std::int64_t>(int_end - i) - 1;  // of the digit at i
  for (; i < int_end; ++i, --position) {
    if (text[i] != '0') {
      first = position;
      break;
    }
  }
  i = int_end;
  if (i < text.size() && text[i] == '.') {
    position = -1;
    for (++i; i < text.size() && is_digit(text[i]); ++i, --position) {
      if (!first && text[i] != '0') first = position;
    }
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool minus = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    for (; i < text.size(); ++i) exponent = std::min(kFar, exponent * 10 + (text[i] - '0'));
    if (minus) exponent = -exponent;
  }
  // 1000e-1 has its first digit at place 3 and gives 3 - 1 = 2; 0.001e1 has it at -3 and gives -3
  // + 1 = -2.
  return first.value_or(-kFar) + exponent;
}

}  // namespace

// Callers have seen a minus sign or a digit at p_. The syntax is checked first and the value
// settled afterwards: integers from 0 up become U64, those with a minus sign I64, and numbers with
// a fraction, an exponent or too many digits F64. With exact false, n is left unset.
bool Reader::number(Number& n, bool exact) {
  const char* start = p_;
  bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) return fail_here("EOF while parsing a value");
  std::uint64_t u = 0;
  bool overflow = false;
  char c = *p_++;
  if (c == '0') {
    // A leading zero stands alone: 01 is refused, while 0 and 0.5 pass.
    if (p_ < end_ && is_digit(*p_)) return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    u = static_cast<std::uint64_t>(c - '0');
    while (p_ < end_ && is_digit(*p_)) {
      auto d = static_cast<std::uint64_t>(*p_++ - '0');
      // Tested before the multiplication, which would wrap. With u at 1844674407370955161, d = 5
      // still gives the largest 64-bit value and d = 6 sets overflow. The loop runs on to consume
      // the remaining digits; the wrapped u is not used, because overflow makes the number a
      // float.
      if (u > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      u = u * 10 + d;
    }
  } else {
    return fail_here("invalid number");
  }
  bool is_float = overflow;
  // False tells the caller to leave, and ok then holds the result number has to return. At least
  // one digit is needed, so 1. and 1e+ are refused.
  auto digits_after = [this](bool& ok) {
    const char* first = p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    if (p_ == first) {
      ok = p_ == end_ ? fail_peek("EOF while parsing a value") : fail_peek("invalid number");
      return false;
    }
    return true;
  };
  bool ok = true;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (!digits_after(ok)) return ok;
    is_float = true;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digits_after(ok)) return ok;
    is_float = true;
  }
  // Skipped numbers stop here, so 1e999 passes as syntax although reading it fails as out of
  // range.
  if (!exact) return true;
  if (!is_float && negative) {
    // The limit is 2^63, one more than the positive side allows. 0 - u wraps in unsigned
    // arithmetic, so u = 2^63 turns into the smallest 64-bit integer without signed overflow.
    // Anything further down becomes a float.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      n.kind = Number::I64;
      n.i = static_cast<std::int64_t>(0 - u);
      return true;
    }
    is_float = true;
  }
  if (!is_float) {
    n.kind = Number::U64;
    n.u = u;
    return true;
  }
  n.kind = Number::F64;
  // Converts the original text and not u, which lacks the fraction and exponent and may have
  // wrapped.
  auto [ptr, ec] = std::from_chars(start, p_, n.f);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused. Which of the two it is follows from the
    // value's magnitude, not from the exponent's sign alone: 1000e-1 is large, 0.001e1 small.
    if (decimal_magnitude(std::string_view(start, static_cast<std::size_t>(p_ - start))) >= 0) {
      return fail_here("number out of range");
    }
    // from_chars leaves n.f unmodified when the result is out of range, so zero is set here with
    // the sign kept: -1e-999 reads as -0.0.
    n.f = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{} || ptr != p_) {
    return fail_here("invalid number");
  }
  return true;
}

bool Reader::read_integer(Number& n, std::string_view kind) {
  if (failed_) return false;
  int c = peek();
  if (c != '-' && !is_digit(c)) return fail_invalid_type(kind);
  if (!number(n)) return false;
  // 1.0 and 1e2 are refused although their values are whole, and so is an integer too large for 64
  // bits, which number has turned into a float.
  if (n.kind == Number::F64) {
    return fail_here(
        fmt::format("invalid type: floating point `{}`, expected {}", float_text(n.f), kind));
  }
  return true;
}

namespace {
template <class T>
bool in_range(std::int64_t i) {
  // For an unsigned T the minimum is 0, so -1 fails here. For a signed T a negative i has passed
  // once it meets the minimum; only i from 0 up is compared as unsigned.
  return i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
         (i < 0 || static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max());
}
template <class T>
bool in_range(std::uint64_t u) {
  return u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
}
}  // namespace

template <class T>
bool Reader::read_int(T& out, std::string_view kind) {
  Number n;
  if (!read_integer(n, kind)) return false;
  // read_integer lets no float through, so n is U64 or I64. 2147483648 read as i32 is a
  // well-formed integer outside T's range and gets the invalid value message.
  if (n.kind == Number::U64 ? !in_range<T>(n.u) : !in_range<T>(n.i)) {
    auto shown = n.kind == Number::U64 ? std::to_string(n.u) : std::to_string(n.i);
    return fail_here(fmt::format("invalid value: integer `{}`, expected {}", shown, kind));
  }
  out = n.kind == Number::U64 ? static_cast<T>(n.u) : static_cast<T>(n.i);
  return true;
}

bool Reader::read_i64(std::int64_t& out) { return read_int(out, "i64"); }
bool Reader::read_i32(std::int32_t& out) { return read_int(out, "i32"); }
bool Reader::read_u32(std::uint32_t& out) { return read_int(out, "u32"); }
bool Reader::read_u64(std::uint64_t& out) { return read_int(out, "u64"); }

bool Reader::read_bool(bool& out) {
  if (failed_) return false;
  switch (peek()) {
    case 't':
      ++p_;
      // Set before the rest of the word is checked, so out counts only when the call returns true.
      out = true;
      return ident("rue");
    case 'f':
      ++p_;
      out = false;
      return ident("alse");
    default:
      return fail_invalid_type("a boolean");
  }
}

bool Reader::read_null(bool& is_null) {
  if (failed_) return false;
  // If the value is not null, only white space has been passed, and the caller can go on to read
  // the value from here.
  is_null = peek() == 'n';
  if (!is_null) return true;
  ++p_;
  return ident("ull");
}

// ---------------------------------------------------------------------------------------
// Reader: compound values

bool Reader::member_start(Seq& seq, bool& has) {
  // Leaves a closing brace unread for end_object, but consumes the comma and the key's opening
  // quote, so string_body or skip_string can follow directly. It does not test failed_ itself;
  // that is up to the caller.
  int c = peek();
  if (c == '}') {
    has = false;
    return true;
  }
  // A comma is taken only after a first member, so {,"a":1} ends in the key error below. In
  // {"a":1,} the comma is taken and the brace after it is reported as a trailing comma.
  if (c == ',' && !seq.first) {
    ++p_;
    c = peek();
  } else if (c == -1) {
    return fail_peek("EOF while parsing an object");
  } else if (!seq.first) {
    return fail_peek("expected `,` or `}`");
  }
  seq.first = false;
  if (c == '"') {
    ++p_;
    has = true;
    return true;
  }
  if (c == '}') return fail_peek("trailing comma");
  if (c == -1) return fail_peek("EOF while parsing a value");
  return fail_peek("key must be a string");
}

bool Reader::next_key_spaced(Seq& seq, std::string_view& key, bool& has) {
  if (failed_) return false;
  if (!member_start(seq, has)) return false;
  // key is set only when has is true, and it may lie in scratch_, so it has to be used or copied
  // before the next string is read.
  return !has || string_body(key);
}

bool Reader::colon_spaced() {
  if (failed_) return false;
  int c = peek();
  if (c == ':') {
    ++p_;
    return true;
  }
  return fail_peek(c == -1 ? "EOF while parsing an object" : "expected `:`");
}

bool Reader::end_object() {
  if (failed_) return false;
  switch (peek()) {
    case '}':
      ++p_;
      // Gives back the depth that enter took when the object was opened.
      leave();
      return true;
    case ',':
      return fail_peek("trailing comma");
    case -1:
      return fail_peek("EOF while parsing an object");
    default:
      return fail_peek("trailing characters");
  }
}

// A record may come as an object or as an array; form tells the caller which one to walk and
// close. Another kind of value is reported without entering a level.
bool Reader::begin_record(std::string_view name, Form& form) {
  if (failed_) return false;
  int c = peek();
  if (c != '{' && c != '[') return fail_invalid_type(fmt::format("struct {}", name));
  if (!enter()) return false;
  ++p_;
  form = c == '{' ? Form::Object : Form::Array;
  return true;
}

bool Reader::begin_list(std::string_view expected, bool show_text) {
  if (failed_) return false;
  if (peek() != '[') return fail_invalid_type(expected, show_text);
  if (!enter()) return false;
  ++p_;
  return true;
}

bool Reader::element_start(Seq& seq, bool& has) {
  // Works like member_start but consumes nothing of the element itself. In [,1] the comma is left
  // for the element's reader to refuse.
  int c = peek();
  if (c == ']') {
    has = false;
    return true;
  }
  if (c == ',' && !seq.first) {
    ++p_;
    c = peek();
  } else if (c == -1) {
    return fail_peek("EOF while parsing a list");
  } else if (!seq.first) {
    return fail_peek("expected `,` or `]`");
  }
  seq.first = false;
  if (c == ']') return fail_peek("trailing comma");
  if (c == -1) return fail_peek("EOF while parsing a value");
  has = true;
  return true;
}

bool Reader::next_element(Seq& seq, bool& has) {
  if (failed_) return false;
  return element_start(seq, has);
}

bool Reader::end_array() {
  if (failed_) return false;
  switch (peek()) {
    case ']':
      ++p_;
      leave();
      return true;
    case ',':
      // Reached when a caller with a fixed number of elements closes the list: for a pair,
      // ["a","b","c"] gives trailing characters and ["a","b",] a trailing comma.
      ++p_;
      return fail_peek(peek() == ']' ? "trailing comma" : "trailing characters");
    case -1:
      return fail_peek("EOF while parsing a list");
    default:
      return fail_peek("trailing characters");
  }
}

// Accepts "word" or {"word": null} and gives the word's position in words. In the object form
// index is set before the rest is checked, so it counts only when the call returns true.
bool Reader::read_enum(std::span<const std::string_view> words, std::size_t& index) {
  if (failed_) return false;
  auto word = [&](std::string_view w) {
    auto it = std::find(words.begin(), words.end(), w);
    if (it == words.end()) return fail_here(unknown_variant(w, words));
    index = static_cast<std::size_t>(it - words.begin());
    return true;
  };
  std::string_view w;
  switch (peek()) {
    case '"':
      ++p_;
      return string_body(w) && word(w);
    case '{': {
      if (!enter()) return false;
      ++p_;
      if (!read_string_view(w, "variant identifier") || !word(w) || !colon()) return false;
      if (peek() != 'n') return fail_invalid_type("unit variant");
      ++p_;
      if (!ident("ull")) return false;
      int c = peek();
      if (c == '}') {
        ++p_;
        leave();
        return true;
      }
      return fail_here(c == -1 ? "EOF while parsing an object" : "expected value");
    }
    case -1:
      return fail_peek("EOF while parsing a value");
    default:
      return fail_peek("expected value");
  }
}

// Moves past one value without building it. Depth is counted as in read_value, so nested input
// can't make skipping recurse without bound.
bool Reader::skip_value() {
  if (failed_) return false;
  switch (peek()) {
    case -1:
      return fail_peek("EOF while parsing a value");
    case 'n':
      ++p_;
      return ident("ull");
    case 't':
      ++p_;
      return ident("rue");
    case 'f':
      ++p_;
      return ident("alse");
    case '"':
      ++p_;
      return skip_string();
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      return number(n, false);
    }
    case '[': {
      if (!enter()) return false;
      ++p_;
      Seq seq;
      for (;;) {
        bool has;
        if (!element_start(seq, has)) return false;
        if (!has) return end_array();
        if (!skip_value()) return false;
      }
    }
    case '{': {
      if (!enter()) return false;
      ++p_;
      Seq seq;
      for (;;) {
        bool has;
        if (!member_start(seq, has)) return false;
        if (!has) return end_object();
        if (!skip_string() || !colon() || !skip_value()) return false;
      }
    }
    default:
      return fail_peek("expected value");
  }
}

bool Reader::read_value(Value& out) {
  if (failed_) return false;
  switch (peek()) {
    case -1:
      return fail_peek("EOF while parsing a value");
    case 'n':
      ++p_;
      out = nullptr;
      return ident("ull");
    case 't':
      ++p_;
      out = true;
      return ident("rue");
    case 'f':
      ++p_;
      out = false;
      return ident("alse");
    case '"': {
      ++p_;
      std::string_view s;
      if (!string_body(s)) return false;
      out = std::string(s);
      return true;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      if (!number(n)) return false;
      // The kinds stay apart in the tree: 5 is stored as unsigned, -5 as signed and 5.0 as a
      // double, so code that wants an integer has to look for both integer kinds.
      if (n.kind == Number::U64) {
        out = n.u;
      } else if (n.kind == Number::I64) {
        out = n.i;
      } else {
        out = n.f;
      }
      return true;
    }
    case '[': {
      if (!enter()) return false;
      ++p_;
      Array items;
      Seq seq;
      for (;;) {
        bool has;
        if (!element_start(seq, has)) return false;
        if (!has) break;
        // Elements are read in place inside items. If one fails, the half-built list is dropped
        // and this level's out is not assigned.
        if (!read_value(items.emplace_back())) return false;
      }
      out = std::move(items);
      return end_array();
    }
    case '{': {
      if (!enter()) return false;
      ++p_;
      Object members;
      Seq seq;
      for (;;) {
        bool has;
        std::string_view key;
        if (!member_start(seq, has)) return false;
        if (!has) break;
        if (!string_body(key)) return false;
        // Copied before the value is read: the view may lie in scratch_, and a string with escapes
        // inside the value would overwrite it.
        std::string name(key);
        Value v;
        if (!colon() || !read_value(v)) return false;
        members.insert_or_assign(std::move(name), std::move(v));  // the last one stands
      }
      out = std::move(members);
      return end_object();
    }
    default:
      return fail_peek("expected value");
  }
}

std::expected<Value, ReadError> read_value(std::string_view body) {
  Reader r(body);
  Value v;
  // An empty body is an error and not a null value, since the end of input is met where a value is
  // due.
  if (!r.read_value(v) || !r.finish()) return std::unexpected(r.error());
  return v;
}

namespace detail {

bool read_field(Reader& r, std::pair<std::string, std::string>& v) {
  // A header pair's text may hold a credential: it never reaches the error.
  if (!r.begin_list("a tuple of size 2", false)) return false;
  Reader::Seq seq;
  std::size_t count = 0;
  for (std::string* part : {&v.first, &v.second}) {
    bool has;
    if (!r.next_element(seq, has)) return false;
    // The closing bracket is consumed first, and the length is reported only if that works: ["a"]
    // gives invalid length 1.
    if (!has) return r.end_array() && r.fail_invalid_length(count, "a tuple of size 2");
    if (!r.read_text(*part)) return false;
    ++count;
  }
  return r.end_array();
}

// ---------------------------------------------------------------------------------------
// Writer

void write_i64(std::string& out, std::int64_t v) {
  // The longest value, the smallest integer with its sign, takes 20 characters, so to_chars has
  // room and ec needs no test.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void write_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void write_uuid(std::string& out, const Uuid& v) {
  // 36 characters and two quotes. write_to has to fill exactly the 36 bytes between them, and UUID
  // text holds nothing to escape.
  char buf[38];
  buf[0] = buf[37] = '"';
  v.write_to(buf + 1);
  out.append(buf, sizeof buf);
}

void write_field(std::string& out, const std::pair<std::string, std::string>& v) {
  out += '[';
  write_string(out, v.first);
  out += ',';
  write_string(out, v.second);
  out += ']';
}

}  // namespace detail

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Start of the bytes not yet copied. Plain stretches go out in one append: for a"b that is a,
  // then the escape, then b after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass unchanged, so the text has to be valid UTF-8 already for the output
    // to be.
    if (!kStringStop[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void write_value(std::string& out, const Value& v) {
  struct {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::uint64_t u) const { detail::write_u64(out, u); }
    void operator()(std::int64_t i) const { detail::write_i64(out, i); }
    void operator()(double d) const {
      // JSON has no notation for NaN or infinity; null takes their place, so such a value does not
      // read back as a number.
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      // The shortest form that reads back needs at most 24 characters, as in
      // -1.7976931348623157e+308.
      char buf[32];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
      std::string_view s(buf, static_cast<std::size_t>(end - buf));
      out += s;
      // Keeps the kind over a round trip: 3 would read back as an integer, 3.0 as a double. 1e+30
      // has an exponent already and stays as it is.
      if (s.find_first_of(".eE") == std::string_view::npos) out += ".0";
    }
    void operator()(const std::string& s) const { write_string(out, s); }
    void operator()(const Array& a) const {
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        write_value(out, a[i]);
      }
      out += ']';
    }
    void operator()(const Object& o) const {
      out += '{';
      bool first = true;
      for (const auto& [k, val] : o) {
        if (!first) out += ',';
        first = false;
        write_string(out, k);
        out += ':';
        write_value(out, val);
      }
      out += '}';
    }
  } visitor{out};
  std::visit(visitor, v.v);
}

std::string write_value(const Value& v) {
  std::string out;
  out.reserve(128);
  write_value(out, v);
  return out;
}

}  // namespace json
}  // namespace vesk::types
