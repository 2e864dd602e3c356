#include "vesk/types/utf8.hpp"

#include <cstdint>
#include <cstring>

// Whole blocks of bytes are checked with SSSE3 where the processor has it (see
// valid_prefix); every other processor reads one character at a time.
#if defined(__x86_64__)
#define VESK_UTF8_BLOCKS 1
#include <immintrin.h>
#else
#define VESK_UTF8_BLOCKS 0
#endif

namespace vesk::types::utf8 {
namespace {

using Byte = unsigned char;

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The sequence that starts at `p` (before `end`): its length when it is well-formed, else 0
// with `subpart` set to the length of its maximal ill-formed subpart.
inline std::size_t sequence(const Byte* p, const Byte* end, std::size_t& subpart) {
  const Byte b0 = p[0];
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  Byte lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    subpart = 1;
    return 0;
  }
  const auto avail = static_cast<std::size_t>(end - p);
  std::size_t good = 1;
  if (avail > 1 && p[1] >= lo && p[1] <= hi) {
    good = 2;
    while (good < len && good < avail && (p[good] & 0xC0) == 0x80) ++good;
  }
  if (good == len) return len;
  subpart = good;
  return 0;
}

// Reads whole characters from `p` until `stop` is reached or passed (never beyond `end`):
// the position then, or the start of the first ill-formed subpart with `ok` cleared.
const Byte* characters(const Byte* p, const Byte* stop, const Byte* end, bool& ok) {
  while (p < stop) {
    std::size_t subpart = 0;
    const std::size_t len = sequence(p, end, subpart);
    if (len == 0) {
      ok = false;
      return p;
    }
    p += len;
  }
  return p;
}

#if VESK_UTF8_BLOCKS
// Sixteen bytes checked at once with SSSE3 table lookups. Every error of UTF-8 shows in a
// pair of neighbouring bytes, or in a byte that has to be the third or fourth of a sequence
// and is not a continuation byte. Each byte gets the classes of errors its high nibble, the
// low nibble of the byte before it and its own high nibble allow; a class all three allow
// is an error. The byte-pair classes:
constexpr Byte kTooShort = 1 << 0;   // 11______ 0_______ or 11______ 11______
constexpr Byte kTooLong = 1 << 1;    // 0_______ 10______
constexpr Byte kOverlong3 = 1 << 2;  // 11100000 100_____
constexpr Byte kTooLarge = 1 << 3;   // 11110100 or any lead above it, then 1001____ or
                                     // 101_____
constexpr Byte kSurrogate = 1 << 4;  // 11101101 101_____
constexpr Byte kOverlong2 = 1 << 5;  // 1100000_ 10______
// These two share a bit: the low nibble of the first byte tells them apart.
constexpr Byte kTooLarge1000 = 1 << 6;  // a lead above 11110100, then 1000____
constexpr Byte kOverlong4 = 1 << 6;     // 11110000 1000____
constexpr Byte kTwoConts = 1 << 7;      // 10______ 10______
constexpr Byte kCarry = kTooShort | kTooLong | kTwoConts;  // whatever the low nibble

[[gnu::target("ssse3")]] inline __m128i lookup(__m128i nibbles, const Byte (&table)[16]) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)), nibbles);
}

// Nonzero where the block is ill-formed, if it starts at the start of a character; a
// sequence cut short by the block's end is not flagged.
[[gnu::target("ssse3")]] inline __m128i block_errors(__m128i in) {
  static constexpr Byte kFirstHigh[16] = {
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
      kTwoConts, kTwoConts, kTwoConts, kTwoConts,
      kTooShort | kOverlong2,
      kTooShort,
      kTooShort | kOverlong3 | kSurrogate,
      kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
  static constexpr Byte kFirstLow[16] = {
      kCarry | kOverlong3 | kOverlong2 | kOverlong4,
      kCarry | kOverlong2,
      kCarry,
      kCarry,
      kCarry | kTooLarge,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
      kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000};
  static constexpr Byte kSecondHigh[16] = {
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      kTooShort, kTooShort, kTooShort, kTooShort};
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  // The bytes before each one; the block starts a character, as if ASCII came before it.
  const __m128i prev1 = _mm_slli_si128(in, 1);
  const __m128i prev2 = _mm_slli_si128(in, 2);
  const __m128i prev3 = _mm_slli_si128(in, 3);
  const __m128i pairs = _mm_and_si128(
      _mm_and_si128(lookup(_mm_and_si128(_mm_srli_epi16(prev1, 4), low_nibble), kFirstHigh),
                    lookup(_mm_and_si128(prev1, low_nibble), kFirstLow)),
      lookup(_mm_and_si128(_mm_srli_epi16(in, 4), low_nibble), kSecondHigh));
  // The high bit set where a byte must be the third or fourth of a sequence: two after a
  // lead of three or more bytes, or three after one of four.
  const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m128i must_follow =
      _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  // Two continuation bytes in a row are right exactly where one must follow.
  return _mm_xor_si128(pairs, must_follow);
}

[[gnu::target("ssse3")]] inline bool all_zero(__m128i v) {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) == 0xFFFF;
}

