#pragma once

// A fixture for downloads: the fake service on loopback with one workspace, an engine opened
// on it with a manual clock and retries without delay, and helpers to store the service's
// entries locally, to count what reached object storage and to look into the cache.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "concurrency/run.hpp"
#include "engine/engine_support.hpp"
#include "engine/inner.hpp"
#include "vesk/core/cache.hpp"
#include "vesk/core/meta.hpp"
#include "vesk/testing/fake_service.hpp"

namespace vesk::core::testing {

namespace fs = std::filesystem;

inline std::string sha256_hex_of(std::string_view bytes) {
  cache::Sha256 h;
  h.update(bytes);
  return cache::sha256_hex(h.finish());
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { open_with(std::uint64_t{1} << 30); }

  void open_with(std::uint64_t cache_max_bytes) {
    EngineConfig config(dir_.path() / "data", fake_->base_url());
    config.cache_max_bytes = cache_max_bytes;
    config.retry.base_delay = config.retry.max_delay = std::chrono::nanoseconds(0);
    auto e = open_engine(std::move(config), std::make_shared<FixedToken>(), clock_);
    ASSERT_TRUE(e) << e.error().message();
    engine_ = std::move(*e);
    auto r = inner().db.tx([&](state::Connection& c) {
      return meta::insert_workspace(c, {ws_.id, ws_.name, ws_.root_entry_id, 0});
    });
    ASSERT_TRUE(r) << r.error().message();
  }

  engine::Inner& inner() { return *engine_.inner(); }

  // Stores the service's current record of the entry locally, as a listing would.
  void know(const types::Uuid& id) {
    auto e = fake_->entry(id);
    ASSERT_TRUE(e);
    auto r = inner().db.tx([&](state::Connection& c) { return meta::upsert_server(c, *e); });
    ASSERT_TRUE(r) << r.error().message();
  }

  std::optional<meta::EntryMeta> row(const types::Uuid& id) {
    auto r = inner().db.read([&](state::Connection& c) { return meta::get(c, id); });
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }

  // Puts a body into the cache as a registered object; returns its digest.
  std::string cache_body(std::string_view bytes) {
    auto w = inner().cache.stage_writer();
    EXPECT_TRUE(w);
    EXPECT_TRUE(w->write(bytes));
    auto sha = sha256_hex_of(bytes);
    auto staged = std::move(*w).finish(bytes.size(), sha);
    EXPECT_TRUE(staged);
    auto held = inner().cache.lock();
    EXPECT_TRUE(inner().cache.install(*staged));
    auto r = inner().db.tx(
        [&](state::Connection& c) { return cache::register_object(c, sha, bytes.size()); });
    EXPECT_TRUE(r);
    return sha;
  }

  fs::path object_path(std::string_view sha) { return *inner().cache.object_path(sha); }

  std::size_t staged_files() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(inner().cache.root() / "tmp"))
      n += e.is_regular_file();
    return n;
  }

  // GET requests that reached object storage, and download calls to the API.
  std::size_t storage_gets() { return fake_->count("GET", "/storage/"); }
  std::size_t download_calls() {
    std::size_t n = 0;
    for (const auto& r : fake_->requests())
      n += r.method == "POST" && r.path.ends_with("/download");
    return n;
  }
  // The storage path of one chunk of the workspace, for faults aimed at it.
  std::string chunk_path(std::string_view chunk) {
    return fmt::format("/storage/chunks/{}/{}", ws_.id, sha256_hex_of(chunk));
  }

  // The service's answer to a download of the entry, as the engine receives it.
  types::DownloadResponse answer(const types::Uuid& id) {
    auto r = run(inner().api.download(id, {}));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : types::DownloadResponse{};
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return testing::run(std::move(task));
  }

  struct FixedToken : api::TokenSource {
    runtime::Task<Result<api::AccessToken>> access_token(bool) override {
      co_return api::AccessToken("test-token");
    }
  };

  TempDir dir_;
  std::unique_ptr<vesk::testing::FakeService> fake_ = [] {
    auto f = vesk::testing::FakeService::start();
    if (!f) std::abort();
    return std::move(*f);
  }();
  types::Workspace ws_ = fake_->add_workspace("Docs");
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  Engine engine_;
};

}  // namespace vesk::core::testing
