/*
 * Builds storage keys from checked ids and converts names to and from a form without the
 * characters Windows forbids. `to_windows` shifts such characters into a private-use block and
 * `from_windows` shifts that block back; both run on `map_chars`, which leaves bytes that aren't
 * well-formed UTF-8 as they are.
 */
#include "vesk/domain/names.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "vesk/domain/text.hpp"

namespace vesk::domain::names {
namespace {

constexpr char32_t kPrivateBase = 0xF000;

bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_key_part(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), is_key_char);
}

bool windows_forbidden(char32_t c) {
  return c <= 0x1F || c == U'"' || c == U'*' || c == U':' || c == U'<' || c == U'>' || c == U'?' ||
         c == U'\\' || c == U'|';
}

// Rewrites each well-formed character through `map`; other bytes are copied unchanged.
template <class Map>
std::string map_chars(std::string_view name, Map map) {
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  bool valid = true;
  while (pos < name.size()) {
    const std::size_t at = pos;
    // `next` moves `pos` past what it read and sets `valid`, so `at` has to be saved first for the
    // raw copy below.
    const char32_t c = text::next(name, pos, valid);
    if (valid) {
      text::append_utf8(out, map(c));
    } else {
      out.append(name.substr(at, pos - at));
    }
  }
  return out;
}

}  // namespace

std::string KeyError::message() const {
  return fmt::format("{} must be 1-64 chars of [A-Za-z0-9_-]", part);
}

// The ids are checked in argument order and the first bad one is named. As `/` isn't a key
// character, an id can't add a level to the key.
std::expected<std::string, KeyError> object_key(std::string_view org_id,
                                                std::string_view content_id,
                                                std::string_view version_id) {
  if (!is_key_part(org_id)) return std::unexpected(KeyError{"org_id"});
  if (!is_key_part(content_id)) return std::unexpected(KeyError{"content_id"});
  if (!is_key_part(version_id)) return std::unexpected(KeyError{"version_id"});
  return fmt::format("objects/{}/{}/{}", org_id, content_id, version_id);
}

// A colon, 0x3A, becomes U+F03A.
std::string to_windows(std::string_view name) {
  return map_chars(name, [](char32_t c) { return windows_forbidden(c) ? kPrivateBase + c : c; });
}

std::string from_windows(std::string_view name) {
  return map_chars(name, [](char32_t c) {
    // Takes back 128 code points, more than `to_windows` produces; U+F03A becomes a colon again.
    return c >= kPrivateBase && c <= kPrivateBase + 0x7F ? c - kPrivateBase : c;
  });
}

}  // namespace vesk::domain::names
