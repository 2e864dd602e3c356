#include "vesk/core/http.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "loopback.hpp"
#include "support.hpp"

namespace vesk::core::http {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using runtime::Runtime;
using runtime::Task;

using Server = testing::LoopbackServer;

// Dereferences the result of `create` without checking it, so the options given here must be ones
// that `create` accepts. A test for refused options calls `Client::create` itself.
Client client(ClientOptions o = {"vesk-test/1.0"}) { return *Client::create(std::move(o)); }

// Takes the request by value, so a test can pass the same one again after changing a field. The
// calling thread is blocked until the answer or the error is there.
Result<Response> send(const Client& c, Request r) {
  return Runtime::global().block_on(c.send(std::move(r)));
}

// Sets the URL and nothing else; tests for other methods start from this request and overwrite
// `method`, `headers` or `body`.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// A directory that lives as long as the object and is removed with its contents. The process id
// keeps parallel test processes apart, and the counter keeps apart several directories within one
// process. The counter is a plain int, so create these from one thread at a time.
struct TempDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               fmt::format("vesk-http-{}-{}", ::getpid(), counter++);
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() { std::filesystem::remove_all(path); }
  static inline int counter = 0;
};

TEST(Http, SendsAndReceivesInMemory) {
  std::string seen_agent, seen_accept, seen_expect, seen_length, seen_encoding, seen_order;
  Server server([&](httplib::Server& s) {
    s.Get("/hello", [&](const httplib::Request& req, httplib::Response& res) {
      seen_agent = req.get_header_value("User-Agent");
      seen_accept = req.get_header_value("Accept");
      res.set_header("X-Answer", "42");
      res.set_content("hi there", "text/plain");
    });
    s.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
      seen_expect = req.get_header_value("Expect");
      seen_length = req.get_header_value("Content-Length");
      seen_encoding = req.get_header_value("Transfer-Encoding");
      // The server library keeps headers in a map and not in wire order, so the test below checks
      // how many values arrived and not their sequence: "1", "2" and "3" give a string of size 3.
      for (const auto& [k, v] : req.headers) {
        if (k.starts_with("X-")) seen_order += v;
      }
      res.status = 201;
      res.set_content(req.body, "application/octet-stream");
    });
    s.Delete("/thing", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  });
  auto c = client();
  auto r = send(c, get(server.url("/hello")));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi there");
  EXPECT_EQ(r->header("x-answer"), "42");
  EXPECT_EQ(seen_agent, "vesk-test/1.0");
  EXPECT_EQ(seen_accept, "*/*");

  Request post = get(server.url("/echo"));
  post.method = "POST";
  post.headers = {{"X-A", "1"}, {"X-B", "2"}, {"X-A", "3"}};
  post.body = Body::memory(std::string(100'000, 'z'));
  r = send(c, post);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body.size(), 100'000u);
  EXPECT_EQ(seen_length, "100000");
  // `get_header_value` gives an empty string for an absent header, so these two checks say that
  // the body went out with a plain length: no `Expect` handshake and no chunked encoding.
  EXPECT_EQ(seen_expect, "");
  EXPECT_EQ(seen_encoding, "");
  EXPECT_EQ(seen_order.size(), 3u);  // repeated names are sent again

  Request del = get(server.url("/thing"));
  del.method = "DELETE";
  r = send(c, del);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 204);
}

