/*
 * Gives tests a ready client with its own service and files, and a way to wait for asynchronous
 * tasks. The fixture starts the service, registers the session and only then opens the client,
 * because the client's configuration needs the service's address. A failure in this setup aborts
 * the process, so no test body runs with a null client.
 */
#pragma once

// A client opened on a temporary state directory against the fake service on loopback,
// signed in with a device session the fake knows.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "vesk/core/runtime.hpp"
#include "vesk/ffi/client.hpp"
#include "vesk/testing/fake_service.hpp"

namespace vesk::ffi::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-ffi-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a string it can change,
    // and the path is taken afterwards.
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

template <class T>
T run(core::runtime::Task<T> task) {
  return core::runtime::Runtime::global().block_on(std::move(task));
}

struct ClientFixture : ::testing::Test {
  ClientFixture() {
    auto started = testing::FakeService::start();
    if (!started) std::abort();
    fake = std::move(*started);
    fake->add_session("session-secret");
    auto opened = VeskClient::open(config(), "session-secret");
    if (!opened) {
      ADD_FAILURE() << opened.error().message;
      std::abort();
    }
    client = std::move(*opened);
  }

  ClientConfig config(std::string state = "acct", std::string log_file = {}) const {
    return ClientConfig{
        .state_dir = (dir / state).string(),
        .web_url = fake->base_url() + "//",
        .api_url = fake->base_url(),
        .user_agent = "VeskTest/1",
        .cache_max_bytes = 1 << 20,
        .log_file = std::move(log_file),
    };
  }

  // Members are destroyed in reverse order: the fixture lets go of the client first, then the
  // service, and the directory is removed last.
  TempDir dir;
  std::unique_ptr<testing::FakeService> fake;
  std::shared_ptr<VeskClient> client;
};

}  // namespace vesk::ffi::test
