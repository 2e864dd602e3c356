/*
 * Acts on files through held folder descriptors and single names, so that a link put in a folder's
 * place on the way is not followed. Tree holds the root and turns a path beneath it into a Dir, or
 * into an At, which is a folder with a name in it; the other functions work on these. An empty Dir
 * or At stands for a failed lookup, with the reason in errno, and is tested before use.
 * Placeholders are files of zeros with a known size, which are made, recognised and filled here.
 */
#include "replica_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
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
  // Only files get a size and time; for a folder the inode number alone counts, so changes inside
  // it leave its fingerprint alone. A time of 2 s and 5 ns becomes 2000000005.
  if (s.kind == Kind::File) {
    s.fp.size = st.st_size;
    s.fp.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return s;
}

}  // namespace

bool own_name(std::string_view name) { return name.starts_with(kOwnPrefix); }

// The length 2 is given because the set of refused characters includes the zero byte, where a
// plain string would end. Names with the program's own prefix are refused too.
bool usable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
         !own_name(name);
}

// Runs when the last copy of a Dir goes, as copies share one descriptor.
Dir::Held::~Held() { ::close(fd); }

// Takes over the descriptor. A negative one gives an empty Dir, so the result of an open can be
// passed straight in.
Dir Dir::adopt(int fd) {
  Dir d;
  if (fd >= 0) d.fd_ = std::shared_ptr<const Held>(new Held{fd});
  return d;
}

namespace {

// A folder is held as a path descriptor: it serves for acting on its entries, not for reading
// it, which needs no more than the right to pass through it.
constexpr int kFolder = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The name has to be a single one: O_NOFOLLOW guards just the last part of a path, and folders
// before a slash could still be links.
int open_in(const Dir& dir, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir.fd(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Whether the kernel resolves a whole path without links (openat2); once it says no, the
// folders are opened one by one.
std::atomic<bool> whole_paths{true};

// Opens the folder at `rel`, names separated by '/', from `from` without following a link on
// the way; -1 and errno when it can't.
int open_folder(int from, std::string_view rel) {
  const std::string path(rel);
  if (whole_paths.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // a link at the end fails as any other
    // Refuses links anywhere on the way, and any path that leads out of the starting folder.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    for (int attempt = 0; attempt < 4; ++attempt) {
      const long fd = ::syscall(SYS_openat2, from, path.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // EAGAIN means the kernel couldn't be sure of the path while something was being renamed.
      // After four such tries the folders are opened one by one, for this call only.
      if (errno == EINTR || errno == EAGAIN) continue;
      // These four say that the call itself can't be used here, so it is given up for the whole
      // process. Other errors, such as ENOENT or ELOOP, are about the path and are the answer.
      if (errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG) return -1;
      whole_paths.store(false, std::memory_order_relaxed);
      break;
    }
  }
  int at = from;
  // For "a/b" the rounds open "a" (0 to 1) and "b" (2 to 3), and begin is then 4, past the size of
  // 3. An empty path or a slash at the end gives an empty name and EINVAL.
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(begin, end - begin);
    int fd = -1;
    if (name.empty() || name == "." || name == "..") {
      errno = EINVAL;
    } else {
      do {
        fd = ::openat(at, name.c_str(), kFolder);
      } while (fd < 0 && errno == EINTR);
      // A link is told apart from a file, as the whole path's resolution tells it.
      struct stat st {};
      const int error = errno;
      // A link opened with these flags fails with ENOTDIR, just as a plain file does. path_of
      // depends on ELOOP to know a link, so the two are told apart here.
      const bool link = fd < 0 && error == ENOTDIR &&
                        ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(st.st_mode);
      errno = link ? ELOOP : error;
    }
    // Folders opened on the way are closed once the next is open, but not the starting one, which
    // belongs to the caller. errno is put back because close may change it.
    if (at != from) {
      const int error = errno;
      ::close(at);
      errno = error;
    }
    if (fd < 0) return -1;
    at = fd;
    begin = end + 1;
  }
  return at;
}

}  // namespace

void resolve_whole_paths(bool whole) { whole_paths.store(whole, std::memory_order_relaxed); }

// Goes down one level only; longer paths go through Tree::folder.
Dir Dir::folder(std::string_view name) const {
  if (!fd_) {
    errno = EBADF;
    return {};
  }
  if (name.empty() || name.find('/') != std::string_view::npos) {
    errno = EINVAL;
    return {};
  }
  return adopt(open_folder(fd(), name));
}

// A path descriptor can't be read from, hence the second one. Once fdopendir succeeds, closedir
// closes it. An empty Dir gives EBADF, and an error midway is returned after the names already
// passed on.
std::error_code Dir::list(const std::function<void(const std::string&)>& each) const {
  // Read through a descriptor of its own, opened from this one: the same folder.
  int fd = fd_ ? ::openat(this->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (fd < 0) return std::error_code(fd_ ? errno : EBADF, std::generic_category());
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int error = errno;
    ::close(fd);
    return std::error_code(error, std::generic_category());
  }
  std::error_code ec;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // which.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno) ec.assign(errno, std::generic_category());
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    each(std::string(name));
  }
  ::closedir(d);
  return ec;
}

