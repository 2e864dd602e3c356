#pragma once

// Test helpers for the engine: a token source that counts what it is asked for, and opening
// an engine on a temporary state directory with a manual clock.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "support.hpp"
#include "vesk/core/api.hpp"
#include "vesk/core/engine.hpp"
#include "vesk/core/runtime.hpp"

namespace vesk::core::testing {

// Hands out one fixed token and counts the requests; opening must never ask.
class CountingTokens : public api::TokenSource {
 public:
  runtime::Task<Result<api::AccessToken>> access_token(bool) override {
    ++asked;
    co_return api::AccessToken("token");
  }
  std::atomic<int> asked{0};
};

// `n` bytes of noise, the same for the same seed.
inline std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// No server listens on this loopback port: a request would fail, never reach anything.
inline constexpr const char* kOfflineApi = "http://127.0.0.1:9";

inline Result<Engine> open_engine(
    EngineConfig config,
    std::shared_ptr<api::TokenSource> tokens = std::make_shared<CountingTokens>(),
    std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::ManualClock>()) {
  return runtime::Runtime::global().block_on(
      Engine::open(std::move(config), std::move(tokens), std::move(clock)));
}

}  // namespace vesk::core::testing
