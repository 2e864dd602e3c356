#pragma once

// HTTP/1.1 transport: every request is an awaitable that can be given up mid-transfer.
//
// One process-wide transfer thread drives all requests through one connection pool; no
// thread blocks per request. Every request speaks HTTP/1.1 (over TLS for https) and goes to
// its URL exactly as given: dot segments in the path are sent, not resolved. Request bodies
// stream from memory or from a file range with an explicit length (never chunked, never
// "Expect: 100-continue"); response bodies go to memory, to a file, or line by line to a
// consumer, each with a bound so that no answer can make memory grow without end. Redirects
// are not followed; proxies come from the standard environment variables. Error texts never
// contain the URL.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/core/runtime.hpp"

namespace vesk::core::http {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// What a request sends.
struct Body {
  enum class Kind { None, Memory, File };
  Kind kind = Kind::None;
  std::string bytes;           // Memory
  std::filesystem::path path;  // File
  std::uint64_t offset = 0;    // File: where the range starts
  std::uint64_t length = 0;    // File: how many bytes are sent

  static Body none() { return {}; }
  static Body memory(std::string bytes);
  static Body file(std::filesystem::path path, std::uint64_t offset, std::uint64_t length);
  std::uint64_t size() const { return kind == Kind::Memory ? bytes.size() : length; }
};

// Where a successful (2xx) response body goes. Bodies of other answers are always kept in
// memory, up to their first kErrorBodyLimit bytes, so that the caller can read the service's
// error: a longer one is cut there and the answer delivered as it stands.
struct Sink {
  // A memory body longer than this fails the request (well above any page of the API).
  static constexpr std::uint64_t kMemoryLimit = std::uint64_t{64} << 20;
  // A line longer than this fails the request.
  static constexpr std::uint64_t kLineLimit = std::uint64_t{1} << 20;

  enum class Kind { Memory, File, Lines, Stream };
  Kind kind = Kind::Memory;
  std::uint64_t limit = kMemoryLimit;  // Memory: the longest body; Lines: the longest line
  int fd = -1;                         // File: an open descriptor the caller owns
  std::uint64_t offset = 0;            // File: where the first byte is written
  // Lines: called on the transfer thread for each line, without its "\n" or "\r\n"; must
  // return quickly. A last line without a line break is delivered at the end.
  std::function<void(std::string_view)> on_line;
  // Stream: called on the transfer thread with each piece of the body as it arrives, in
  // order; must return quickly. Returning false stops the transfer at once, which then
  // fails as a network error (the consumer keeps its own reason).
  std::function<bool(std::span<const std::byte>)> on_data;

  static Sink memory(std::uint64_t limit = kMemoryLimit);
  static Sink file(int fd, std::uint64_t offset);
  static Sink lines(std::function<void(std::string_view)> on_line,
                    std::uint64_t max_line = kLineLimit);
  static Sink stream(std::function<bool(std::span<const std::byte>)> on_data);
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent in this order; a repeated name is sent again
  Body body;
  Sink sink;
  // The whole exchange must finish within this time; none when empty.
  std::optional<std::chrono::milliseconds> timeout;
  // An answer with this status is delivered as soon as its head has arrived: its body is
  // not read (0: none).
  int head_only_status = 0;
  // A long-lived answer that may stay quiet for any time (an event stream): the stall limit
  // does not apply, and the request goes on a new connection of its own whose TCP keepalive
  // probes notice a peer that has gone away within about two minutes (kKeepaliveIdle +
  // kKeepaliveCount × kKeepaliveInterval).
  bool quiet_stream = false;
  // The slowest the exchange may move, in bytes a second, for longer than the client's stall
  // limit before it fails as a network error (a quiet stream excepted). The default cuts only
  // a peer that has stopped; a bulk transfer asks for more, so that a peer that trickles its
  // bytes cannot hold it for ever.
  std::uint32_t least_rate = 1;
};

inline constexpr std::chrono::seconds kKeepaliveIdle{60};
inline constexpr std::chrono::seconds kKeepaliveInterval{10};
inline constexpr int kKeepaliveCount = 6;

// How much of the body of an answer that is not 2xx is kept.
inline constexpr std::size_t kErrorBodyLimit = std::size_t{1} << 20;

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::string body;              // the body when it went to memory
  std::uint64_t body_bytes = 0;  // bytes received, wherever they went
  // The first header of that name, compared without regard to letter case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Error {
  enum class Kind {
    Invalid,    // refused before anything was sent (bad URL, header, method)
    Network,    // connection, TLS, time limit, stall, broken transfer, local file
    Cancelled,  // the caller gave up
  };
  Kind kind;
  std::string text;  // never holds the URL
  int status = 0;    // the answer's status when its head had arrived before the failure
};

template <class T>
using Result = std::expected<T, Error>;

// How long a request (a quiet stream excepted) may move no byte at all before it fails as a
// network error. A live service answers a call well within the API's 30 s limit and keeps a
// transfer's bytes moving, so only a peer that has stopped is cut; a frozen service then
// fails each attempt of a call in this time, and the sync loop reports it offline after the
// call's few attempts rather than never.
inline constexpr std::chrono::seconds kStallLimit{20};

struct ClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10'000};
  // A transfer that moves no byte for this long fails as a network error.
  std::chrono::seconds stall_limit = kStallLimit;
};

// A configured handle on the shared transport. Cheap to copy and share between tasks.
class Client {
 public:
  // Fails when the user agent cannot be sent as a header value.
  static Result<Client> create(ClientOptions options);

  // Sends one request. Giving up the wait (Asio cancellation) stops the transfer; the call
  // returns only once the transfer thread has let go of the request's file and sink.
  runtime::Task<Result<Response>> send(Request request) const;

  const ClientOptions& options() const { return *options_; }

 private:
  explicit Client(std::shared_ptr<const ClientOptions> o) : options_(std::move(o)) {}
  std::shared_ptr<const ClientOptions> options_;
};

// Stops the process's transport for good: every request in flight fails at once as a
// network error ("the transport has stopped"), and so does every later one, before anything
// is sent. For a process on its way out, which must not wait on any peer: what its transfers
// were doing resumes from the journal when it starts again.
void stop_transport();

// True for a name that may be sent as a header name (an HTTP token).
bool valid_header_name(std::string_view name);
// True for a value without CR, LF or NUL.
bool valid_header_value(std::string_view value);
// True for a method that is an HTTP token.
bool valid_method(std::string_view method);

// "404 Not Found"; a number without a standard phrase gets "<unknown status code>".
std::string status_text(int status);

}  // namespace vesk::core::http
