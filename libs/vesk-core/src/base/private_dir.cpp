#include "vesk/core/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::expected<int, std::error_code> open_private_dir(int at, const char* name) {
  if (::mkdirat(at, name, 0700) != 0 && errno != EEXIST) return std::unexpected(errno_code(errno));
  // A link is not followed: with O_NOFOLLOW and O_DIRECTORY it fails as not a directory.
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_code(errno == ELOOP ? ENOTDIR : errno));
  struct stat st {};
  const int err = ::fstat(fd, &st) != 0 ? errno : st.st_uid != ::geteuid() ? EPERM : 0;
  if (err != 0) {
    ::close(fd);
    return std::unexpected(errno_code(err));
  }
  if ((st.st_mode & 0077) != 0) (void)::fchmod(fd, 0700);
  return fd;
}

std::expected<void, std::error_code> create_private_dir_all(const std::filesystem::path& path) {
  // "a/b/" names the same directory as "a/b"; drop the trailing separator so that the
  // recursion sees real parents.
  auto p = path;
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  if (auto r = make_all(p); !r) return r;
  auto fd = open_private_dir(AT_FDCWD, p.c_str());
  if (!fd) return std::unexpected(fd.error());
  ::close(*fd);
  return {};
}

}  // namespace vesk::core::private_dir
