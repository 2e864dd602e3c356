#pragma once

// Files on disk as the replica sees them: what a path holds, and the few operations the
// replica makes on files and folders. Every one acts on an entry of a folder held open, reached
// from the replica's folder one name at a time without following a link, so that a link
// swapped in for a folder at any moment takes the replica nowhere outside.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "replica_store.hpp"

namespace vesk::driver {

namespace fs = std::filesystem;

namespace files {

// Names the replica uses for its own files; never taken for the user's.
constexpr std::string_view kOwnPrefix = ".vesk";

// A file the replica brings into a folder is made there under a name of its own beginning
// so, and takes its name once where it is has been written down.
constexpr std::string_view kIncoming = ".vesk-in-";

// A known item moved out of the way of another's move in one change report waits under a
// name beginning so until the report ends.
constexpr std::string_view kDisplaced = ".vesk-mv-";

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

// A folder of the replica, held open. What is done through it acts on that folder whatever is
// done meanwhile to the path that led there: a folder renamed, or exchanged with a link, after
// it was opened takes nobody elsewhere.
class Dir {
 public:
  Dir() = default;
  explicit operator bool() const { return fd_ != nullptr; }
  int fd() const { return fd_ ? fd_->fd : -1; }

  // The folder `name` in this one; none, with errno set, when `name` is anything else (ELOOP
  // for a link).
  Dir folder(std::string_view name) const;

  // Calls `each` with the name of each entry; the error that kept it from listing them all.
  std::error_code list(const std::function<void(const std::string&)>& each) const;

 private:
  friend class Tree;
  struct Held {
    int fd;
    ~Held();
  };
  static Dir adopt(int fd);
  std::shared_ptr<const Held> fd_;
};

// For tests: whether a whole path is resolved at once where the kernel can (the default), or
// always one name at a time, as where it can't.
void resolve_whole_paths(bool whole);

// An entry as the replica reaches it: its folder, held open, and its name there. Without a
// folder when that could not be reached (errno tells why).
struct At {
  Dir dir;
  std::string name;
  explicit operator bool() const { return static_cast<bool>(dir); }
};

// The replica's folder and what is beneath it, reached from the folder's descriptor one name at
// a time and never through a link: a link in place of a folder on the way is not a folder.
class Tree {
 public:
  Tree() = default;

  // A link at `root` itself is followed: that is where the replica was told to be.
  static std::expected<Tree, std::string> open(const fs::path& root);

  // The folder at `p` (the root, or a path beneath it); none, with errno set, when a name on
  // the way is not a folder or `p` is not beneath the root.
  Dir folder(const fs::path& p) const;

  // Where `p` (a path beneath the root) is: its folder opened as by `folder`, and its name.
  At at(const fs::path& p) const;

 private:
  // `p` relative to the root, or none when it is not beneath it.
  std::optional<std::string_view> beneath(const fs::path& p) const;
  std::string root_;
  Dir dir_;
};

Seen look(const At& at);

// Whether a link stands there.
bool is_link(const At& at);

// Whether a process holds `file` open for writing. The kernel grants a read lease only on a
// file that no one has open for writing; where leases can't be had at all, no writer is seen.
bool open_for_writing(const At& file);

std::string random_suffix();

// The name a known item waits under while moved out of another's way: it carries the item's
// id (in hex, when that fits in a name), so that a restart finds whose it is even when the
// file was replaced meanwhile.
std::string displaced_name(const std::string& id);
// The id a name made by displaced_name carries; none for any other name.
std::optional<std::string> displaced_id(std::string_view name);

bool exchange(const At& a, const At& b);

bool rename_no_replace(const At& from, const At& to);

// Removes the file (or link) `file`; errno when it can't.
bool remove_file(const At& file);

// Removes the folder `dir` when it is empty; errno when it can't.
bool remove_folder(const At& dir);

// Removes `at` and, when it is a folder, what it holds; links are removed, never followed.
void remove_all(const At& at);

// Makes the folder `dir`; errno when it can't (EEXIST when something has the name).
bool make_folder(const At& dir);

// Makes the folder `dir` beneath the tree's root (its parent exists), or takes the one there,
// which must be a real folder of this user: a link in its place would take the replica's
// writes, and its deletes, somewhere else.
std::expected<void, std::string> own_folder(const Tree& tree, const fs::path& dir);

// Copies the regular file `from` to the new file `to` without following a link at `from`;
// 0, or the error number.
int copy_no_follow(const At& from, const At& to);

// Whether `file` still holds only the zeros of a placeholder of `size` bytes.
bool untouched_placeholder(const At& file, std::int64_t size);
// Whether `file`, a placeholder of `size` bytes, was written to only past its end (appended
// to before its bytes came): its first `size` bytes are still zeros.
bool appended_to_placeholder(const At& file, std::int64_t size);
// Puts the bytes of the file `bytes` in place of the zeros of `file`, a placeholder of `size`
// bytes appended to, with what was appended after them; whether it did (it is still so).
bool fill_placeholder(const At& file, std::int64_t size, const fs::path& bytes);

// Moves `from` (a file outside the replica's reach, such as one the extension made) to `to`
// (a new name), copying it when they are on two filesystems; readable by all, as the files of
// the folder are.
bool move_file(const fs::path& from, const At& to);

// A new sparse file of `size` bytes at `file`, which nothing may hold, and what it is.
std::optional<Fingerprint> placeholder_file(const At& file, std::int64_t size);

}  // namespace files
}  // namespace vesk::driver
