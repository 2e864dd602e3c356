#pragma once

// Gives a test process a directory of its own and points the notification runtime
// directory and the root of group containers into it, so that test processes running side
// by side neither see each other's notifications nor share containers. Programs the test
// starts inherit both through the environment. The directory is removed at exit.
//
// Use it from a static initializer, before anything posts or observes:
//   [[maybe_unused]] static const auto& kIsolated = vesk::platform::testing::isolatedDirectory();

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace vesk::platform::testing {

inline const std::filesystem::path& isolatedDirectory() {
  // Never destroyed, so that it is still there when the removal runs at exit.
  static const std::filesystem::path& dir = *new std::filesystem::path([] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vesk-platform-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    std::filesystem::path made(pattern);
    ::setenv("VESK_NOTIFY_DIR", (made / "notify").c_str(), 1);
    ::setenv("VESK_GROUP_CONTAINERS", (made / "containers").c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(isolatedDirectory(), ignored);
    });
    return made;
  }());
  return dir;
}

}  // namespace vesk::platform::testing
