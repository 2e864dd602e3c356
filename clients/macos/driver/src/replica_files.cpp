#include "replica_files.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "vesk/types/utf8.hpp"
#include <vector>

namespace vesk::driver::files {

namespace {

Seen seen_of(const struct stat& st) {
  Seen s;
  s.kind = S_ISREG(st.st_mode) ? Kind::File : S_ISDIR(st.st_mode) ? Kind::Dir : Kind::Other;
  s.fp.ino = st.st_ino;
  if (s.kind == Kind::File) {
    s.fp.size = st.st_size;
    s.fp.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return s;
}

}  // namespace

bool own_name(std::string_view name) { return name.starts_with(kOwnPrefix); }

bool usable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
         !own_name(name);
}

std::optional<std::string> name_fault(std::string_view name) {
  if (!usable_name(name)) return "the name can't name a file here";
  if (name.size() > 255) return "the name is longer than 255 bytes";
  bool valid = true;
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = types::utf8::next(name, pos, valid);
    if (!valid) return "the name is not UTF-8";
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return "the name has a control character";
  }
  return std::nullopt;
}

Seen look(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return seen_of(st);
}

bool open_for_writing(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool writers = false;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  } else {
    writers = errno == EAGAIN;
  }
  ::close(fd);
  return writers;
}

std::string random_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return fmt::format("{:016x}", gen());
}

bool exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::expected<void, std::string> own_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("can't make {}: {}", dir.string(), std::strerror(errno)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(fmt::format("can't read {}: {}", dir.string(), std::strerror(errno)));
  if (S_ISLNK(st.st_mode))
    return std::unexpected(fmt::format("{} is a symbolic link; not used", dir.string()));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(fmt::format("{} is not a folder; not used", dir.string()));
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("{} belongs to another user; not used", dir.string()));
  return {};
}

int copy_no_follow(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st {};
  int error = ::fstat(in, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  int out = error ? -1 : ::open(to.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (!error && out < 0) error = errno;
  std::vector<char> buf(error ? 0 : 256 * 1024);
  while (!error) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : 0;
      break;
    }
    for (ssize_t done = 0; !error && done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno != EINTR) error = errno;
      done += std::max<ssize_t>(w, 0);
    }
  }
  ::close(in);
  if (out >= 0 && ::close(out) != 0 && !error) error = errno;
  if (error && out >= 0) ::unlink(to.c_str());
  return error;
}

bool untouched_placeholder(const fs::path& file, std::int64_t size) {
  Seen seen = look(file);
  if (seen.kind != Kind::File || seen.fp.size != size) return false;
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[64 * 1024];
  ssize_t n = 0;
  bool zeros = true;
  while (zeros && ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] != 0) zeros = false;
  }
  ::close(fd);
  return zeros && n == 0;
}

bool move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec, ignored;
  fs::rename(from, to, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(from, to, ec);
    fs::remove(from, ignored);
    if (ec) {
      fs::remove(to, ignored);
      return false;
    }
  }
  ::chmod(to.c_str(), 0644);
  return true;
}

std::optional<Fingerprint> placeholder_file(const fs::path& file, std::int64_t size) {
  int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  bool ok = ::ftruncate(fd, std::max<std::int64_t>(size, 0)) == 0 && ::fstat(fd, &st) == 0 &&
            ((st.st_mode & 07777) == 0644 || ::fchmod(fd, 0644) == 0);
  const int error = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(file.c_str());
    errno = error;
    return std::nullopt;
  }
  return seen_of(st).fp;
}

}  // namespace vesk::driver::files
