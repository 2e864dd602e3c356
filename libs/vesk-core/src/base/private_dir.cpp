#include "vesk/core/private_dir.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace vesk::core::private_dir {
namespace {

std::error_code errno_code(int err) { return std::error_code(err, std::system_category()); }

// mkdir -p with mode 0700 for every directory it makes.
std::expected<void, std::error_code> make_all(const std::filesystem::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    auto parent = path.parent_path();
    if (parent.empty() || parent == path) return std::unexpected(errno_code(err));
    if (auto r = make_all(parent); !r) return r;
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    err = errno;
  }
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(errno_code(err));
}

}  // namespace

std::expected<void, std::error_code> create_private_dir_all(const std::filesystem::path& path) {
  // "a/b/" names the same directory as "a/b"; drop the trailing separator so that the
  // recursion sees real parents.
  auto p = path;
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  if (auto r = make_all(p); !r) return r;
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0077) != 0) {
    (void)::chmod(p.c_str(), 0700);
  }
  return {};
}

}  // namespace vesk::core::private_dir
