#pragma once

// An engine opened on a temporary state directory against the fake service on loopback, with
// a manual clock, for the tests of the operations that talk to the service.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "concurrency/run.hpp"
#include "engine/inner.hpp"
#include "support.hpp"
#include "vesk/core/api.hpp"
#include "vesk/core/engine.hpp"
#include "vesk/core/runtime.hpp"
#include "vesk/testing/fake_service.hpp"

namespace vesk::core::testing {

// Hands out the token the fake service accepts.
class FakeTokens : public api::TokenSource {
 public:
  runtime::Task<Result<api::AccessToken>> access_token(bool) override {
    co_return api::AccessToken("test-token");
  }
};

struct FakeEngine {
  explicit FakeEngine(vesk::testing::FakeOptions options = {})
      : fake(std::move(*vesk::testing::FakeService::start(std::move(options)))) {
    reopen();
  }

  // Opens the engine (again) on the same state directory and service.
  void reopen(std::string api_url = {}) {
    engine = Engine();
    EngineConfig config(dir.path() / "account", api_url.empty() ? fake->base_url() : api_url);
    auto opened = run(Engine::open(std::move(config), std::make_shared<FakeTokens>(), clock));
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      std::abort();
    }
    engine = std::move(*opened);
  }

  const StateDb& db() const { return engine.inner()->db; }

  std::unique_ptr<vesk::testing::FakeService> fake;
  TempDir dir;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  Engine engine;
};

}  // namespace vesk::core::testing
