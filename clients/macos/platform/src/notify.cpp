#include "vesk/platform/notify.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vesk/platform/log.hpp"

namespace vesk::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxName = 255;
constexpr std::string_view kSocketSuffix = ".sock";

const Logger& notifyLog() {
  static const Logger logger("vesk.platform", "notify");
  return logger;
}

void warn(std::string_view what) {
  notifyLog().error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// The per-user directory of observer sockets, created 0700 when missing. A directory that
// is a link or belongs to someone else is refused; one of ours that grants more is narrowed.
std::optional<fs::path> runtimeDirectory() {
  fs::path dir;
  if (const char* env = std::getenv("VESK_NOTIFY_DIR"); env && *env) {
    dir = env;
  } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    dir = fs::path(xdg) / "vesk-notify";
  } else {
    dir = fmt::format("/tmp/vesk-notify-{}", ::geteuid());
  }
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    warn(fmt::format("can't create {}", dir.string()));
    return std::nullopt;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    notifyLog().error(fmt::format("{} is not a directory of this user", dir.string()));
    return std::nullopt;
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    warn(fmt::format("can't make {} private", dir.string()));
    return std::nullopt;
  }
  return dir;
}

bool socketAddress(const fs::path& path, sockaddr_un& addr) {
  const std::string& text = path.native();
  if (text.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// The process's observers and its receiving socket. Never destroyed: the delivery thread
// may still run while the process exits.
struct Center {
  std::mutex mutex;
  std::map<std::string, std::vector<NotificationCallback>, std::less<>> observers;
  bool receiving = false;
  std::string socketPath;  // bound by this process; removed at exit
  pid_t owner = 0;
};

Center& center() {
  static Center* c = new Center;
  return *c;
}

void removeSocketAtExit() {
  Center& c = center();
  std::lock_guard lock(c.mutex);
  // A forked child that exits without exec must not take its parent's socket away.
  if (!c.socketPath.empty() && c.owner == ::getpid()) ::unlink(c.socketPath.c_str());
}

void deliver(int fd) {
  pthread_setname_np(pthread_self(), "vesk-notify");
  char buffer[kMaxName + 1];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      warn("notification socket failed");
      return;
    }
    // Posts always carry a name that fits; anything else is not ours.
    if (n == 0 || static_cast<std::size_t>(n) > kMaxName) continue;
    std::string_view name(buffer, static_cast<std::size_t>(n));
    std::vector<NotificationCallback> callbacks;
    {
      Center& c = center();
      std::lock_guard lock(c.mutex);
      auto it = c.observers.find(name);
      if (it != c.observers.end()) callbacks = it->second;
    }
    for (auto cb : callbacks) cb(name);
  }
}

// Binds this process's socket and starts its delivery thread; called with the lock held.
bool startReceiving(Center& c) {
  auto dir = runtimeDirectory();
  if (!dir) return false;
  std::random_device entropy;
  std::uint64_t tag = (std::uint64_t{entropy()} << 32) | entropy();
  fs::path path = *dir / fmt::format("{}-{:016x}{}", ::getpid(), tag, kSocketSuffix);
  sockaddr_un addr;
  if (!socketAddress(path, addr)) {
    notifyLog().error(fmt::format("socket path too long: {}", path.string()));
    return false;
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    warn("can't make a notification socket");
    return false;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    warn(fmt::format("can't bind {}", path.string()));
    ::close(fd);
    return false;
  }
  c.socketPath = path.native();
  c.owner = ::getpid();
  static const bool registered =
      std::atexit(removeSocketAtExit) == 0 && std::at_quick_exit(removeSocketAtExit) == 0;
  (void)registered;
  std::thread(deliver, fd).detach();
  return true;
}

// One unbound socket from which this process posts, with a bounded wait for a full queue.
int senderSocket() {
  static const int fd = [] {
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return s;
    timeval timeout{0, 250'000};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    return s;
  }();
  return fd;
}

}  // namespace

void postNotification(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return;
  auto dir = runtimeDirectory();
  if (!dir) return;
  int fd = senderSocket();
  if (fd < 0) {
    warn("can't make a notification socket");
    return;
  }
  DIR* entries = ::opendir(dir->c_str());
  if (!entries) {
    warn(fmt::format("can't list {}", dir->string()));
    return;
  }
  while (dirent* entry = ::readdir(entries)) {
    std::string_view file = entry->d_name;
    if (!file.ends_with(kSocketSuffix)) continue;
    fs::path path = *dir / file;
    sockaddr_un addr;
    if (!socketAddress(path, addr)) continue;
    ssize_t n;
    do {
      n = ::sendto(fd, name.data(), name.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } while (n < 0 && errno == EINTR);
    // Nobody listens on the socket any more: its process ended without removing it.
    if (n < 0 && errno == ECONNREFUSED) ::unlink(path.c_str());
  }
  ::closedir(entries);
}

void addObserver(std::string_view name, NotificationCallback callback) {
  if (name.empty() || name.size() > kMaxName || !callback) return;
  Center& c = center();
  std::lock_guard lock(c.mutex);
  if (!c.receiving) {
    if (!startReceiving(c)) return;
    c.receiving = true;
  }
  auto& list = c.observers[std::string(name)];
  if (std::find(list.begin(), list.end(), callback) == list.end()) list.push_back(callback);
}

}  // namespace vesk::platform
