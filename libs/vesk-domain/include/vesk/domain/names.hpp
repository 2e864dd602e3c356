#pragma once

// Object-storage keys of stored versions, and the mapping of file names to and from a form a
// Windows file system accepts.

#include <expected>
#include <string>
#include <string_view>

namespace vesk::domain::names {

// A part of an object key that is not 1-64 characters of [A-Za-z0-9_-]; `part` is
// "org_id", "content_id" or "version_id".
struct KeyError {
  std::string_view part;
  std::string message() const;
  friend bool operator==(const KeyError&, const KeyError&) = default;
};

// "objects/{org_id}/{content_id}/{version_id}", checking the parts in that order.
std::expected<std::string, KeyError> object_key(std::string_view org_id,
                                                std::string_view content_id,
                                                std::string_view version_id);

// Moves every character Windows forbids in a name (U+0000 to U+001F and " * : < > ? \ |)
// to U+F000 plus its code; "/" and all other characters are kept. Bytes that are not
// well-formed UTF-8 are kept as they are.
std::string to_windows(std::string_view name);

// Moves every character from U+F000 to U+F07F back to U+0000 to U+007F; undoes `to_windows`
// for names that held no such character before. The result can hold NUL, "/" and "..", also
// from private-use characters that `to_windows` never produced: it is a name as stored, not a
// path. Nothing may use it as a file-system path without the usual checks of a name (no
// separator, no NUL, not "." or "..").
std::string from_windows(std::string_view name);

}  // namespace vesk::domain::names
