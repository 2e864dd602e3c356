#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace vesk::core::private_dir {

// Makes the directory `name` of the directory `at` (AT_FDCWD: of the working directory) with
// permission bits 0700 (less the umask) when it is missing, and opens it without following a
// link at its last step. It must be the user's own: a link or anything but a directory fails
// with ENOTDIR, another user's directory with EPERM, and neither is changed. When it grants
// anything to group or others it is set to exactly 0700 through the descriptor (a failure
// of that is ignored). The descriptor (read-only, close-on-exec) is the caller's to close.
std::expected<int, std::error_code> open_private_dir(int at, const char* name);

// Creates `path` and every missing parent with permission bits 0700 (less the umask), then
// checks and tightens the final directory as open_private_dir does; parents that already
// existed keep their permissions. A path that exists as something other than a directory
// fails with EEXIST, a final link with ENOTDIR, another user's directory with EPERM.
std::expected<void, std::error_code> create_private_dir_all(const std::filesystem::path& path);

}  // namespace vesk::core::private_dir