// A body held in memory arrives whole under the request's own method, labelled only as the
// caller labels it.
TEST(Http, MemoryBodiesKeepTheirMethodAndLabel) {
  // The handler writes `seen` on a server thread while the test reads it on its own, hence the
  // lock on both sides.
  std::mutex mu;
  std::string seen;
  Server server([&](httplib::Server& s) {
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      // Sums up a request as method, body size, content type in brackets and the first five body
      // bytes. A POST of `{"a":1}` without a label becomes `POST 7 [] {"a":`, and an empty PUT
      // ends in the space before its missing bytes.
      seen = fmt::format("{} {} [{}] {}", req.method, req.body.size(),
                         req.get_header_value("Content-Type"), req.body.substr(0, 5));
      res.status = 204;
    };
    s.Post("/b", record);
    s.Put("/b", record);
    s.Patch("/b", record);
    s.Delete("/b", record);
  });
  struct Case {
    std::string method, body, type, expected;
  };
  const std::vector<Case> cases = {
      {"POST", R"({"a":1})", "", R"(POST 7 [] {"a":)"},
      {"POST", R"({"a":1})", "application/json", R"(POST 7 [application/json] {"a":)"},
      {"PUT", std::string(200'000, 'p'), "", "PUT 200000 [] ppppp"},
      {"PATCH", "{}", "", "PATCH 2 [] {}"},
      {"DELETE", "x", "", "DELETE 1 [] x"},
      {"PUT", "", "", "PUT 0 [] "},
  };
  auto c = client();
  for (const auto& k : cases) {
    Request r = get(server.url("/b"));
    r.method = k.method;
    r.body = Body::memory(k.body);
    // An empty type means that no header is set at all, so the empty brackets expected for those
    // cases show that the client adds no label of its own.
    if (!k.type.empty()) r.headers = {{"Content-Type", k.type}};
    auto answer = send(c, r);
    ASSERT_TRUE(answer.has_value()) << k.expected << ": " << answer.error().text;
    EXPECT_EQ(answer->status, 204) << k.expected;
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, k.expected);
  }
}

TEST(Http, StreamsFileRangesBothWays) {
  TempDir dir;
  std::string content;
  // The letters repeat every 26 bytes, so a range that starts at a wrong offset shows up in the
  // comparison unless it is off by a multiple of 26. Offset 1000, for example, holds 'm', since
  // 1000 % 26 is 12.
  for (int i = 0; i < 300'000; ++i) content += static_cast<char>('a' + i % 26);
  // The stream is a temporary, destroyed at the end of this statement, so the content is flushed
  // and the file closed before the client opens it.
  std::ofstream(dir.path / "src") << content;
  std::string received;
  Server server([&](httplib::Server& s) {
    s.Put("/upload", [&](const httplib::Request& req, httplib::Response& res) {
      received = req.body;
      res.status = 200;
    });
    s.Get("/download", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(content, "application/octet-stream");
    });
    s.Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(R"({"status":"not_found"})", "application/json");
    });
  });
  auto c = client();
  Request put = get(server.url("/upload"));
  put.method = "PUT";
  // Offset and length both lie inside the file: bytes 1000 up to 201000 of 300000. The upload must
  // match exactly that slice.
  put.body = Body::file(dir.path / "src", 1000, 200'000);
  auto r = send(c, put);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(received, content.substr(1000, 200'000));

  int fd = ::open((dir.path / "dst").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Request dl = get(server.url("/download"));
  // Writing starts at offset 10 of an empty file, which leaves ten zero bytes in front. The final
  // comparison expects them.
  dl.sink = Sink::file(fd, 10);
  r = send(c, dl);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // `body_bytes` counts what was delivered to the sink, while `body` stays empty because the
  // content went to the file.
  EXPECT_EQ(r->body_bytes, content.size());
  EXPECT_TRUE(r->body.empty());

  // An error answer's body is kept in memory, never written into the file.
  Request missing = get(server.url("/missing"));
  // Offset 0 is chosen so that a stray write would land on the ten zero bytes at the start of the
  // file and be caught by the comparison below.
  missing.sink = Sink::file(fd, 0);
  r = send(c, missing);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"status":"not_found"})");
  ::close(fd);
  std::ifstream in(dir.path / "dst");
  std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(written, std::string(10, '\0') + content);

  // A body range beyond the file's end fails without hanging.
  put.body = Body::file(dir.path / "src", content.size() - 10, 100);
  // The file has 10 bytes left at that offset and 100 were asked for. The failure is reported as a
  // network error, not as an invalid request.
  r = send(c, put);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Error::Kind::Network);
}

