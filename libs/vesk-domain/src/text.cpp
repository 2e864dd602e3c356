#include "vesk/domain/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vesk::domain::text {

char32_t next(std::string_view s, std::size_t& pos, bool& valid) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  valid = true;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t c = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  }
  bool ok = len != 0 && pos + len <= s.size();
  for (std::size_t i = 1; ok && i < len; ++i) {
    const unsigned char b = byte(pos + i);
    ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    c = (c << 6) | (b & 0x3F);
  }
  if (!ok) {
    valid = false;
    ++pos;
    return kReplacement;
  }
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
  out.append(buf, static_cast<std::size_t>(n));
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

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
