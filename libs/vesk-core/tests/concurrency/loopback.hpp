#pragma once

// Loopback HTTP servers for the concurrency tests, each serving 127.0.0.1 from a thread of
// its own until it is destroyed: `LoopbackServer` runs the handlers a test installs;
// `WireServer` records every request exactly as it came over the wire (request line, headers
// in order and letter case, body) and answers what the test's function says;
// `EndlessServer` answers every request with a body that does not end (up to a cap).

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support.hpp"

namespace vesk::core::testing {

class LoopbackServer {
 public:
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& routes) {
    routes(svr_);
    svr_.set_keep_alive_timeout(1);  // so that stopping does not wait long for idle clients
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~LoopbackServer() {
    stopping = true;
    svr_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = {}) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  std::atomic<bool> stopping{false};

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

// One request as the server read it.
struct WireRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Every value of the header `name` (compared without regard to letter case), in order.
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        out.push_back(v);
      }
    }
    return out;
  }
  std::optional<std::string> one(std::string_view name) const {
    auto v = all(name);
    if (v.empty()) return std::nullopt;
    return v.front();
  }
};

struct WireReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class WireServer {
 public:
  using Answer = std::function<WireReply(const WireRequest&)>;

  explicit WireServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~WireServer() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  WireServer(const WireServer&) = delete;
  WireServer& operator=(const WireServer&) = delete;

  std::string url(std::string_view path = {}) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  std::vector<WireRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (auto request = read_request(conn)) {
        WireReply reply = answer_(*request);
        {
          std::lock_guard lock(mu_);
          seen_.push_back(std::move(*request));
        }
        std::string out = fmt::format("HTTP/1.1 {} Reply\r\n", reply.status);
        for (const auto& [k, v] : reply.headers) out += fmt::format("{}: {}\r\n", k, v);
        out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", reply.body.size());
        out += reply.body;
        for (std::size_t sent = 0; sent < out.size();) {
          auto n = ::send(conn, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      ::close(conn);
    }
  }

  static std::optional<WireRequest> read_request(int conn) {
    std::string data;
    char buf[65536];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      auto n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
    }
    WireRequest r;
    std::string_view head(data.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
    while (!head.empty()) {
      auto end = head.find("\r\n");
      std::string_view h = head.substr(0, end);
      auto colon = h.find(':');
      std::string_view value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
      head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    }
    std::size_t length = 0;
    if (auto cl = r.one("Content-Length")) length = std::stoull(*cl);
    r.body = data.substr(head_end + 4);
    while (r.body.size() < length) {
      auto n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    return r;
  }

  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<WireRequest> seen_;
};

// A WireServer that answers the replies queued with push() in order, then `fallback`.
class ScriptedServer {
 public:
  explicit ScriptedServer(WireReply fallback) : fallback_(std::move(fallback)) {}
  void push(int status, std::string body = {},
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard lock(mu_);
    replies_.push_back({status, std::move(body), std::move(headers)});
  }
  std::string url(std::string_view path = {}) const { return server_.url(path); }
  std::vector<WireRequest> seen() const { return server_.seen(); }

 private:
  std::mutex mu_;
  std::deque<WireReply> replies_;
  WireReply fallback_;
  WireServer server_{[this](const WireRequest&) {
    std::lock_guard lock(mu_);
    if (replies_.empty()) return fallback_;
    auto r = replies_.front();
    replies_.pop_front();
    return r;
  }};
};

// What EndlessServer answers one request with: the status, extra header lines, then `fill`
// repeated until the client stops reading or kCap bytes went out (a body without a length,
// ended by closing the connection).
struct EndlessReply {
  int status = 200;
  std::string headers;  // "Name: value\r\n" lines
  std::string fill = std::string(65536, 'x');
  bool endless = true;  // false: `fill` once, with its length
};

class EndlessServer {
 public:
  // Far more than any bound of the client, yet a client without a bound still finishes.
  static constexpr std::uint64_t kCap = std::uint64_t{200} << 20;
  using Answer = std::function<EndlessReply(const std::string& request_line)>;

  explicit EndlessServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessServer() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  EndlessServer(const EndlessServer&) = delete;
  EndlessServer& operator=(const EndlessServer&) = delete;

  std::string url(std::string_view path = {}) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  // Body bytes sent with each answer, in order, once `answers` answers have ended (the
  // server notices that a client stopped reading only after the client's call returned).
  std::vector<std::uint64_t> sent(std::size_t answers) const {
    std::unique_lock lock(mu_);
    ended_.wait_for(lock, kPatience, [&] { return sent_.size() >= answers; });
    return sent_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (head.find("\r\n\r\n") != std::string::npos) {
        EndlessReply reply = answer_(head.substr(0, head.find("\r\n")));
        if (!reply.endless)
          reply.headers += fmt::format("Content-Length: {}\r\n", reply.fill.size());
        std::string out = fmt::format("HTTP/1.1 {} Reply\r\n{}Connection: close\r\n\r\n",
                                      reply.status, reply.headers);
        bool open = ::send(conn, out.data(), out.size(), MSG_NOSIGNAL) > 0;
        std::uint64_t body = 0;
        while (open && !stopping_ && body < kCap) {
          auto n = ::send(conn, reply.fill.data(), reply.fill.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          body += static_cast<std::uint64_t>(n);
          if (!reply.endless) break;
        }
        std::lock_guard lock(mu_);
        sent_.push_back(body);
        ended_.notify_all();
      }
      ::close(conn);
    }
  }

  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  std::vector<std::uint64_t> sent_;
};

}  // namespace vesk::core::testing
