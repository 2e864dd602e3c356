#pragma once

// Files on disk as the replica sees them: what a path holds, and the few operations the
// replica makes on files and folders without following links.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "replica_store.hpp"

namespace vesk::driver {

namespace fs = std::filesystem;

namespace files {

// Names the replica uses for its own files; never taken for the user's.
constexpr std::string_view kOwnPrefix = ".vesk";

// A file the replica brings into a folder is made there under a name of its own beginning
// so, and takes its name once where it is has been written down.
constexpr std::string_view kIncoming = ".vesk-in-";

bool own_name(std::string_view name);

// Whether `name` names one entry of a folder, and not one of the replica's own.
bool usable_name(std::string_view name);

// Why an entry named `name` is not synced, or none: the name can't name an entry here, or
// the service's naming rules refuse it (not UTF-8, a control character, longer than 255
// bytes), so it is neither sent nor made.
std::optional<std::string> name_fault(std::string_view name);

enum class Kind { Missing, File, Dir, Other };

struct Seen {
  Kind kind = Kind::Missing;
  Fingerprint fp;
};

Seen look(const fs::path& p);

// Whether a process holds `path` open for writing. The kernel grants a read lease only on a
// file that no one has open for writing; where leases can't be had at all, no writer is seen.
bool open_for_writing(const fs::path& path);

std::string random_suffix();

bool exchange(const fs::path& a, const fs::path& b);

bool rename_no_replace(const fs::path& from, const fs::path& to);

bool is_link(const fs::path& p);

// Makes the folder `dir` (its parent exists), or takes the one there, which must be a real
// folder of this user: a link in its place would take the replica's writes, and its deletes,
// somewhere else.
std::expected<void, std::string> own_folder(const fs::path& dir);

// Copies the regular file `from` to the new file `to` without following a link at `from`;
// 0, or the error number.
int copy_no_follow(const fs::path& from, const fs::path& to);

// Whether `file` still holds only the zeros of a placeholder of `size` bytes.
bool untouched_placeholder(const fs::path& file, std::int64_t size);

// Moves `from` to `to` (a new name), copying it when they are on two filesystems; readable
// by all, as the files of the folder are.
bool move_file(const fs::path& from, const fs::path& to);

// A new sparse file of `size` bytes at `file`, which nothing may hold, and what it is.
std::optional<Fingerprint> placeholder_file(const fs::path& file, std::int64_t size);

}  // namespace files
}  // namespace vesk::driver