// The root is the one folder that may itself be reached through links. Slashes at its end are cut
// because beneath compares text.
std::expected<Tree, std::string> Tree::open(const fs::path& root) {
  Tree t;
  t.root_ = root.native();
  while (t.root_.size() > 1 && t.root_.back() == '/') t.root_.pop_back();
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(fmt::format("can't open {}: {}", root.string(), std::strerror(errno)));
  t.dir_ = Dir::adopt(fd);
  return t;
}

// Compares text and opens nothing. With the root /a/b, "/a/b/c/d/" gives "c/d", while "/a/bcd"
// gives nothing because no slash follows the root. The result points into p, which has to outlive
// it.
std::optional<std::string_view> Tree::beneath(const fs::path& p) const {
  std::string_view s = p.native();
  if (s == root_) return std::string_view();
  const std::size_t prefix = root_ == "/" ? 1 : root_.size() + 1;
  if (s.size() <= prefix || !s.starts_with(root_) || s[prefix - 1] != '/') return std::nullopt;
  s.remove_prefix(prefix);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

Dir Tree::folder(const fs::path& p) const {
  auto rel = beneath(p);
  if (!rel) {
    errno = EXDEV;
    return {};
  }
  if (rel->empty()) return dir_;
  return Dir::adopt(open_folder(dir_.fd(), *rel));
}

// For a/b/c under the root this holds the folder a/b and the name c, which need not exist yet. The
// root itself is refused, as no folder above it is held.
At Tree::at(const fs::path& p) const {
  auto rel = beneath(p);
  if (!rel || rel->empty()) {
    errno = EXDEV;
    return {};
  }
  const std::size_t slash = rel->rfind('/');
  if (slash == std::string_view::npos) return At{dir_, std::string(*rel)};
  return At{Dir::adopt(open_folder(dir_.fd(), rel->substr(0, slash))),
            std::string(rel->substr(slash + 1))};
}

// Returns the reason a name is refused, or nothing if it is good. The limit counts bytes, so 128
// letters "é" (256 bytes) are too many. Decoding is needed to find the control characters from
// 0x80 to 0x9F, whose byte values also occur inside ordinary letters.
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

bool is_link(const At& at) {
  struct stat st {};
  return at && ::fstatat(at.dir.fd(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(st.st_mode);
}

Seen look(const At& at) {
  struct stat st {};
  if (!at || ::fstatat(at.dir.fd(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return seen_of(st);
}

// Asks for a read lease, which the kernel denies with EAGAIN while the file is open for writing.
// Any other failure, as on a file system without leases, counts as no writer. O_NONBLOCK keeps the
// open from waiting on a pipe.
bool open_for_writing(const At& file) {
  int fd = file ? open_in(file.dir, file.name, O_RDONLY | O_NONBLOCK) : -1;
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

// One generator per thread, since a shared one would need a lock.
std::string random_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return fmt::format("{:016x}", gen());
}

// Writes the id as hex digits so that displaced_id can read it back from the name: "a1" becomes
// 6131. An id over 100 bytes is left out to keep the name short, and then can't be recovered.
std::string displaced_name(const std::string& id) {
  std::string hex;
  if (id.size() <= 100) {
    for (unsigned char c : id) hex += fmt::format("{:02x}", c);
  }
  return fmt::format("{}{}-{}", kDisplaced, hex, random_suffix());
}

std::optional<std::string> displaced_id(std::string_view name) {
  if (!name.starts_with(kDisplaced)) return std::nullopt;
  name.remove_prefix(kDisplaced.size());
  const auto dash = name.find('-');
  // A dash at once means the id was left out; an odd number of digits can't be whole bytes.
  if (dash == std::string_view::npos || dash == 0 || dash % 2 != 0) return std::nullopt;
  std::string id;
  for (std::size_t i = 0; i < dash; i += 2) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(name.data() + i, name.data() + i + 2, value, 16);
    // The end is checked as well, because "6g" would otherwise be read as 6.
    if (ec != std::errc{} || end != name.data() + i + 2) return std::nullopt;
    id += static_cast<char>(value);
  }
  return id;
}

// Swaps the two in one step, so neither name is missing in between. Both have to exist.
bool exchange(const At& a, const At& b) {
  return a && b &&
         ::renameat2(a.dir.fd(), a.name.c_str(), b.dir.fd(), b.name.c_str(), RENAME_EXCHANGE) == 0;
}

// Fails with EEXIST when the target is there, with no gap between the check and the rename.
bool rename_no_replace(const At& from, const At& to) {
  return from && to &&
         ::renameat2(from.dir.fd(), from.name.c_str(), to.dir.fd(), to.name.c_str(),
                     RENAME_NOREPLACE) == 0;
}

bool remove_file(const At& file) {
  return file && ::unlinkat(file.dir.fd(), file.name.c_str(), 0) == 0;
}

bool remove_folder(const At& dir) {
  return dir && ::unlinkat(dir.dir.fd(), dir.name.c_str(), AT_REMOVEDIR) == 0;
}

// A link counts as no folder, so it is removed itself and what it points to stays. Failures are
// not reported; a folder that still holds something remains.
void remove_all(const At& at) {
  if (look(at).kind == Kind::Dir) {
    if (Dir inside = at.dir.folder(at.name)) {
      std::vector<std::string> names;
      inside.list([&](const std::string& name) { names.push_back(name); });
      for (auto& name : names) remove_all(At{inside, std::move(name)});
    }
    remove_folder(at);
    return;
  }
  remove_file(at);
}

bool make_folder(const At& dir) {
  return dir && ::mkdirat(dir.dir.fd(), dir.name.c_str(), 0777) == 0;
}

// Makes the folder or accepts one that is already there, which is why its kind and owner are
// checked afterwards without following a link. The folder above it has to exist.
std::expected<void, std::string> own_folder(const Tree& tree, const fs::path& dir) {
  const At at = tree.at(dir);
  if (!at || (!make_folder(at) && errno != EEXIST))
    return std::unexpected(fmt::format("can't make {}: {}", dir.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstatat(at.dir.fd(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(fmt::format("can't read {}: {}", dir.string(), std::strerror(errno)));
  if (S_ISLNK(st.st_mode))
    return std::unexpected(fmt::format("{} is a symbolic link; not used", dir.string()));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(fmt::format("{} is not a folder; not used", dir.string()));
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("{} belongs to another user; not used", dir.string()));
  return {};
}

namespace {

// Copies what `in` holds to `out`; 0, or the error number.
int copy_bytes(int in, int out) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : 0;
    // A write may take only part of the bytes, so it goes on from where it stopped. An interrupted
    // one returns -1 and counts as none.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno != EINTR) return errno;
      done += std::max<ssize_t>(w, 0);
    }
  }
}

// Copies the regular file open as `in` to the new file `to`; 0, or the error number.
int copy_to(int in, const At& to, mode_t mode) {
  struct stat st {};
  if (::fstat(in, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (!to) return errno;
  // O_EXCL makes an existing target an error, so the removal below can only hit the file created
  // here.
  int out = open_in(to.dir, to.name, O_CREAT | O_EXCL | O_WRONLY, mode);
  if (out < 0) return errno;
  int error = copy_bytes(in, out);
  // Some write errors show up only on closing, and they too make the copy fail.
  if (::close(out) != 0 && !error) error = errno;
  if (error) remove_file(to);
  return error;
}

}  // namespace

// The copy is readable by its owner alone. Thanks to O_NONBLOCK a pipe doesn't hang the open, and
// copy_to then refuses it with EINVAL.
int copy_no_follow(const At& from, const At& to) {
  int in = from ? open_in(from.dir, from.name, O_RDONLY | O_NONBLOCK) : -1;
  if (in < 0) return errno;
  const int error = copy_to(in, to, 0600);
  ::close(in);
  return error;
}

namespace {

// Whether the first `size` bytes of `fd` are zeros; `size` past the end is not.
bool zeros_up_to(int fd, std::int64_t size) {
  char buf[64 * 1024];
  for (std::int64_t at = 0; at < size;) {
    // For a size of 100000 the reads are 65536 and 34464 bytes.
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(sizeof buf, size - at));
    const ssize_t n = ::pread(fd, buf, want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (std::any_of(buf, buf + n, [](char c) { return c != 0; })) return false;
    at += n;
  }
  return true;
}

// The bytes of `fd` from `from` to its end.
std::optional<std::string> bytes_from(int fd, std::int64_t from) {
  std::string out;
  char buf[64 * 1024];
  for (std::int64_t at = from;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// Goes on after partial writes, moving the view and the offset together. The descriptor's own
// position isn't used.
bool write_at(int fd, std::string_view bytes, std::int64_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return true;
}

}  // namespace

// True only if the size is exact and every byte is zero. A file whose real content is zeros looks
// the same, and so does an empty one for size 0.
bool untouched_placeholder(const At& file, std::int64_t size) {
  if (!file) return false;
  int fd = open_in(file.dir, file.name, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  const bool zeros = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size &&
                     zeros_up_to(fd, size);
  ::close(fd);
  return zeros;
}

// With a size of 10, a file of 13 bytes that begins with ten zeros counts: something was added
// after the placeholder's end.
bool appended_to_placeholder(const At& file, std::int64_t size) {
  if (!file) return false;
  int fd = open_in(file.dir, file.name, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  const bool appended = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > size &&
                        zeros_up_to(fd, size);
  ::close(fd);
  return appended;
}

// Puts the real content in place of the zeros and keeps what was added after them. It writes into
// the same file, so its inode stays. Returns false before any write if the file no longer has that
// shape.
bool fill_placeholder(const At& file, std::int64_t size, const fs::path& bytes) {
  if (!file) return false;
  int in = ::open(bytes.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  auto head = bytes_from(in, 0);
  ::close(in);
  int fd = head ? open_in(file.dir, file.name, O_RDWR | O_NONBLOCK) : -1;
  if (fd < 0) return false;
  struct stat st {};
  bool done = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > size &&
              zeros_up_to(fd, size);
  if (done) {
    // Read before writing, since longer content runs over it. With size 10, a file of 13 bytes and
    // 12 bytes of content, the 3 added bytes are moved to offset 12 and the length becomes 15.
    // With 8 bytes of content it is 11, and the truncation cuts the rest.
    auto tail = bytes_from(fd, size);
    const auto length = static_cast<std::int64_t>(head->size() + (tail ? tail->size() : 0));
    done = tail && write_at(fd, *head + *tail, 0) && ::ftruncate(fd, length) == 0;
  }
  ::close(fd);
  return done;
}

// Uses up the source whatever happens: it is removed on failure too, so a caller can't try again
// with it. errno then holds the first reason, not that of the clean-up.
bool move_file(const fs::path& from, const At& to) {
  if (!to) {
    const int error = errno;
    ::unlink(from.c_str());
    errno = error;
    return false;
  }
  // A rename can't cross file systems, so a copy follows when it fails. The rename replaces an
  // existing target; the copy refuses one.
  if (::renameat(AT_FDCWD, from.c_str(), to.dir.fd(), to.name.c_str()) != 0) {
    int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int error = in < 0 ? errno : copy_to(in, to, 0644);
    if (in >= 0) ::close(in);
    ::unlink(from.c_str());
    if (error) {
      errno = error;
      return false;
    }
  }
  // Sets the final mode whatever the source had or the umask took away. A failure here doesn't
  // undo the move.
  if (int fd = open_in(to.dir, to.name, O_RDONLY | O_NONBLOCK); fd >= 0) {
    ::fchmod(fd, 0644);
    ::close(fd);
  }
  return true;
}

// Makes a new file that reads as size zeros without writing them; a negative size gives an empty
// file. An existing file is left alone and nothing is returned.
std::optional<Fingerprint> placeholder_file(const At& file, std::int64_t size) {
  int fd = file ? open_in(file.dir, file.name, O_CREAT | O_EXCL | O_WRONLY, 0644) : -1;
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The length is set before fstat, so the fingerprint has the final size and time. A later fchmod
  // changes neither.
  bool ok = ::ftruncate(fd, std::max<std::int64_t>(size, 0)) == 0 && ::fstat(fd, &st) == 0 &&
            ((st.st_mode & 07777) == 0644 || ::fchmod(fd, 0644) == 0);
  const int error = errno;
  ::close(fd);
  if (!ok) {
    remove_file(file);
    errno = error;
    return std::nullopt;
  }
  return seen_of(st).fp;
}

}  // namespace vesk::driver::files
