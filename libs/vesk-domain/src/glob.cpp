/*
 * Compiles glob text into segments and tests paths against them, with both sides folded the same
 * way so that letter case cannot separate them. A path is split and folded again on each query,
 * then either matched whole by match_segments or, for may_match_inside, walked from the front.
 * match_segments decides how far each "**" stretches and leaves single segments to match_segment.
 * The ".." refusal sits in the PathGlob queries, so direct callers of the free matching functions
 * do not get it.
 */
#include "vesk/domain/glob.hpp"

#include <unicode/ustring.h>

#include <algorithm>

#include "vesk/domain/text.hpp"

namespace vesk::domain::glob {
namespace {

// Appends the full lower-case mapping of one character, without context.
void append_lower(std::u32string& out, char32_t c) {
  if (c < 0x80) {
    out += (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  if (c < 0x10000) {
    src[src_len++] = static_cast<UChar>(c);
  } else {
    // ICU takes UTF-16, so a character past U+FFFF goes in as a surrogate pair: U+10400 gives
    // 0xD7C0 + 0x41 = 0xD801 and then 0xDC00.
    src[src_len++] = static_cast<UChar>(0xD7C0 + (c >> 10));
    src[src_len++] = static_cast<UChar>(0xDC00 | (c & 0x3FF));
  }
  UChar dst[8];  // full lower-case mappings are at most three characters
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n > 8) {
    out += c;
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    char32_t u = dst[i];
    // Pairs are joined again so that one element stays one character, which "?" relies on.
    if (U16_IS_LEAD(u) && i + 1 < n && U16_IS_TRAIL(dst[i + 1])) {
      u = U16_GET_SUPPLEMENTARY(u, dst[i + 1]);
      ++i;
    }
    out += u;
  }
}

bool is_dot_dot(std::string_view path) { return text::has_dot_dot_segment(path); }

}  // namespace

std::u32string fold(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  bool valid = true;
  while (pos < s.size()) append_lower(out, text::next(s, pos, valid));
  return out;
}

std::vector<std::u32string> split_path(std::string_view path) {
  std::vector<std::u32string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(fold(path.substr(start, slash - start)));
    start = slash + 1;
  }
  return out;
}

bool match_segment(std::u32string_view pattern, std::u32string_view text) {
  constexpr std::size_t kNone = std::u32string_view::npos;
  // On a mismatch only the latest "*" is retried, taking one more character. For "*ab" on "aab",
  // the first try fails at the second "a"; the star then takes one "a" and "ab" fits the rest.
  std::size_t p = 0, t = 0, star = kNone, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      star_t = t;
    } else if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == text[t])) {
      ++p, ++t;
    } else if (star != kNone) {
      p = star + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

bool match_segments(std::span<const Segment> segments, std::span<const std::u32string> path) {
  const std::size_t n = path.size();
  // row[j]: the glob segments taken so far match the path suffix from j.
  std::vector<char> row(n + 1, 0), next(n + 1, 0);
  row[n] = 1;
  for (auto seg = segments.rbegin(); seg != segments.rend(); ++seg) {
    std::fill(next.begin(), next.end(), 0);
    if (seg->any_depth) {
      next[n] = row[n];
      // "**" either takes nothing (row[j]) or takes path[j] and goes on (next[j + 1]), hence the
      // right-to-left order.
      for (std::size_t j = n; j-- > 0;) next[j] = next[j + 1] || row[j];
    } else {
      for (std::size_t j = 0; j < n; ++j) {
        next[j] = row[j + 1] && match_segment(seg->pattern, path[j]);
      }
    }
    row.swap(next);
  }
  return row[0] != 0;
}

PathGlob::PathGlob(std::string_view text_in) {
  std::string_view t = text::trim(text_in);
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  // Declared outside the branch because `t` may point into it until the loop ends.
  std::string owned;
  if (t.empty()) {
    t = "**";
  } else if (t.back() == '/') {
    owned = std::string(t) + "**";
    t = owned;
  }
  std::size_t start = 0;
  while (start <= t.size()) {
    std::size_t slash = t.find('/', start);
    if (slash == std::string_view::npos) slash = t.size();
    const std::string_view part = t.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    if (part == "**") {
      // Adjacent "**" segments match the same paths as one, so only the first is kept.
      if (segments_.empty() || !segments_.back().any_depth) segments_.push_back({true, {}});
    } else {
      segments_.push_back({false, fold(part)});
    }
  }
}

bool PathGlob::matches(std::string_view path) const {
  if (is_dot_dot(path)) return false;
  return match_segments(segments_, split_path(path));
}

bool PathGlob::covers_tree(std::string_view path) const {
  // With the glob "prefix/**": the prefix matches the path or one of its ancestors exactly
  // when the whole glob matches the path, since "**" takes whatever segments follow. One
  // pass of the matcher answers for every ancestor at once.
  if (!segments_.back().any_depth || is_dot_dot(path)) return false;
  return match_segments(segments_, split_path(path));
}

bool PathGlob::may_match_inside(std::string_view path) const {
  if (is_dot_dot(path)) return false;
  const auto folded = split_path(path);
  for (std::size_t j = 0;; ++j) {
    if (j >= segments_.size()) return false;
    if (j == folded.size() || segments_[j].any_depth) return true;
    if (!match_segment(segments_[j].pattern, folded[j])) return false;
  }
}

}  // namespace vesk::domain::glob
