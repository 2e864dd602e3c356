#include "replica_impl.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vesk::driver {

namespace {

// The local changes of a batch are gathered until none came for kQuietBatch, but for no
// longer than kLongestBatch while further changes keep coming.
constexpr std::chrono::milliseconds kQuietBatch{100};
constexpr std::chrono::milliseconds kLongestBatch{500};

// Thrown at a point the crash hook chose: the replica stops there as a killed process would.
struct Crashed {};

}  // namespace

void Replica::Impl::crash_point(std::string_view point) {
  if (options.crash_at && options.crash_at(point)) {
    dead = true;
    throw Crashed{};
  }
}

bool Replica::Impl::stopping_now() {
  std::lock_guard lock(mu);
  return stopping;
}

void Replica::Impl::post(std::function<void()> work) {
  std::lock_guard lock(mu);
  if (stopping) return;
  queue.push_back(std::move(work));
  cv.notify_all();
}

void Replica::Impl::scan_later(std::set<std::pair<std::size_t, std::string>> dirs, bool all,
                               std::set<ClosedFile> files) {
  std::lock_guard lock(mu);
  if (stopping) return;
  scan_dirs.merge(dirs);
  scan_files.merge(files);
  scan_all = scan_all || all;
  if (std::exchange(scan_queued, true)) return;
  queue.push_back([self = shared_from_this()] {
    std::set<std::pair<std::size_t, std::string>> dirs;
    std::set<ClosedFile> files;
    bool all = false;
    {
      std::lock_guard lock(self->mu);
      dirs = std::exchange(self->scan_dirs, {});
      files = std::exchange(self->scan_files, {});
      all = std::exchange(self->scan_all, false);
      self->scan_queued = false;
    }
    self->reconcile(dirs, all, files);
    self->retry_held();
  });
  cv.notify_all();
}

void Replica::Impl::run_worker() {
  pthread_setname_np(pthread_self(), "vesk-replica");
  std::unique_lock lock(mu);
  for (;;) {
    cv.wait(lock, [&] { return stopping || !queue.empty(); });
    if (queue.empty()) return;
    auto work = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    if (!dead) {
      try {
        work();
      } catch (const Crashed&) {
        dead = true;
      }
      test_point("done");
    }
    work = nullptr;
    lock.lock();
  }
}

void Replica::Impl::watch(std::size_t di, const std::string& id, const fs::path& dir) {
  // A change of a file's mode may make it readable, and a folder's, listable.
  constexpr std::uint32_t mask = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_OPEN | IN_ATTRIB | IN_ONLYDIR | IN_EXCL_UNLINK;
  // The folder is opened as the replica reaches it, never through a link, and watched through
  // its descriptor; where the system shows no descriptors as paths, through its path.
  const files::Dir folder = tree.folder(dir);
  int wd = -1;
  if (folder) {
    wd =
        ::inotify_add_watch(inotify_fd, fmt::format("/proc/self/fd/{}", folder.fd()).c_str(), mask);
    if (wd < 0 && errno == ENOENT)
      wd = ::inotify_add_watch(inotify_fd, dir.c_str(), mask | IN_DONT_FOLLOW);
  }
  if (wd < 0) {
    say(fmt::format("can't watch {}: {}", dir.string(), std::strerror(errno)));
    return;
  }
  std::lock_guard lock(watch_mu);
  watches[wd] = Watched{di, id, dir};
}

