#include "vesk/platform/notify.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/isolation.hpp"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] const auto& kIsolated = testing::isolatedDirectory();

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Notifications within one process: the poster is an observer like any other.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> names;

  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(120), [&] { return names.size() >= count; });
  }
};
Arrivals arrivals;

void record(std::optional<std::string_view> name) {
  std::lock_guard lock(arrivals.mutex);
  arrivals.names.emplace_back(name.value_or("<none>"));
  arrivals.changed.notify_all();
}

TEST(Notifications, ReachThePosterOnceAndClearDeadSockets) {
  fs::path dir = kIsolated / "notify";
  // A socket left behind by a process that ended.
  fs::create_directories(dir);
  fs::path stale = dir / "1-dead.sock";
  {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  postNotification("test.unobserved");  // nobody observes: lost, and the dead socket goes
  EXPECT_FALSE(fs::exists(stale));

  addObserver("test.first", record);
  addObserver("test.first", record);  // the same callback again changes nothing
  addObserver("test.second", record);
  EXPECT_EQ(modeOf(dir), 0700u);
  postNotification("test.unobserved");
  postNotification("test.first");
  postNotification("test.second");
  ASSERT_TRUE(arrivals.waitFor(2));
  std::lock_guard lock(arrivals.mutex);
  // One process's posts arrive in order: had the first come twice, it would show before
  // the second.
  EXPECT_EQ(arrivals.names, (std::vector<std::string>{"test.first", "test.second"}));
}

}  // namespace
}  // namespace vesk::platform