TEST(Http, DeliversLines) {
  Server server([](httplib::Server& s) {
    s.Get("/events", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/event-stream", [](std::size_t, httplib::DataSink& sink) {
            // The pieces do not line up with the lines. "data: b" and "b\r\n\r\n" join into "data:
            // bb" followed by an empty line, both LF and CRLF are stripped, and "tail" is
            // delivered at the end of the body although no line break follows it.
            for (std::string_view part : {"data: a\n", "data: b", "b\r\n\r\n", "tail"}) {
              sink.write(part.data(), part.size());
              // The pause makes it likely that the pieces reach the client in separate reads, so
              // that joining a split line is really exercised.
              std::this_thread::sleep_for(5ms);
            }
            sink.done();
            return true;
          });
    });
  });
  std::vector<std::string> lines;
  Request r = get(server.url("/events"));
  r.sink = Sink::lines([&](std::string_view line) { lines.emplace_back(line); });
  auto res = send(client(), r);
  ASSERT_TRUE(res.has_value()) << res.error().text;
  EXPECT_EQ(lines, (std::vector<std::string>{"data: a", "data: bb", "", "tail"}));
}

TEST(Http, AnswersAsTheyAreAndRefusalsBeforeSending) {
  std::atomic<int> hits{0};
  Server server([&](httplib::Server& s) {
    s.Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_redirect("/elsewhere");
    });
  });
  auto c = client();
  auto r = send(c, get(server.url("/moved")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);  // not followed

  Request bad = get(server.url("/moved"));
  // The explicit length 3 keeps the NUL inside the value; built from the bare literal, the string
  // would end after "a" and be a valid header.
  for (auto header : {Header{"X-Bad", "a\r\nInjected: 1"}, Header{"X-Nul", std::string("a\0b", 3)},
                      Header{"Bad Name", "v"}, Header{"", "v"}}) {
    bad.headers = {header};
    r = send(c, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Error::Kind::Invalid);
  }
  bad.headers.clear();
  bad.method = "PU T";
  EXPECT_EQ(send(c, bad).error().kind, Error::Kind::Invalid);
  // The one hit is the redirect request at the start. The five malformed requests target the same
  // route, so a count still at 1 shows that they were refused before reaching it.
  EXPECT_EQ(hits, 1);

  // The agent string ends up in a header as well, so a line break in it is refused when the client
  // is created.
  EXPECT_FALSE(Client::create({"agent\nX-Evil: 1"}).has_value());
}

TEST(Http, NetworkErrorsNeverShowTheUrl) {
  // Declared before it is filled because the handler captures it by reference to watch `stopping`.
  // The handler runs when a request arrives, by which time the pointer is set.
  std::unique_ptr<Server> server;
  server = std::make_unique<Server>([&](httplib::Server& s) {
    s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      while (!server->stopping) std::this_thread::sleep_for(10ms);  // no answer in time
      res.set_content("late", "text/plain");
    });
  });
  auto c = client();
  // The query value is a marker: if any part of the URL were copied into the error text, the
  // searches below would find it.
  Request slow = get(server->url("/slow?sig=TOPSECRET"));
  slow.timeout = 200ms;
  auto r = send(c, slow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Error::Kind::Network);
  EXPECT_EQ(r.error().text.find("TOPSECRET"), std::string::npos) << r.error().text;
  EXPECT_EQ(r.error().text.find("127.0.0.1:"), std::string::npos) << r.error().text;

  // Nobody listens on this port (the listener was closed), and file: is not spoken.
  int closed_port = 0;
  {
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which asks the kernel to pick a free one;
    // `getsockname` then fills in the number chosen.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    closed_port = ntohs(addr.sin_port);
    ::close(sock);
  }
  // A refused connection, an unsupported scheme and an empty URL all come back as network errors
  // with a text that is not empty, so callers can show a reason without revealing the address.
  for (std::string url : {fmt::format("http://127.0.0.1:{}/x?sig=TOPSECRET", closed_port),
                          std::string("file:///etc/passwd?sig=TOPSECRET"), std::string("")}) {
    r = send(c, get(url));
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().kind, Error::Kind::Network);
    EXPECT_EQ(r.error().text.find("TOPSECRET"), std::string::npos) << r.error().text;
    EXPECT_FALSE(r.error().text.empty());
  }
}