void Replica::Impl::run_watcher() {
  pthread_setname_np(pthread_self(), "vesk-inotify");
  alignas(inotify_event) char buf[64 * 1024];
  using Clock = std::chrono::steady_clock;
  Gathered gathered;
  // Whether no change came for kQuietBatch before the first change gathered.
  bool after_quiet = true;
  Clock::time_point first;        // of the changes gathered
  Clock::time_point last_change;  // the latest change taken in
  auto flush = [&] {
    auto batch = std::exchange(gathered, {});
    scan_later(std::move(batch.dirs), batch.everything, std::move(batch.closed));
  };
  for (;;) {
    pollfd fds[3] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {retry_fd, POLLIN, 0}};
    // Events are gathered until none came for a tenth of a second, so that an editor's
    // save, or a move between folders, is seen as one batch; but for no longer than half a
    // second, so that a file written all the time doesn't hold back the others.
    const bool pending = !gathered.empty();
    int timeout = -1;
    if (pending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          first + kLongestBatch - Clock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kQuietBatch.count()));
    }
    if (auto due = retry_due(); due && (timeout < 0 || *due < timeout)) timeout = *due;
    int n = ::poll(fds, 3, timeout);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (fds[2].revents) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto r = ::read(retry_fd, &count, sizeof count);
    }
    if (auto due = retry_due(); due && *due == 0) {
      std::set<std::pair<std::size_t, std::string>> dirs;
      {
        std::lock_guard lock(mu);
        dirs = std::exchange(retry_dirs, {});
      }
      scan_later(std::move(dirs), false);
    }
    if (pending && (n == 0 || Clock::now() >= first + kLongestBatch)) {
      flush();
      if (n == 0) continue;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    const auto now = Clock::now();
    if (gathered.empty()) {
      first = now;
      after_quiet = now - last_change >= kQuietBatch;
    }
    if (!read_events(buf, sizeof buf, gathered)) continue;
    last_change = now;
    // A file its writer closed after a quiet spell, with nothing else gathered, is a
    // finished save: it goes at once. Closes that keep coming are gathered as before, and
    // so is a file closed empty, which is often the first step of a save in two.
    if (!gathered.everything && gathered.closes_only && after_quiet) flush();
  }
}

std::optional<int> Replica::Impl::retry_due() {
  std::lock_guard lock(mu);
  if (retry_dirs.empty()) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      retry_at - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

bool Replica::Impl::read_events(char* buf, std::size_t size, Gathered& gathered) {
  ssize_t len = ::read(inotify_fd, buf, size);
  if (len <= 0) return false;
  bool changed = false;
  for (char* p = buf; p < buf + len;) {
    auto* ev = reinterpret_cast<inotify_event*>(p);
    p += sizeof(inotify_event) + ev->len;
    if (ev->mask & IN_Q_OVERFLOW) {
      gathered.everything = changed = true;
      continue;
    }
    std::string name = ev->len ? std::string(ev->name) : std::string();
    std::optional<Watched> at;
    {
      std::lock_guard lock(watch_mu);
      if (auto it = watches.find(ev->wd); it != watches.end()) {
        at = it->second;
        if (ev->mask & IN_IGNORED) watches.erase(it);
      }
    }
    if (!at || (ev->mask & IN_IGNORED)) continue;
    if (name.empty() || own_name(name)) continue;
    if (ev->mask & IN_OPEN) {
      if (!(ev->mask & IN_ISDIR)) {
        post([self = shared_from_this(), di = at->di, dir = at->id, name] {
          self->opened(di, dir, name);
        });
      }
      continue;
    }
    changed = true;
    if ((ev->mask & IN_CLOSE_WRITE) && !(ev->mask & IN_ISDIR)) {
      if (Seen closed = look(at->path / name); closed.kind == Kind::File && closed.fp.size == 0)
        gathered.closes_only = false;
      gathered.closed.insert({at->di, at->id, std::move(name)});
      continue;
    }
    gathered.closes_only = false;
    gathered.dirs.insert({at->di, at->id});
  }
  return changed;
}

void Replica::Impl::retry_later(std::pair<std::size_t, std::string> dir) {
  {
    std::lock_guard lock(mu);
    const bool first = retry_dirs.empty();
    retry_dirs.insert(std::move(dir));
    if (!first) return;
    const auto pause = std::chrono::milliseconds(500 << std::min(retries_in_a_row, 7));
    ++retries_in_a_row;
    retry_at = std::chrono::steady_clock::now() + pause;
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(retry_fd, &one, sizeof one);
}

}  // namespace vesk::driver
