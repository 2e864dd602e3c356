#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace vesk::core::private_dir {

// Creates `path` and every missing parent with permission bits 0700 (less the umask). When
// the final directory then grants anything to group or others it is set to exactly 0700;
// parents that already existed keep their permissions. Failing to read or change the final
// directory's permissions is ignored. A path that exists as something other than a
// directory fails with EEXIST.
std::expected<void, std::error_code> create_private_dir_all(const std::filesystem::path& path);

}  // namespace vesk::core::private_dir
