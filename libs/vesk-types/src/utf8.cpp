#include "vesk/types/utf8.hpp"

#include <cstdint>
#include <cstring>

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
