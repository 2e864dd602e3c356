#pragma once

// Test helpers of vesk-core: a temporary directory removed afterwards, a log sink that
// records events, and a wait for what another thread does.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vesk/core/log.hpp"

namespace vesk::core::testing {

// How long a test waits at most for what another thread does: far longer than that takes
// even on a slow, busy machine.
inline constexpr std::chrono::minutes kPatience{2};

// Whether `done()` holds within `limit` of real time, for what another thread does.
template <class F>
bool eventually(F done, std::chrono::steady_clock::duration limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-core-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Captures every event while alive.
class CapturedLog {
 public:
  struct Line {
    log::Level level;
    std::string target, message, fields;
  };
  CapturedLog() {
    log::set_sink([this](const log::Event& e) {
      std::string fields;
      for (const auto& f : e.fields) fields += std::string(f.name) + "=" + f.value + " ";
      std::lock_guard l(m_);
      lines_.push_back({e.level, std::string(e.target), std::string(e.message), fields});
    });
  }
  ~CapturedLog() { log::set_sink({}); }
  std::vector<Line> lines() const {
    std::lock_guard l(m_);
    return lines_;
  }

 private:
  mutable std::mutex m_;
  std::vector<Line> lines_;
};

}  // namespace vesk::core::testing

// EXPECT/ASSERT on a std::expected, printing the CoreError's message on failure.
#define VESK_ASSERT_OK(e) ASSERT_TRUE((e).has_value()) << (e).error().message()
#define VESK_EXPECT_OK(e) EXPECT_TRUE((e).has_value()) << (e).error().message()
