#pragma once

// Helpers of the fake service's tests: one fake per test, plain HTTP calls to it, and a wait
// for what the fake's threads do.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "vesk/testing/fake_service.hpp"
#include "vesk/types/json.hpp"
#include "vesk/types/storage_request.hpp"

namespace vesk::testing::test {

struct Answer {
  int status = -1;  // -1: the transfer failed
  std::string body;
  httplib::Headers headers;
};

inline std::unique_ptr<FakeService> start_fake(FakeOptions options = {}) {
  auto fake = FakeService::start(std::move(options));
  if (!fake) {
    ADD_FAILURE() << fake.error();
    std::abort();
  }
  return std::move(*fake);
}

// Whether `done()` holds within `limit` of real time. The limit is generous: the machine that
// runs the tests may be slow and busy.
template <class F>
bool eventually(F done, std::chrono::steady_clock::duration limit = std::chrono::minutes(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

inline Answer send(const std::string& base, httplib::Request req) {
  httplib::Client client(base);
  client.set_read_timeout(120, 0);
  auto r = client.send(req);
  if (!r) return {};
  return {r->status, r->body, r->headers};
}

// One API call; `key` adds an idempotency key, `token` replaces the test token ("" for none).
inline Answer call(const FakeService& fake, std::string method, std::string path,
                   std::string body = {}, std::string key = {}, std::string token = "test-token") {
  httplib::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  if (!token.empty()) req.set_header("Authorization", "Bearer " + token);
  if (!key.empty()) req.set_header("idempotency-key", key);
  if (!body.empty()) req.set_header("Content-Type", "application/json");
  req.body = std::move(body);
  return send(fake.base_url(), std::move(req));
}

// Sends a presigned request as it stands, with an optional body.
inline Answer storage(const types::StorageRequest& r, std::string body = {}) {
  const std::string& url = r.url.reveal();
  auto path_at = url.find('/', url.find("://") + 3);
  httplib::Request req;
  req.method = r.method;
  req.path = url.substr(path_at);
  for (const auto& [name, value] : r.headers) req.set_header(name, value);
  req.body = std::move(body);
  return send(url.substr(0, path_at), std::move(req));
}

template <class T>
T read(const Answer& a) {
  auto r = types::json::read<T>(a.body);
  if (!r) {
    ADD_FAILURE() << "status " << a.status << ", body " << a.body << ": " << r.error().to_string();
    return T{};
  }
  return std::move(*r);
}

template <class T>
std::string json(const T& record) {
  return types::json::write(record);
}

}  // namespace vesk::testing::test