// How far the sixteen bytes at `p`, which start a character, are plainly well-formed: 16,
// or 13 to 15 when a character runs on past them; 0 when they are not.
[[gnu::target("ssse3")]] unsigned block_step(const Byte* p) {
  const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if (_mm_movemask_epi8(in) == 0) return 16;
  const __m128i errors = block_errors(in);
  if (!all_zero(errors)) return 0;
  // A lead byte among the last three whose sequence needs more bytes than are left.
  if (p[15] >= 0xC0) return 15;
  if (p[14] >= 0xE0) return 14;
  if (p[13] >= 0xF0) return 13;
  return 16;
}

// The last 1 to 15 bytes of a text, from `p` (the start of a character) to `end`, are
// well-formed. In a text of 16 bytes or more they are checked as the end of the last
// sixteen, of which the ones before `p` (whole characters, already checked) only give the
// bytes before; in a shorter one, in a block padded with zero bytes, where a sequence cut
// short by the end shows as one.
[[gnu::target("ssse3")]] bool tail_well_formed(const Byte* start, const Byte* p,
                                               const Byte* end) {
  const auto n = static_cast<std::size_t>(end - p);
  if (end - start < 16) {
    if (detail::all_ascii(reinterpret_cast<const char*>(p), n)) return true;
    alignas(16) Byte block[16] = {};
    std::memcpy(block, p, n);
    return all_zero(block_errors(_mm_load_si128(reinterpret_cast<const __m128i*>(block))));
  }
  // 0xFF for the last n bytes of the sixteen.
  static constexpr Byte kTail[32] = {0,    0,    0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const __m128i mine = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTail + n));
  const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
  if (_mm_movemask_epi8(_mm_and_si128(in, mine)) == 0) return true;
  if (!all_zero(_mm_and_si128(block_errors(in), mine))) return false;
  // A lead byte among the last three whose sequence needs more bytes than are left (before
  // `p` there is none: every character there is whole).
  return end[-1] < 0xC0 && end[-2] < 0xE0 && end[-3] < 0xF0;
}

bool have_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}
#endif
}  // namespace

char32_t next(std::string_view s, std::size_t& pos, bool& valid) {
  const auto* p = reinterpret_cast<const Byte*>(s.data()) + pos;
  std::size_t subpart = 0;
  const std::size_t len = sequence(p, reinterpret_cast<const Byte*>(s.data()) + s.size(), subpart);
  valid = len != 0;
  if (!valid) {
    pos += subpart;
    return kReplacement;
  }
  pos += len;
  switch (len) {
    case 1:
      return p[0];
    case 2:
      return (char32_t{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    case 3:
      return (char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    default:
      return (char32_t{p[0] & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) |
             (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
  }
}

std::size_t valid_prefix(std::string_view s) {
  const auto* const start = reinterpret_cast<const Byte*>(s.data());
  const auto* const end = start + s.size();
  const Byte* p = start;
#if VESK_UTF8_BLOCKS
  if (have_ssse3()) {
    // Whole blocks while they are plainly well-formed; a block that is not is read again
    // character by character, which finds where the ill-formed bytes start.
    while (end - p >= 16) {
      const unsigned step = block_step(p);
      if (step != 0) {
        p += step;
        continue;
      }
      bool ok = true;
      p = characters(p, p + 16, end, ok);
      if (!ok) return static_cast<std::size_t>(p - start);
    }
    if (p == end || tail_well_formed(start, p, end)) return s.size();
  }
#endif
  while (p < end) {
    // ASCII runs sixteen bytes at a time, then byte by byte.
    while (end - p >= 16) {
      std::uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + 8, 8);
      if ((a | b) & kHighBits) break;
      p += 16;
    }
    while (p < end && *p < 0x80) ++p;
    // Then the characters beyond ASCII, up to the next ASCII byte.
    while (p < end && *p >= 0x80) {
      std::size_t subpart = 0;
      const std::size_t len = sequence(p, end, subpart);
      if (len == 0) return static_cast<std::size_t>(p - start);
      p += len;
    }
  }
  return s.size();
}

void append_lossy(std::string& out, std::string_view bytes) {
  const auto* const end = reinterpret_cast<const Byte*>(bytes.data()) + bytes.size();
  std::size_t pos = 0;
  while (true) {
    const std::size_t good = valid_prefix(bytes.substr(pos));
    out.append(bytes.data() + pos, good);
    pos += good;
    if (pos == bytes.size()) return;
    std::size_t subpart = 0;
    sequence(reinterpret_cast<const Byte*>(bytes.data()) + pos, end, subpart);
    out.append(kReplacementBytes);
    pos += subpart;
  }
}

std::string lossy(std::string_view bytes) {
  std::string out;
  append_lossy(out, bytes);
  return out;
}

void append(std::string& out, char32_t c) {
  char buf[4];
  std::size_t n = 0;
  if (c < 0x80) {
    buf[n++] = static_cast<char>(c);
  } else if (c < 0x800) {
    buf[n++] = static_cast<char>(0xC0 | (c >> 6));
    buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    buf[n++] = static_cast<char>(0xE0 | (c >> 12));
    buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    buf[n++] = static_cast<char>(0xF0 | (c >> 18));
    buf[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
  }
  out.append(buf, n);
}

std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    bool valid = false;
    const char32_t ch = next(text, pos, valid);
    if (valid && ch > 0x9F) {
      out.append(text.substr(start, pos - start));
      continue;
    }
    for (std::size_t i = start; i < pos; ++i) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
    }
  }
  return out;
}

}  // namespace vesk::types::utf8
