/*
 * Finds private per-group directories and reads, writes and replaces files through plain system
 * calls. Writers either build a hidden sibling file and rename it over the target, or write in
 * place through a descriptor. Failures come back as values, and short or interrupted writes are
 * continued until all bytes are out. The only state shared between threads is the container root,
 * which has its own mutex.
 */
#include "vesk/platform/file_manager.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>

namespace vesk::platform {

namespace fs = std::filesystem;

namespace {

// Must run before any other call that can change errno. In `fail(lastError())` the argument is
// evaluated first, so the cleanup inside `fail` can't replace the code.
std::error_code lastError() { return {errno, std::generic_category()}; }

// The root chosen by the environment, or the one a test put in its place.
struct ContainerRoot {
  std::mutex mutex;
  // Kept apart from `root` because an override with none means there is no root at all, not a
  // return to the environment.
  bool overridden = false;
  std::optional<fs::path> root;
};

ContainerRoot& containerRoot() {
  static ContainerRoot r;
  return r;
}

// A variable that is set but empty counts as unset, and the next one is tried.
std::optional<fs::path> rootFromEnvironment() {
  if (const char* dir = std::getenv("VESK_GROUP_CONTAINERS"); dir && *dir) return fs::path(dir);
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
    return fs::path(data) / "group-containers";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return fs::path(home) / ".local" / "share" / "group-containers";
  }
  return std::nullopt;
}

// The length 2 makes the NUL part of the search set; without it the literal would end at the
// slash. A name with a NUL would otherwise be cut short once it is passed on as a C string.
bool namesOneDirectory(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// A directory (not a link) of this user, narrowed to 0700 when it grants more.
bool makePrivateDirectory(const fs::path& dir) {
  struct stat st {};
  // Unlike stat, lstat reports a link itself, so a link to a directory fails the check below.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return (st.st_mode & 077) == 0 || ::chmod(dir.c_str(), 0700) == 0;
}

int openDirectory(const fs::path& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void syncDirectory(const fs::path& dir) {
  // A bare file name has an empty parent path, which stands for the current directory.
  int fd = openDirectory(dir.empty() ? fs::path(".") : dir);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// For notes.txt this gives .notes.txt.<16 hex digits>.tmp. Each thread has its own generator, so
// no lock is needed.
std::string auxiliaryName(const fs::path& file) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".{}.{:016x}.tmp", file.filename().string(), rng());
}

}  // namespace

void setGroupContainerRoot(std::optional<fs::path> root) {
  auto& r = containerRoot();
  std::lock_guard lock(r.mutex);
  r.overridden = true;
  r.root = std::move(root);
}

std::optional<fs::path> containerUrlForGroup(std::string_view group) {
  if (!namesOneDirectory(group)) return std::nullopt;
  std::optional<fs::path> root;
  {
    auto& r = containerRoot();
    std::lock_guard lock(r.mutex);
    root = r.overridden ? r.root : rootFromEnvironment();
  }
  if (!root) return std::nullopt;
  std::error_code ec;
  // The error is ignored here because a missing root makes the mkdir below fail.
  fs::create_directories(*root, ec);
  fs::path container = *root / fs::path(std::string(group));
  // An existing entry is accepted at this point; the next check decides whether it is a directory
  // of this user.
  if (::mkdir(container.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!makePrivateDirectory(container)) return std::nullopt;
  return container;
}

std::expected<void, std::error_code> writeAtomically(const fs::path& file, std::string_view bytes,
                                                     Flush flush) {
  // The auxiliary file sits beside the target because rename can't cross file systems. Readers see
  // either the old contents or the complete new ones.
  fs::path aux = file.parent_path() / auxiliaryName(file);
  int fd = ::open(aux.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(lastError());
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    if (fd >= 0) ::close(fd);
    ::unlink(aux.c_str());
    return std::unexpected(ec);
  };
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(lastError());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on a file with missing contents.
  if (flush == Flush::Durable && ::fsync(fd) != 0) return fail(lastError());
  int rc = ::close(fd);
  // Cleared before the result is checked, so that `fail` doesn't close the descriptor a second
  // time.
  fd = -1;
  if (rc != 0) return fail(lastError());
  if (::rename(aux.c_str(), file.c_str()) != 0) return fail(lastError());
  // Makes the new directory entry durable as well. A failure here isn't reported, as the file is
  // already in place.
  if (flush == Flush::Durable) syncDirectory(file.parent_path());
  return {};
}

std::optional<std::string> readWholeFile(const fs::path& file, std::size_t maxBytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOFOLLOW refuses a
  // link as the last component. The fstat then lets only regular files through.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return std::nullopt;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // The size from fstat is just a first guess; only a read of zero bytes ends the loop. With 10
  // bytes and a cap of 100, the first read fills the buffer, it grows to min(101, 4096) = 101, the
  // next read returns 0, and the result shrinks back to 10.
  for (;;) {
    // One byte past the cap tells a file that grew beyond it since the fstat.
    if (got == bytes.size()) {
      if (bytes.size() > maxBytes) return std::nullopt;
      bytes.resize(std::min(maxBytes + 1, std::max<std::size_t>(got * 2, 4096)));
    }
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Writes in place: an existing file is emptied first, and a failure part way leaves what was
// written so far.
bool createFile(const fs::path& file, std::string_view contents, unsigned mode) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode));
  if (fd < 0) return false;
  // The umask may have taken bits away; an existing file keeps its old bits otherwise.
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
  while (ok && !contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure, so the loop can't spin.
    ok = n > 0;
    if (ok) contents.remove_prefix(static_cast<std::size_t>(n));
  }
  // The close stands first so that it also runs when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  return ok;
}

// Opens an existing file without creating or truncating it. Writing starts at offset 0, so old
// bytes past the new ones remain.
std::expected<FileHandle, std::error_code> FileHandle::forWriting(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(lastError());
  return FileHandle(fd);
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::error_code> FileHandle::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(lastError());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> FileHandle::synchronize() {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  if (::fsync(fd_) != 0) return std::unexpected(lastError());
  return {};
}

std::expected<void, std::error_code> FileHandle::close() {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  // The descriptor is given up even when close fails, so the destructor won't close a number that
  // may have been reused.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return std::unexpected(lastError());
  return {};
}

// The replacement's name is gone afterwards, and both paths must be on one file system. Only the
// directory is synced here; call `synchronize` on the replacement first if its contents must
// survive a crash.
std::expected<void, std::error_code> replaceItem(const fs::path& original,
                                                 const fs::path& replacement) {
  if (::rename(replacement.c_str(), original.c_str()) != 0) return std::unexpected(lastError());
  syncDirectory(original.parent_path());
  return {};
}

}  // namespace vesk::platform
