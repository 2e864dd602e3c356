#pragma once

// Workspace-path globs such as "renders/**" or "**/*.md". A path's segments are separated by
// "/"; empty segments do not count, so "", "/" and "//" are the workspace root. Matching
// ignores letter case by comparing lower-cased characters.
//
// In a glob, a segment "**" matches zero or more whole path segments; inside any other
// segment "*" matches any run of characters (also none) and "?" exactly one character.
//
// A path with a segment that is exactly ".." is never matched, covered or looked into.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::domain::glob {

// The text with every character replaced by its full Unicode lower-case mapping, character by
// character (U+0130 gives "i" followed by U+0307). No normalisation.
std::u32string fold(std::string_view text);

// The folded, non-empty segments of a path.
std::vector<std::u32string> split_path(std::string_view path);

// One segment of a compiled glob: the any-depth segment "**", or a folded pattern.
struct Segment {
  bool any_depth = false;
  std::u32string pattern;  // empty for the any-depth segment
  friend bool operator==(const Segment&, const Segment&) = default;
};

// Whether a folded pattern segment matches one folded path segment.
bool match_segment(std::u32string_view pattern, std::u32string_view text);

// Whether the glob segments match the folded path segments as a whole.
bool match_segments(std::span<const Segment> segments, std::span<const std::u32string> path);

class PathGlob {
 public:
  // Compiles a glob; never fails. Surrounding white space and leading "/" are ignored, an
  // empty glob is "**", and a trailing "/" means "/**".
  explicit PathGlob(std::string_view text);

  // The glob matches the whole path.
  bool matches(std::string_view path) const;
  // The glob matches the path and everything below it.
  bool covers_tree(std::string_view path) const;
  // Something below the folder `path` could match the glob.
  bool may_match_inside(std::string_view path) const;

  std::span<const Segment> segments() const { return segments_; }

 private:
  std::vector<Segment> segments_;  // never empty
};

}  // namespace vesk::domain::glob
