#include "vesk/types/uuid.hpp"

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vesk/types/utf8.hpp"

namespace vesk::types {
namespace {

// Hex digit values; 0xFF for anything else.
constexpr std::array<std::uint8_t, 256> kHexValue = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(0xFF);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::uint8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t['a' + c] = t['A' + c] = static_cast<std::uint8_t>(10 + c);
  }
  return t;
}();

int hex_value(unsigned char c) { return kHexValue[c] == 0xFF ? -1 : kHexValue[c]; }

std::string bad_char(std::string_view text, std::size_t at) {
  // Name the character (not just the byte) where the text is valid UTF-8 there.
  std::size_t end = at;
  bool valid = true;
  utf8::next(text, end, valid);
  const std::size_t len = valid ? end - at : 1;
  return fmt::format(
      "invalid character: expected an optional prefix of `urn:uuid:` followed by "
      "[0-9a-fA-F-], found `{}` at {}",
      text.substr(at, len), at + 1);
}

// Parses the hyphenated 8-4-4-4-12 form; `base` is the offset of `text` inside the
// caller's original text, for positions in the error.
std::expected<Uuid, std::string> parse_hyphenated(std::string_view full, std::size_t base,
                                                  std::string_view text) {
  if (Uuid id; Uuid::try_parse_hyphenated(text, id)) return id;
  static constexpr std::size_t kGroupLen[5] = {8, 4, 4, 4, 12};
  Uuid id;
  std::size_t byte = 0, group = 0, group_len = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '-') {
      if (group < 5 && group_len != kGroupLen[group]) {
        return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}",
                                           group, kGroupLen[group], group_len));
      }
      ++group;
      group_len = 0;
      if (group > 4) {
        return std::unexpected(fmt::format("invalid group count: expected 5, found {}", group + 1));
      }
      continue;
    }
    int v = hex_value(c);
    if (v < 0) return std::unexpected(bad_char(full, base + i));
    if (group_len >= kGroupLen[group]) {
      // Too long a group: report it once the group ends.
      std::size_t n = group_len;
      while (i < text.size() && text[i] != '-') ++i, ++n;
      return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}",
                                         group, kGroupLen[group], n));
    }
    if (byte % 2 == 0) {
      id.bytes[byte / 2] = static_cast<std::uint8_t>(v << 4);
    } else {
      id.bytes[byte / 2] |= static_cast<std::uint8_t>(v);
    }
    ++byte;
    ++group_len;
  }
  if (group != 4) {
    return std::unexpected(fmt::format("invalid group count: expected 5, found {}", group + 1));
  }
  if (group_len != kGroupLen[4]) {
    return std::unexpected(
        fmt::format("invalid group length in group 4: expected 12, found {}", group_len));
  }
  return id;
}

}  // namespace

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32: {
      Uuid id;
      for (std::size_t i = 0; i < 32; ++i) {
        int v = hex_value(static_cast<unsigned char>(text[i]));
        if (v < 0) return std::unexpected(bad_char(text, i));
        id.bytes[i / 2] = static_cast<std::uint8_t>(i % 2 ? id.bytes[i / 2] | v : v << 4);
      }
      return id;
    }
    case 36:
      return parse_hyphenated(text, 0, text);
    case 38:
      if (text.front() == '{' && text.back() == '}') {
        return parse_hyphenated(text, 1, text.substr(1, 36));
      }
      break;
    case 45: {
      static constexpr std::string_view kUrn = "urn:uuid:";
      bool urn = true;
      for (std::size_t i = 0; i < kUrn.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        urn = urn && c == kUrn[i];
      }
      if (urn) return parse_hyphenated(text, 9, text.substr(9));
      break;
    }
    default:
      break;
  }
  // Not one of the fixed lengths (or a wrong frame): point at the first character that
  // can't be part of a UUID, else report the length.
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (hex_value(c) < 0 && c != '-') return std::unexpected(bad_char(text, i));
  }
  if (text.find('-') != std::string_view::npos) return parse_hyphenated(text, 0, text);
  return std::unexpected(
      fmt::format("invalid length: expected length 32 for simple format, found {}", text.size()));
}

