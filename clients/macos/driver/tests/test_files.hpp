#pragma once

// What the driver's tests wait for and read: a condition polled with a generous limit (the
// machine may be busy), and whole files.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace vesk::driver::testing {

// How long a test waits at most for what the driver does: far longer than it takes even on a
// slow, busy machine.
inline constexpr std::chrono::seconds kPatience{300};

// Whether `f()` holds within `limit`, looked at every `poll`.
template <class F>
bool eventually(F f, std::chrono::seconds limit = kPatience,
                std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(poll);
  }
  return f();
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace vesk::driver::testing