// No answer makes memory grow without end: a memory body and a line each have a bound past
// which the request fails, the body of a refusal is cut at its bound and the answer delivered
// as it stands, and an answer the caller wants only the head of is not read further.
TEST(Http, AnswerBodiesAreBounded) {
  testing::EndlessServer server([](const std::string& line) {
    testing::EndlessReply reply;
    if (line.starts_with("GET /refused")) reply.status = 500;
    if (line.starts_with("GET /unauthorised")) reply.status = 401;
    return reply;  // never a line break
  });
  constexpr std::uint64_t kSlack = 32 << 20;  // what the socket buffers on both sides hold
  auto c = client();

  // No sink is set, so the default memory bound applies: 67108864 bytes, which is 64 MiB. The
  // error still carries status 200, because the head had arrived before the body grew too long.
  auto r = send(c, get(server.url("/page")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Error::Kind::Network);
  EXPECT_EQ(r.error().text, "the answer's body is longer than 67108864 bytes");
  EXPECT_EQ(r.error().status, 200);

  Request small = get(server.url("/page"));
  small.sink = Sink::memory(1000);
  r = send(c, small);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "the answer's body is longer than 1000 bytes");

  Request events = get(server.url("/events"));
  int lines = 0;
  // The fill contains no line break, so the first line never completes. The request fails at
  // 1048576 bytes (1 MiB) without the callback having run.
  events.sink = Sink::lines([&](std::string_view) { ++lines; });
  r = send(c, events);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "a line of the answer is longer than 1048576 bytes");
  EXPECT_EQ(lines, 0);

  TempDir dir;
  int fd = ::open((dir.path / "body").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // With status 500 the kind of sink makes no difference: the body goes to `body`, cut at
  // `kErrorBodyLimit`, and the call succeeds. The file behind the second sink must therefore still
  // be empty afterwards.
  for (Sink sink : {Sink::memory(), Sink::file(fd, 0), Sink::lines([](std::string_view) {})}) {
    Request refused = get(server.url("/refused"));
    refused.sink = sink;
    r = send(c, refused);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body.size(), kErrorBodyLimit);
  }
  ::close(fd);
  EXPECT_EQ(std::filesystem::file_size(dir.path / "body"), 0u);

  Request unauthorised = get(server.url("/unauthorised"));
  // When the answer has this status the client stops after the head. That counts as success, with
  // no body bytes delivered, even though the peer goes on sending.
  unauthorised.head_only_status = 401;
  r = send(c, unauthorised);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body_bytes, 0u);

  // Seven answers: the two pages, the events, the three refusals and the unauthorised one. `sent`
  // waits for the last of them to end, and the peer handles one connection at a time, so the
  // entries are in request order.
  auto sent = server.sent(7);
  ASSERT_EQ(sent.size(), 7u);
  // The first request may read up to the memory bound, the others far less. The peer gives up at
  // 200 MiB, so a client that kept reading to the end would exceed both limits here.
  EXPECT_LT(sent[0], Sink::kMemoryLimit + kSlack);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_LT(sent[i], kSlack) << i;
}

// Over TLS the client offers HTTP/1.1 alone: its hello names no other protocol.
TEST(Http, OffersOnlyHttp11OverTls) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string hello;
  std::thread server([&] {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    // Ends a `recv` after ten seconds without data, so that a client that connects but sends too
    // little cannot block the join below.
    timeval tv{10, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    // A TLS record: 5 bytes of header, the last two the length of what follows.
    auto record_size = [&] {
      // The length is big-endian, so bytes 2 and 0 mean 512, and 517 with the header. The casts
      // matter because a plain char may be negative, which would corrupt the sum.
      return 5u + (static_cast<std::size_t>(static_cast<unsigned char>(hello[3])) << 8 |
                   static_cast<unsigned char>(hello[4]));
    };
    // The order of the two conditions matters: `record_size` reads bytes 3 and 4, which exist only
    // once five bytes have arrived.
    while (hello.size() < 5 || hello.size() < record_size()) {
      auto n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      hello.append(buf, static_cast<std::size_t>(n));
    }
    ::close(conn);  // no answer: the client's request fails
  });
  auto r = send(client(), get(fmt::format("https://127.0.0.1:{}/x", ntohs(addr.sin_port))));
  // The thread appends to `hello`, so it must be joined before the checks below read it.
  server.join();
  ::close(listener);
  EXPECT_FALSE(r.has_value());
  ASSERT_FALSE(hello.empty());
  EXPECT_EQ(hello[0], 0x16);  // a handshake record
  // In the protocol list of a TLS hello each name follows a byte with its length: 8 for "http/1.1"
  // and 2 for "h2". Searching with that byte avoids a chance match on the letters. The hex escapes
  // end where they should because 'h' is not a hex digit.
  EXPECT_NE(hello.find("\x08http/1.1"), std::string::npos);
  EXPECT_EQ(hello.find("\x02h2"), std::string::npos);
}

