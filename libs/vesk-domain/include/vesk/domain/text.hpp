#pragma once

// Character-level helpers shared by the rule modules: UTF-8 decoding, trimming of Unicode
// white space, character counts and the checks every rule applies to names and paths.
// Decoding is the system's one UTF-8 decoder (vesk/types/utf8.hpp): each maximal ill-formed
// subpart decodes as one U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

#include "vesk/types/utf8.hpp"

namespace vesk::domain::text {

using types::utf8::kReplacement;
using types::utf8::next;

// Appends the UTF-8 form of `c` (a Unicode scalar value) to `out`.
inline void append_utf8(std::string& out, char32_t c) { types::utf8::append(out, c); }

bool is_white_space(char32_t c);
// U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// `s` without Unicode white space at either end.
std::string_view trim(std::string_view s);
// Number of characters (Unicode scalar values).
std::size_t char_count(std::string_view s);
bool has_control(std::string_view s);
// True when some "/"-separated segment of `s` is exactly "..".
bool has_dot_dot_segment(std::string_view s);
// 1 to `max` characters, no control character: the common check of names.
bool is_clean_name(std::string_view s, std::size_t max);

}  // namespace vesk::domain::text
