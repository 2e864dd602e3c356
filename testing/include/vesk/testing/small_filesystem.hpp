#pragma once

// A small file system of its own at a folder, for tests of what happens when the disk is full:
// a tmpfs of the given size mounted over the folder (created if missing) and lazily unmounted
// when the object goes. Mounting needs root (or the mount capability); where it fails, the
// test skips, naming the reason:
//
//   SmallFilesystem small(dir, 64 * 1024);
//   if (!small.mounted()) GTEST_SKIP() << small.why_not();
//   ...
//   ASSERT_TRUE(small.resize(64 << 20));  // space freed: what waited for it goes on

#include <sys/mount.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace vesk::testing {

class SmallFilesystem {
 public:
  SmallFilesystem(std::filesystem::path at, std::size_t bytes) : at_(std::move(at)) {
    std::error_code ec;
    std::filesystem::create_directories(at_, ec);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_not_ = "can't mount a small tmpfs at " + at_.string() + " (" + std::strerror(errno) +
                 "): the disk-full cases need root";
    }
  }
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;
  ~SmallFilesystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }

  // Makes it `bytes` large, keeping what it holds; false when it can't (or is not mounted).
  bool resize(std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    return mounted_ && ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                               options.c_str()) == 0;
  }

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return at_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace vesk::testing