// Giving up the wait once the body flows stops the transfer: the connection is let go, so
// the server's writes on it fail.
TEST(Http, GivingUpStopsTheTransfer) {
  std::atomic<bool> write_failed{false};
  std::unique_ptr<Server> server;
  server = std::make_unique<Server>([&](httplib::Server& s) {
    s.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
        while (!server->stopping) {
          // Writing one byte every 2 ms keeps the body flowing without end, so a failed write is
          // how the server learns that the connection is gone.
          if (!sink.write("x", 1)) {
            write_failed = true;  // the client went away
            return false;
          }
          std::this_thread::sleep_for(2ms);
        }
        return false;
      });
    });
  });
  // Shared ownership, because the signal is used both by the sink, which travels with the request,
  // and by the coroutine that waits on it.
  auto flowing = std::make_shared<runtime::WakeSignal>();
  Request r = get(server->url("/endless"));
  r.sink = Sink::stream([flowing](std::span<const std::byte>) {
    flowing->notify();
    return true;
  });
  // The lambda captures nothing and takes its values as parameters. Parameters are kept in the
  // coroutine's own frame, whereas captures would live in the closure object and be lost if that
  // went first.
  auto outcome = Runtime::global().block_on(
      [](Client c, Request r, std::shared_ptr<runtime::WakeSignal> flowing) -> Task<std::size_t> {
        // `||` completes with whichever side finishes first and cancels the other. Index 0 would
        // be the answer and 1 the signal; as the body does not end, the signal wins and `send` is
        // cancelled in mid-transfer.
        auto v = co_await (c.send(std::move(r)) || flowing->wait());
        co_return v.index();
      }(client(), std::move(r), flowing));
  EXPECT_EQ(outcome, 1u);  // the body was flowing when the wait was given up
  // The server notices the closed connection at a later write, after `block_on` has returned, so
  // the flag has to be polled.
  EXPECT_TRUE(testing::eventually([&] { return write_failed.load(); }));
}

TEST(Http, StalledTransfersFail) {
  std::unique_ptr<Server> server;
  server = std::make_unique<Server>([&](httplib::Server& s) {
    s.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
        // Five bytes arrive and then nothing, so the limit is tested in the middle of a body and
        // not while waiting for the head.
        sink.write("start", 5);
        while (!server->stopping) std::this_thread::sleep_for(10ms);
        return false;
      });
    });
  });
  ClientOptions o{"vesk-test/1.0"};
  o.stall_limit = 1s;
  auto r = send(client(o), get(server->url("/stall")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Error::Kind::Network);
  EXPECT_EQ(r.error().text, "the transfer stalled: no data moved for 1 s");
}

// A peer that takes the connection and then neither reads nor answers (a frozen service):
// the request fails once nothing has moved for the stall limit, whether it waits for the
// answer or is stuck sending a body the peer does not read.
TEST(Http, ASilentPeerFailsTheRequestAfterTheStallLimit) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // the kernel completes connections nobody accepts
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = fmt::format("http://127.0.0.1:{}/silent", ntohs(addr.sin_port));

  ClientOptions o{"vesk-test/1.0"};
  o.stall_limit = 1s;
  Request put = get(url);
  put.method = "PUT";
  // 64 MiB is meant to be more than the socket buffers take in, so the client gets stuck sending.
  // The GET in the same loop covers the wait for an answer.
  put.body = Body::memory(std::string(std::size_t{64} << 20, 'x'));
  for (Request r : {get(url), put}) {
    // Copied first, because the request is moved into `send` and the failure messages still need
    // the method.
    const std::string method = r.method;
    auto answer = send(client(o), std::move(r));
    ASSERT_FALSE(answer.has_value()) << method;
    EXPECT_EQ(answer.error().kind, Error::Kind::Network);
    EXPECT_EQ(answer.error().text, "the transfer stalled: no data moved for 1 s") << method;
  }
  ::close(listener);
}

