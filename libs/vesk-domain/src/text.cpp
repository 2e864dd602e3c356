/*
 * Provides the UTF-8 text checks that the other domain code shares: trimming, counting, and tests
 * for control characters and `..` segments. The character-based functions step through the text
 * with `next`, which moves the position and reports whether the bytes were well-formed.
 */
#include "vesk/domain/text.hpp"

#include <unicode/uchar.h>

namespace vesk::domain::text {

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// Works in one forward pass: " a b " sets `start` to 1 and leaves `end` at 4, giving "a b". The
// result is a view into `s` and must not outlive its buffer.
std::string_view trim(std::string_view s) {
  std::size_t start = s.size(), end = 0, pos = 0;
  bool valid = true;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const char32_t c = next(s, pos, valid);
    if (valid && is_white_space(c)) continue;
    if (start == s.size()) start = at;
    end = pos;
  }
  return start == s.size() ? std::string_view{} : s.substr(start, end - start);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0, pos = 0;
  bool valid = true;
  for (; pos < s.size(); ++n) next(s, pos, valid);
  return n;
}

bool has_control(std::string_view s) {
  std::size_t pos = 0;
  bool valid = true;
  while (pos < s.size()) {
    if (is_control(next(s, pos, valid))) return true;
  }
  return false;
}

bool has_dot_dot_segment(std::string_view s) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = s.find('/', start);
    // Compares whole segments, so `a/..b` passes and `a/..` doesn't.
    if (s.substr(start, slash == std::string_view::npos ? slash : slash - start) == "..") {
      return true;
    }
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool is_clean_name(std::string_view s, std::size_t max) {
  const std::size_t n = char_count(s);
  return n >= 1 && n <= max && !has_control(s);
}

}  // namespace vesk::domain::text