// The common case, well-formed 8-4-4-4-12 text, without per-character branches.
bool Uuid::try_parse_hyphenated(std::string_view t, Uuid& id) {
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') {
    return false;
  }
#if defined(__SSE2__)
  // All 36 bytes at once, in three overlapping blocks: bytes 0-15, 16-31 and 20-35.
  const char* p = t.data();
  auto load = [](const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  auto set = [](char c) { return _mm_set1_epi8(c); };
  // Each byte's hex value, and a bit a byte telling whether it is a hex digit. The compares
  // are signed: bytes above 0x7F fall below '0' and 'a'.
  int hex_bits = 0;
  auto nibbles = [&](__m128i x, int expected) {
    const __m128i lower = _mm_or_si128(x, set(0x20));  // A-F to a-f; no other byte lands there
    const __m128i digit =
        _mm_and_si128(_mm_cmpgt_epi8(x, set('0' - 1)), _mm_cmplt_epi8(x, set('9' + 1)));
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(lower, set('a' - 1)), _mm_cmplt_epi8(lower, set('f' + 1)));
    hex_bits |= (_mm_movemask_epi8(_mm_or_si128(digit, letter)) & expected) ^ expected;
    // '0'-'9' keep their low four bits; 'a'-'f' (and 'A'-'F') are 1-6 there, plus 9.
    return _mm_add_epi8(_mm_and_si128(x, set(0x0F)), _mm_and_si128(letter, set(9)));
  };
  // Where the digits are in each block (the hyphens at 8, 13, 18 and 23 are checked above).
  const __m128i a = nibbles(load(p), 0xFFFF & ~(1 << 8 | 1 << 13));
  const __m128i b = nibbles(load(p + 16), 0xFFFF & ~(1 << 2 | 1 << 7));
  const __m128i c = nibbles(load(p + 20), 0xFFF0);
  if (hex_bits != 0) return false;
  // The 32 digits in order: 0-7, 9-12, 14-17, 19-22 and 24-35.
  auto lanes = [](char from, char to) {  // a mask of the bytes from..to
    const __m128i at = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_and_si128(_mm_cmpgt_epi8(at, _mm_set1_epi8(static_cast<char>(from - 1))),
                         _mm_cmplt_epi8(at, _mm_set1_epi8(static_cast<char>(to + 1))));
  };
  const __m128i first = _mm_or_si128(
      _mm_or_si128(_mm_and_si128(a, lanes(0, 7)),
                   _mm_and_si128(_mm_srli_si128(a, 1), lanes(8, 11))),
      _mm_or_si128(_mm_and_si128(_mm_srli_si128(a, 2), lanes(12, 13)), _mm_slli_si128(b, 14)));
  const __m128i second =
      _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_srli_si128(b, 3), lanes(0, 3)),
                                _mm_and_si128(_mm_srli_si128(b, 4), lanes(4, 11))),
                   _mm_and_si128(c, lanes(12, 15)));
  // Each pair of digits to a byte, the first digit the high half.
  auto pairs = [](__m128i n) {
    return _mm_or_si128(_mm_slli_epi16(_mm_and_si128(n, _mm_set1_epi16(0x00FF)), 4),
                        _mm_srli_epi16(n, 8));
  };
  _mm_storeu_si128(reinterpret_cast<__m128i*>(id.bytes.data()),
                   _mm_packus_epi16(pairs(first), pairs(second)));
  return true;
#else
  static constexpr std::uint8_t kPairAt[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                               19, 21, 24, 26, 28, 30, 32, 34};
  std::uint8_t bad = 0;
  for (int i = 0; i < 16; ++i) {
    std::uint8_t hi = kHexValue[static_cast<unsigned char>(t[kPairAt[i]])];
    std::uint8_t lo = kHexValue[static_cast<unsigned char>(t[kPairAt[i] + 1])];
    bad |= hi | lo;
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | (lo & 0xF));
  }
  return (bad & 0xF0) == 0;
#endif
}

void Uuid::write_to(char* out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t o = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
    out[o++] = kHex[bytes[i] >> 4];
    out[o++] = kHex[bytes[i] & 0xF];
  }
}

std::string Uuid::to_string() const {
  std::string s(36, '\0');
  write_to(s.data());
  return s;
}

bool Uuid::is_nil() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace vesk::types
