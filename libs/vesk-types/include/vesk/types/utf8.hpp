#pragma once

// The one UTF-8 decoder of the system: reading characters, checking text, and repairing
// bytes that may not be UTF-8.
//
// Well-formed means the shortest form of a Unicode scalar value: no overlong forms, no
// surrogates (U+D800 to U+DFFF), nothing above U+10FFFF. Where bytes are ill-formed, each
// maximal ill-formed subpart reads as one U+FFFD: the longest start of a well-formed
// sequence there, or one byte where no sequence can start. So E2 82 41 reads as U+FFFD then
// "A" (E2 82 is a three-byte sequence cut short), while C0 80 reads as two U+FFFD (C0 starts
// nothing, and 80 on its own neither).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vesk::types::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;
// U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

// Decodes the character at `pos` (below s.size()) and moves `pos` past it. Where the bytes
// are ill-formed, sets `valid` to false, moves `pos` past the maximal ill-formed subpart and
// returns U+FFFD; otherwise sets `valid` to true.
char32_t next(std::string_view s, std::size_t& pos, bool& valid);

// The length in bytes of the longest well-formed start of `s`.
std::size_t valid_prefix(std::string_view s);

namespace detail {
// The `n` bytes at `p` are all ASCII. They are or-ed together eight at a time, without a
// branch per word and without a call; the last 1 to 7 bytes as the end of the last eight,
// a text shorter than eight as two words of four, or its first, middle and last bytes.
inline bool all_ascii(const char* p, std::size_t n) {
  std::uint64_t all = 0;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      all |= w;
    }
    std::uint64_t w;
    std::memcpy(&w, p + n - 8, 8);
    all |= w;
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    all = a | b;
  } else if (n > 0) {
    all = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) |
          static_cast<unsigned char>(p[n - 1]);
  }
  return (all & 0x8080808080808080ULL) == 0;
}
}  // namespace detail

// `s` is well-formed throughout. Most texts are ASCII, which is checked inline; a text with
// any byte beyond ASCII is then read by valid_prefix.
inline bool valid(std::string_view s) {
  return detail::all_ascii(s.data(), s.size()) || valid_prefix(s) == s.size();
}

// Appends `bytes` as text: well-formed runs as they stand, each maximal ill-formed subpart as
// one U+FFFD.
void append_lossy(std::string& out, std::string_view bytes);
std::string lossy(std::string_view bytes);

// Appends the UTF-8 form of `c`, a Unicode scalar value.
void append(std::string& out, char32_t c);

// `text` made safe to print as one line of a terminal or a log: line breaks, escape sequences
// and every other control character (C0, DEL and C1), and bytes that are not UTF-8, become
// escapes such as "\n", "\t" and "\x1b"; a backslash becomes "\\". Names and texts from the
// service or the disk may hold anything.
std::string printable(std::string_view text);

}  // namespace vesk::types::utf8
