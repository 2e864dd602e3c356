// Downloads streamed into the content cache's staging area by ContentCache::stage_response,
// against a loopback server: checked bodies, bodies that run over their declared size
// (stopped at once, even when they never end), broken transfers and refused requests, and
// no staged file left behind by any failure.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "../support.hpp"
#include "loopback.hpp"
#include "run.hpp"
#include "vesk/core/api.hpp"
#include "vesk/core/cache.hpp"

namespace vesk::core::cache {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::run;
using testing::TempDir;

std::string hex_of(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return sha256_hex(h.finish());
}

// Subdirectories are not counted. A missing directory throws, so a result of 0 means that the
// directory exists and holds no regular file.
std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// Joins a loopback server, a cache in a temporary directory and an API client. Each test picks a
// route, declares a size and digest, and then looks at the result and at the staging directory.
class StageResponseTest : public ::testing::Test {
 protected:
  StageResponseTest()
      : server_([this](httplib::Server& s) {
          // The body is read when a request arrives, so a test sets body_ before it calls stage().
          s.Get("/object", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(body_, "application/octet-stream");
          });
          s.Get("/denied", [](const httplib::Request&, httplib::Response& res) {
            res.status = 503;
            res.set_content("busy", "text/plain");
          });
          // A body that never ends: pieces of 64 KiB until the client goes away.
          s.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
            // A chunked answer announces no length, so the client can notice an overrun only by
            // counting what arrives.
            res.set_chunked_content_provider(
                "application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
                  // Lets the provider end when the server shuts down, even if a client is still
                  // reading.
                  if (server_.stopping) return false;
                  // Counted before the write, so the total includes a piece whose write fails.
                  endless_sent_ += 65536;
                  return sink.write(std::string(65536, 'e').data(), 65536);
                });
          });
          // Announces 1000 bytes, sends 10 and closes.
          s.Get("/short", [](const httplib::Request&, httplib::Response& res) {
            // The first call, at offset 0, sends ten bytes. The next comes with offset 10 and
            // returns false, which breaks off the answer 990 bytes short.
            res.set_content_provider(1000, "application/octet-stream",
                                     [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                       if (offset > 0) return false;
                                       sink.write("0123456789", 10);
                                       return true;
                                     });
          });
        }) {
    auto c = ContentCache::create(dir_ / "cache", 1 << 30);
    // The fatal assertions of GoogleTest return from the function and can't be used in a
    // constructor, so a failed setup ends the process.
    if (!c) std::abort();
    cache_.emplace(std::move(*c));
    auto api = api::ApiClient::create(server_.url(), "vesk-test/1.0", nullptr);
    if (!api) std::abort();
    api_.emplace(std::move(*api));
  }

  // Runs one whole download and returns once it has ended, so callers can inspect the staging
  // directory straight away.
  Result<Staged> stage(std::string path, std::uint64_t size, std::string sha256) {
    types::StorageRequest request;
    request.method = "GET";
    request.url = types::Secret(server_.url(path));
    // The source holds its own copies of the client and the request. It is handed a sink, and
    // passes it on to the storage call that fills it.
    auto source = [api = *api_, request](http::Sink sink) {
      return api.storage(request, std::nullopt, std::move(sink));
    };
    return run(cache_->stage_response(source, size, std::move(sha256)));
  }

  std::size_t staged_files() const { return files_in(dir_ / "cache" / "tmp"); }

  // Members are destroyed in reverse order. The server goes before body_ and endless_sent_, which
  // its handlers use, and the directory goes last, after the cache that lives in it.
  TempDir dir_;
  std::string body_;
  std::atomic<std::uint64_t> endless_sent_{0};
  LoopbackServer server_;
  std::optional<ContentCache> cache_;
  std::optional<api::ApiClient> api_;
};

TEST_F(StageResponseTest, StagesACheckedBody) {
  // 3,145,732 bytes, which is not a multiple of 64 KiB.
  body_ = std::string(3 << 20, 'x') + "tail";
  auto staged = stage("/object", body_.size(), "  " + hex_of(body_));  // not a digest: refused
  ASSERT_FALSE(staged);
  // An upper-case digest is accepted, and the staged file then reports it in the form that hex_of
  // gives.
  staged = stage("/object", body_.size(), [&] {
    auto upper = hex_of(body_);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }());
  VESK_ASSERT_OK(staged);
  EXPECT_EQ(staged->sha256(), hex_of(body_));
  EXPECT_EQ(staged->size(), body_.size());
  EXPECT_EQ(staged->path().parent_path(), dir_ / "cache" / "tmp");
  std::ifstream in(staged->path(), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), body_);
  EXPECT_EQ(fs::status(staged->path()).permissions() & fs::perms::owner_write,
            fs::perms::owner_write);
  // Assigning an error destroys the Staged value, and its file must go with it. The count of 0
  // also shows that the refused first attempt left nothing behind.
  staged = std::unexpected(CoreError::Invalid{"dropped"});
  EXPECT_EQ(staged_files(), 0u);

  body_.clear();  // an empty body is a body like any other
  VESK_ASSERT_OK(stage("/object", 0, hex_of("")));
}

TEST_F(StageResponseTest, Failures) {
  body_ = "twelve bytes";
  const auto sha = hex_of(body_);
  struct Case {
    std::string path;
    std::uint64_t size;
    std::string sha256;
    CoreError::Kind kind;
    std::string message;  // empty: not compared
  };
  // The body has 12 bytes. Declaring 11 trips the overrun check; declaring 13 fails at the end
  // although the digest matches; declaring 12 with another digest fails on the digest alone. In
  // the last case the transfer itself breaks, so the kind is Network and not Integrity.
  const std::vector<Case> cases = {
      {"/object", 11, sha, CoreError::Kind::Integrity,
       "integrity check failed: download is longer than the declared 11 bytes"},
      {"/object", 13, sha, CoreError::Kind::Integrity,
       fmt::format(
           "integrity check failed: downloaded 12 bytes with sha256 {}, expected 13 bytes with {}",
           sha, sha)},
      {"/object", 12, hex_of("other"), CoreError::Kind::Integrity,
       fmt::format(
           "integrity check failed: downloaded 12 bytes with sha256 {}, expected 12 bytes with {}",
           sha, hex_of("other"))},
      {"/denied", 12, sha, CoreError::Kind::Storage, "object storage answered HTTP 503"},
      {"/short", 1000, sha, CoreError::Kind::Network, ""},
  };
  for (const auto& c : cases) {
    auto r = stage(c.path, c.size, c.sha256);
    // Must stop the test on success, because error() may not be read from a result that holds a
    // value.
    ASSERT_FALSE(r) << c.path << " " << c.size;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    // Checked after each case, so a leftover file is blamed on the case that left it.
    EXPECT_EQ(staged_files(), 0u) << c.path << " " << c.size;
  }
}

TEST_F(StageResponseTest, AnEndlessBodyIsStoppedOnceItRunsOver) {
  // Declares 1 MiB. The digest plays no part, because the overrun ends the download first; without
  // that stop the call would not return.
  auto r = stage("/endless", 1 << 20, hex_of("whatever"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "integrity check failed: download is longer than the declared 1048576 bytes");
  EXPECT_EQ(staged_files(), 0u);
  // The server got to send what the socket buffers hold beyond the limit, not more.
  EXPECT_LT(endless_sent_.load(), std::uint64_t{64} << 20);
}

}  // namespace
}  // namespace vesk::core::cache
