#pragma once

// The file manager's application-group containers and its all-or-nothing file writes.
//
// A group container is a per-user directory named by the group identifier under one root:
// $VESK_GROUP_CONTAINERS when set, else $XDG_DATA_HOME/group-containers, else
// $HOME/.local/share/group-containers. The lookup creates the container (0700) when it is
// missing. A process can be switched to have no containers at all, as a program without
// its group entitlement has none.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vesk::platform {

// The container of `group`, created if missing, or none: when the process has no
// containers, when the group identifier can't name a directory (empty, ".", "..", a "/"
// or a NUL byte), or when the directory can't be made or is not a directory of this user.
// A container that grants anything to group or others is narrowed to 0700.
std::optional<std::filesystem::path> containerUrlForGroup(std::string_view group);

// Replaces the root under which containers are made; nullopt makes every lookup give none.
void setGroupContainerRoot(std::optional<std::filesystem::path> root);

// How far a replaced file is taken to the disk before writeAtomically returns.
enum class Flush {
  Durable,  // the new contents and the rename are flushed
  Lazy,     // left to the system: a crash may leave the old contents, or an empty file
};

// Writes `bytes` to an auxiliary file in the directory of `file` and renames it over `file`,
// so that a reader sees either the old or the new contents. The auxiliary file is removed
// on failure.
std::expected<void, std::error_code> writeAtomically(const std::filesystem::path& file,
                                                     std::string_view bytes,
                                                     Flush flush = Flush::Durable);

// The bytes of `file` when it is a regular file (a link in its place is not followed) of at
// most `maxBytes`; none otherwise. The open does not wait, so a FIFO put in its place can't
// stall the caller, and a device or other special file is refused.
std::optional<std::string> readWholeFile(const std::filesystem::path& file, std::size_t maxBytes);

// Creates `file` (or truncates it) holding `contents`, with exactly the permission bits
// `mode`. False when it can't be created.
bool createFile(const std::filesystem::path& file, std::string_view contents, unsigned mode);

// A file opened for writing: write, flush to disk, close.
class FileHandle {
 public:
  static std::expected<FileHandle, std::error_code> forWriting(const std::filesystem::path& file);
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&&) = delete;
  ~FileHandle();

  std::expected<void, std::error_code> write(std::string_view bytes);
  std::expected<void, std::error_code> synchronize();
  std::expected<void, std::error_code> close();

 private:
  explicit FileHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Puts `replacement` in the place of `original` in one step (the replacement's name is
// gone afterwards) and flushes the directory.
std::expected<void, std::error_code> replaceItem(const std::filesystem::path& original,
                                                 const std::filesystem::path& replacement);

}  // namespace vesk::platform