// The socket of this process that is connected to 127.0.0.1:`port`, if there is one.
std::optional<int> socket_to(int port) {
  // Entries in this directory are named after the descriptor numbers, hence the `stoi`.
  // `getpeername` fails on files and listeners, which are skipped. The server's end of the
  // connection is in this process too, but its peer port is the client's, so it does not match.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    int n = std::stoi(fd.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(n, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      return n;
    }
  }
  return std::nullopt;
}

int int_option(int fd, int level, int name) {
  // Stays -1 if `getsockopt` fails, so the comparisons in the test fail instead of passing by
  // chance.
  int value = -1;
  socklen_t len = sizeof value;
  ::getsockopt(fd, level, name, &value, &len);
  return value;
}

// A quiet stream outlives the stall limit, and its connection probes the peer with TCP
// keepalive instead.
TEST(Http, QuietStreamsAreNotCutForStalling) {
  std::atomic<bool> go_on{false};
  std::unique_ptr<Server> server;
  server = std::make_unique<Server>([&](httplib::Server& s) {
    s.Get("/quiet", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream",
                                       [&](std::size_t offset, httplib::DataSink& sink) {
                                         // `offset` is the number of body bytes provided so far.
                                         // The first call sees 0 and sends "start"; the next sees
                                         // 5 and waits for the test before it ends the body.
                                         if (offset == 0) return sink.write("start", 5);
                                         while (!go_on && !server->stopping) {
                                           std::this_thread::sleep_for(10ms);
                                         }
                                         sink.write("end", 3);
                                         sink.done();
                                         return true;
                                       });
    });
  });
  ClientOptions o{"vesk-test/1.0"};
  o.stall_limit = 1s;
  auto received = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  Request r = get(server->url("/quiet"));
  r.quiet_stream = true;
  // The sink runs while the test thread polls the same string, so both take the lock. The captured
  // shared pointers keep the string and the mutex alive as long as the sink exists.
  r.sink = Sink::stream([received, mu](std::span<const std::byte> b) {
    std::lock_guard lock(*mu);
    received->append(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  });
  auto c = client(o);
  auto pending = Runtime::global().spawn(c.send(std::move(r)));
  // The first bytes prove that the connection is up; before that there might be no socket to find.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(*mu);
    return !received->empty();
  }));
  auto fd = socket_to(server->port());
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(int_option(*fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_option(*fd, IPPROTO_TCP, TCP_KEEPIDLE), kKeepaliveIdle.count());
  EXPECT_EQ(int_option(*fd, IPPROTO_TCP, TCP_KEEPINTVL), kKeepaliveInterval.count());
  EXPECT_EQ(int_option(*fd, IPPROTO_TCP, TCP_KEEPCNT), kKeepaliveCount);
  // Silence for well over the stall limit (the transport counts it in whole seconds).
  std::this_thread::sleep_for(2500ms);
  // Released after the silence, so receiving "startend" shows that one transfer survived it and
  // was not cut or restarted.
  go_on = true;
  auto answer = pending.get();
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  std::lock_guard lock(*mu);
  EXPECT_EQ(*received, "startend");
}

TEST(Http, ReusesConnections) {
  std::vector<int> ports;
  std::mutex mu;
  Server server([&](httplib::Server& s) {
    s.Get("/who", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      // `remote_port` is the client's own port, which belongs to one connection. Equal ports
      // therefore mean a reused connection, which needs the three requests to go through the same
      // client.
      ports.push_back(req.remote_port);
      res.set_content("me", "text/plain");
    });
  });
  auto c = client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(c, get(server.url("/who"))).has_value());
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
}

TEST(Http, StatusTexts) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  // A code without a known name keeps its number and gets a placeholder, so the text is still
  // useful for unusual answers.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace vesk::core::http
