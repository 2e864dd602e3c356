/*
 * Runs HTTP requests on one background thread that drives a libcurl multi handle, and hands the
 * answers back to coroutines. `Client::send` checks a request, wraps it in a `Transfer` shared
 * with that thread, queues it under a mutex and waits on the transfer's bell. The thread
 * configures a curl handle for it, and curl's callbacks then move body bytes between the socket
 * and memory, a file descriptor or a consumer. Whether a transfer succeeds, fails, is cancelled or
 * meets a stopped transport, it ends in `finish`, which releases its resources, stores the result
 * and then rings. A caller that gives up queues a cancel and still waits for that ring, because
 * the thread may be using the request until then.
 */
#include "vesk/core/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "base/text.hpp"

namespace vesk::core::http {
namespace {

constexpr std::uint64_t kTransferBuffer = 1024 * 1024;
// The transport's smallest upload buffer.
constexpr std::uint64_t kLeastUploadBuffer = 16 * 1024;

// Characters allowed in an HTTP token, the grammar that header names and methods share.
bool tchar(char c) {
  return text::ascii_alnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// One request in flight. The transfer thread owns everything but `done` and `cancelled`
// from submission until it rings `done`; the caller reads `result` after that.
struct Transfer {
  Transfer(runtime::Executor ex, Request r, std::shared_ptr<const ClientOptions> o)
      : request(std::move(r)), options(std::move(o)), done(ex, 1) {}

  Request request;
  std::shared_ptr<const ClientOptions> options;
  runtime::detail::Bell done;
  // Atomic because the caller's side sets it while the transfer thread may be reading it in
  // `start`.
  std::atomic<bool> cancelled{false};
  Result<Response> result = std::unexpected(Error{Error::Kind::Network, "not sent"});

  // Transfer-thread state.
  CURL* easy = nullptr;
  // curl does not copy this list, so it has to outlive `easy`; the destructor therefore frees it
  // after the handle.
  curl_slist* header_list = nullptr;
  int body_fd = -1;
  // Counts from the start of the body, not of the file: `on_read` adds the body's offset, and
  // `on_seek` rewinds by changing this number alone.
  std::uint64_t sent = 0;
  Response response;
  std::string line;         // a partial line of a Lines sink
  std::string local_error;  // why a callback stopped the transfer
  bool cut_short = false;   // a callback stopped reading and the answer is delivered as held
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (body_fd >= 0) ::close(body_fd);
  }

  // Asks curl for the status of the latest answer, so it is meaningful only once a status line has
  // arrived and while `easy` is alive.
  bool success_status() const {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return text::success_status(status);
  }

  // False when a line grows past the sink's limit.
  bool emit_lines(std::string_view data) {
    // The limit covers the held part plus the new piece, without the newline but with a carriage
    // return before it. With a limit of 5, "abc" held and "de\nf" arriving, 3 + 2 passes, "abcde"
    // is delivered and "f" is held for the next call.
    const std::uint64_t limit = request.sink.limit;
    while (!data.empty()) {
      auto nl = data.find('\n');
      // `find` yields npos, the largest value, when there is no newline; the minimum then counts
      // all the remaining data, so an unfinished line cannot grow past the limit either.
      if (line.size() + std::min(nl, data.size()) > limit) {
        local_error = fmt::format("a line of the answer is longer than {} bytes", limit);
        return false;
      }
      if (nl == std::string_view::npos) {
        line.append(data);
        return true;
      }
      line.append(data.substr(0, nl));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The consumer gets a view of `line`, which is cleared right after, so it must copy whatever
      // it wants to keep.
      request.sink.on_line(line);
      line.clear();
      data.remove_prefix(nl + 1);
    }
    return true;
  }
};

// Takes one piece of the answer's body. Returning anything but the piece's length makes curl end
// the transfer with CURLE_WRITE_ERROR; `outcome` then tells a deliberate cut, marked by
// `cut_short`, from a failure described in `local_error`. The sink sees bytes of successful
// answers only.
std::size_t on_write(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::size_t len = size * n;
  t->response.body_bytes += len;
  const Sink& sink = t->request.sink;
  if (!t->success_status()) {
    // The start of a refusal is kept for the caller; past the bound nothing more is read.
    std::size_t room = kErrorBodyLimit - t->response.body.size();
    // Appending at most `room` bytes keeps the held body within kErrorBodyLimit, so the
    // subtraction above cannot wrap around on a later piece.
    t->response.body.append(data, std::min(len, room));
    if (len <= room) return len;
    t->cut_short = true;
    return 0;
  }
  if (sink.kind == Sink::Kind::Memory) {
    if (t->response.body.size() + len > sink.limit) {
      t->local_error = fmt::format("the answer's body is longer than {} bytes", sink.limit);
      return 0;
    }
    t->response.body.append(data, len);
    return len;
  }
  if (sink.kind == Sink::Kind::Lines) return t->emit_lines(std::string_view(data, len)) ? len : 0;
  if (sink.kind == Sink::Kind::Stream) {
    if (sink.on_data(std::as_bytes(std::span(data, len)))) return len;
    t->local_error = "the receiver of the response body stopped the transfer";
    return 0;
  }
  std::size_t written = 0;
  while (written < len) {
    // `body_bytes` already includes this piece, so its length is taken off again. With a sink
    // offset of 100, 30 bytes received earlier and a piece of 20, the write starts at 100 + 50 -
    // 20 = 130. A short write continues from `written`.
    auto r = ::pwrite(sink.fd, data + written, len - written,
                      static_cast<off_t>(sink.offset + t->response.body_bytes - len + written));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      t->local_error =
          fmt::format("writing the response body failed: {}", std::strerror(r < 0 ? errno : EIO));
      return 0;
    }
    written += static_cast<std::size_t>(r);
  }
  return len;
}

// Sets the number of unanswered keepalive probes after which a connection is given up.
int keepalive_count(void*, curl_socket_t fd, curlsocktype) {
  int count = kKeepaliveCount;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  return CURL_SOCKOPT_OK;
}

// curl calls this once for each header line, the status line and the empty line that closes the
// head included. Line endings are stripped first, so the closing line shows up as an empty view.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::size_t len = size * n;
  std::string_view h(data, len);
  while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.remove_suffix(1);
  if (h.empty()) {
    // The head has ended; the caller may not want the body of this answer.
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // The lower bound keeps interim 1xx answers, and a status of 0, from matching. Returning 0
    // stops curl before the body, and `cut_short` makes `outcome` deliver the status and headers
    // as a normal answer.
    if (status >= 200 && status == t->request.head_only_status) {
      t->cut_short = true;
      return 0;
    }
  } else if (h.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new answer (after an interim one) starts
  } else if (auto colon = h.find(':'); colon != std::string_view::npos) {
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    t->response.headers.push_back({std::string(h.substr(0, colon)), std::string(value)});
  }
  return len;
}

// Supplies the next piece of a file body. `pread` takes an explicit position, so the descriptor's
// own file position plays no part and a resend needs no lseek.
std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const Body& body = t->request.body;
  // Capped at what is left of the range, so bytes of the file beyond it are not sent; at the end
  // this becomes 0, which curl takes as the end of the body.
  std::size_t want = std::min<std::uint64_t>(size * n, body.size() - t->sent);
  if (want == 0) return 0;
  for (;;) {
    auto r = ::pread(t->body_fd, buf, want, static_cast<off_t>(body.offset + t->sent));
    if (r < 0 && errno == EINTR) continue;
    // A read of 0 here means the file ended although the range promised more. Aborting is needed
    // because the announced length can no longer be met.
    if (r <= 0) {
      t->local_error =
          r < 0 ? fmt::format("reading the request body failed: {}", std::strerror(errno))
                : std::string("the request body's file ended early");
      return CURL_READFUNC_ABORT;
    }
    t->sent += static_cast<std::uint64_t>(r);
    return static_cast<std::size_t>(r);
  }
}

// Lets the transport send the body again, e.g. on a fresh connection after a reused one
// turned out to be closed.
int on_seek(void* p, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(p);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::uint64_t>(offset) > t->request.body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->sent = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

class Transport {
 public:
  static Transport& get() {
    // Lives until the process ends, like the runtime it serves.
    static Transport* t = new Transport();
    return *t;
  }

  // Callable from any thread. The wakeup comes after the push, and if the thread is not polling at
  // that moment its next poll returns at once, so a request does not sit out the poll's timeout.
  void submit(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  // From here on every request fails: those in flight at the transfer thread's next turn,
  // later ones before anything is sent.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    curl_multi_wakeup(multi_);
  }

  void cancel(std::shared_ptr<Transfer> t) {
    // The flag is set before the entry is queued. A transfer not yet started is caught by the
    // check in `start`; one already started is found in `active_` through the queued entry. If it
    // has finished meanwhile, its `easy` is null and the entry is ignored.
    t->cancelled = true;
    {
      std::lock_guard lock(mu_);
      cancelled_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  Transport() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    // Started in the constructor's body, when all members exist. `thread_` is declared before the
    // mutex and the queues, so starting it in an initializer list would let `run` touch them
    // before they are constructed.
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "vesk-http");
      run();
    });
    thread_.detach();
  }

  // One turn takes over the queues, fails or starts what is new, applies cancels, lets curl move
  // data, collects finished transfers and then sleeps in the poll. Consumers' callbacks run inside
  // these steps, so one that blocks holds up every other transfer.
  void run() {
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> incoming, cancelled;
      bool stopped = false;
      {
        std::lock_guard lock(mu_);
        // Swapping keeps the lock short: curl calls, file opens and consumers run without it, and
        // submitters are not held up by them.
        incoming.swap(incoming_);
        cancelled.swap(cancelled_);
        stopped = stopped_;
      }
      if (stopped) {
        std::vector<std::shared_ptr<Transfer>> all = std::move(incoming);
        // Collected into a separate list first, because `finish` erases from `active_` and would
        // invalidate an iterator over it.
        for (auto& [easy, t] : active_) all.push_back(t);
        for (auto& t : all) finish(std::move(t), std::unexpected(stopped_error()));
        // A moved-from vector has an unspecified content; clearing it makes sure the loop below
        // starts nothing.
        incoming.clear();
      }
      for (auto& t : incoming) start(std::move(t));
      for (auto& t : cancelled) {
        auto it = active_.find(t->easy);
        if (t->easy && it != active_.end()) {
          finish(it->second, std::unexpected(Error{Error::Kind::Cancelled, "request cancelled"}));
        }
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        // A copy, since `finish` erases the map entry. The result code is read from `msg` while
        // the arguments are evaluated, before the handle is removed, after which curl no longer
        // guarantees the message.
        auto t = it->second;
        finish(t, outcome(*t, msg->data.result));
      }
      // Returns early on socket activity, a curl timer or a wakeup; otherwise the loop turns about
      // once a second.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // Turns curl's verdict into the caller's result. It must run before `finish`, because it still
  // asks the handle for the status and reads `errbuf`.
  static Result<Response> outcome(Transfer& t, CURLcode code) {
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.cut_short)) {
      // A last line without a newline is delivered only after a complete transfer; a fragment left
      // by a broken connection is not passed off as a line.
      if (code == CURLE_OK && t.request.sink.kind == Sink::Kind::Lines && !t.line.empty() &&
          t.success_status()) {
        t.request.sink.on_line(t.line);
      }
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      t.response.status = static_cast<int>(status);
      return std::move(t.response);
    }
    // The most specific reason wins: a callback's own message, then curl's detailed text, then the
    // generic text for the code.
    std::string text = !t.local_error.empty() ? t.local_error
                       : t.errbuf[0]          ? std::string(t.errbuf)
                                              : std::string(curl_easy_strerror(code));
    // curl uses the same code for the overall timeout and for a transfer below the minimum speed,
    // so its message text is what separates them.
    if (code == CURLE_OPERATION_TIMEDOUT && t.errbuf[0] &&
        std::string_view(t.errbuf).starts_with("Operation too slow")) {
      text = t.request.least_rate <= 1
                 ? fmt::format("the transfer stalled: no data moved for {} s",
                               t.options->stall_limit.count())
                 : fmt::format("the transfer stalled: under {} bytes a second for {} s",
                               t.request.least_rate, t.options->stall_limit.count());
    }
    // This can be non-zero on a failure, for instance when the connection broke in the middle of a
    // 200 answer's body; it is 0 when no answer arrived.
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    return std::unexpected(Error{Error::Kind::Network, text::without_urls(text, t.request.url),
                                 static_cast<int>(status)});
  }

  // Runs on the transfer thread. A request that is already cancelled or whose body file cannot be
  // opened finishes here, before a curl handle exists; `finish` copes with the null handle.
  void start(std::shared_ptr<Transfer> t) {
    if (t->cancelled) {
      finish(t, std::unexpected(Error{Error::Kind::Cancelled, "request cancelled"}));
      return;
    }
    const Request& r = t->request;
    if (r.body.kind == Body::Kind::File) {
      t->body_fd = ::open(r.body.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (t->body_fd < 0) {
        finish(t, std::unexpected(Error{
                      Error::Kind::Network,
                      fmt::format("opening the request body failed: {}", std::strerror(errno))}));
        return;
      }
    }
    CURL* e = t->easy = curl_easy_init();
    const ClientOptions& o = *t->options;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    // Presigned URLs are signed as they stand: "/./" and "/../" in a path are sent unchanged.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    // curl must not use signals for timeouts in a process with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Redirects are not followed: a 3xx answer goes back to the caller with its headers, and its
    // body is treated like that of any other refusal.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // The buffer is part of the `Transfer`, which outlives the handle as curl requires.
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    if (r.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout->count()));
    // A quiet stream may carry nothing for a long time, so no lowest speed is set for it;
    // unanswered keepalive probes reveal a dead peer instead. The other requests are given up when
    // they stay too slow for `stall_limit`.
    if (r.quiet_stream) {
      // A connection of its own, so that the keepalive set up when it opens applies.
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepaliveIdle.count()));
      curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepaliveInterval.count()));
      // The number of probes has no option of its own in this transport.
      curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, keepalive_count);
    } else {
      // curl reads a limit of 0 as "no check", so a `least_rate` of 0 is raised to 1 byte a
      // second, which still catches a transfer that has stopped moving.
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT,
                       static_cast<long>(std::max<std::uint32_t>(r.least_rate, 1)));
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.stall_limit.count()));
    }
    // Bodies move in large pieces: fewer receive calls, fewer and larger writes to a file
    // sink and fewer reads from a file body than with the transport's defaults. Each buffer
    // is allocated with its exchange and freed after it; one this large is pages mapped and
    // unmapped, which costs more than a whole small call. So only a direction that carries
    // bulk gets one: the upload of a file's range, sized to the range (its answer is short),
    // or an answer taken into a file or by a consumer.
    if (r.body.kind == Body::Kind::File) {
      // A range of 4 KiB gets the 16 KiB minimum, one of 200 KiB gets exactly 200 KiB, and one of
      // 5 MiB gets the 1 MiB maximum.
      auto size = std::clamp<std::uint64_t>(r.body.size(), kLeastUploadBuffer, kTransferBuffer);
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(size));
    } else if (r.sink.kind == Sink::Kind::File || r.sink.kind == Sink::Kind::Stream) {
      curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kTransferBuffer));
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());

    bool has_body = r.body.kind != Body::Kind::None;
    // A body held in memory goes out with the head, in one send: sent after it, it would
    // make the server wait for a second piece.
    bool inline_body = r.body.kind == Body::Kind::Memory || (r.method == "POST" && !has_body);
    if (r.body.kind == Body::Kind::File) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
    }
    auto size = static_cast<curl_off_t>(r.body.size());
    // The option chosen decides how curl frames the request, and a custom method then only
    // replaces the word on the request line. A PUT from memory uses the POST fields renamed to
    // PUT, a PUT from a file uses the upload path, and a DELETE without a body is a renamed GET.
    // HEAD needs NOBODY, or curl would wait for a body that does not come.
    if (r.method == "GET" && !has_body) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD" && !has_body) {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (inline_body) {
      // With the size given, curl does not measure the body as a C string, so a zero byte inside
      // does not cut it short.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
      // curl keeps this pointer without copying, so the request must stay unchanged until the
      // handle is gone. `c_str()` is not null even for an empty body; a null pointer would send
      // curl to the read callback.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.bytes.c_str());
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
    } else if (has_body) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size);
      if (r.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }

    for (const auto& h : r.headers) {
      // "Name:" alone would tell the transport to drop its own header of that name.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      // `curl_slist_append` copies the text, so the local string may go.
      t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    // Removes the "Expect: 100-continue" curl may add by itself, which would hold the body back
    // while it waits for an interim answer.
    if (has_body) t->header_list = curl_slist_append(t->header_list, "Expect:");
    // The transport would label a body sent with the head as a form unless told otherwise.
    bool typed = std::any_of(r.headers.begin(), r.headers.end(),
                             [](const Header& h) { return text::iequals(h.name, "Content-Type"); });
    if ((inline_body || r.method == "POST") && !typed) {
      t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

    // The callbacks carry raw pointers to the transfer; this reference keeps them valid until
    // `finish` erases it, even if the caller's is gone.
    active_.emplace(e, t);
    curl_multi_add_handle(multi_, e);
  }

  // Takes the pointer by value so that erasing the map entry cannot destroy the transfer halfway
  // through.
  void finish(std::shared_ptr<Transfer> t, Result<Response> result) {
    if (t->easy) {
      // curl wants a handle out of the multi handle before it is cleaned up. Clearing `easy`
      // afterwards spares the destructor a second cleanup and tells a late cancel that nothing is
      // left to stop.
      curl_multi_remove_handle(multi_, t->easy);
      active_.erase(t->easy);
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
    if (t->body_fd >= 0) {
      ::close(t->body_fd);
      t->body_fd = -1;
    }
    // Stored before the ring, since the caller may read it as soon as the bell sounds; nothing
    // here touches the transfer's state after that.
    t->result = std::move(result);
    runtime::detail::ring(t->done);
  }

  static Error stopped_error() { return Error{Error::Kind::Network, "the transport has stopped"}; }

  // Used by the transfer thread alone, apart from `curl_multi_wakeup`, which curl allows from
  // other threads.
  CURLM* multi_;
  std::thread thread_;
  // Guards `stopped_` and the two queues; it is not held during curl calls.
  std::mutex mu_;
  bool stopped_ = false;  // under mu_
  std::vector<std::shared_ptr<Transfer>> incoming_, cancelled_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // transfer thread only
};

using runtime::kAsTuple;

}  // namespace

Body Body::memory(std::string bytes) {
  Body b;
  b.kind = Kind::Memory;
  b.bytes = std::move(bytes);
  return b;
}

// The file is not touched here. `start` opens it, so a missing file shows up as a Network error
// from `send`.
Body Body::file(std::filesystem::path path, std::uint64_t offset, std::uint64_t length) {
  Body b;
  b.kind = Kind::File;
  b.path = std::move(path);
  b.offset = offset;
  b.length = length;
  return b;
}

Sink Sink::memory(std::uint64_t limit) {
  Sink s;
  s.limit = limit;
  return s;
}

// The descriptor is borrowed: nothing here closes it, and it must stay open until `send` returns.
// Writes are positioned, so the file position does not move and the body's first byte lands at
// `offset`.
Sink Sink::file(int fd, std::uint64_t offset) {
  Sink s;
  s.kind = Kind::File;
  s.fd = fd;
  s.offset = offset;
  return s;
}

// `on_line` runs on the transfer thread and gets lines without their ending. A longer line than
// `max_line` fails the transfer, though lines before it have already been delivered.
Sink Sink::lines(std::function<void(std::string_view)> on_line, std::uint64_t max_line) {
  Sink s;
  s.kind = Kind::Lines;
  s.limit = max_line;
  s.on_line = std::move(on_line);
  return s;
}

// `on_data` runs on the transfer thread and sees curl's own buffer, valid during the call only.
// Returning false ends the request with a Network error.
Sink Sink::stream(std::function<bool(std::span<const std::byte>)> on_data) {
  Sink s;
  s.kind = Kind::Stream;
  s.on_data = std::move(on_data);
  return s;
}

// The first match in order of arrival wins, ignoring case. The view points into this response and
// must not outlive it.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), tchar);
}

bool valid_header_value(std::string_view value) {
  // A line break would let a value start a header of its own, and a zero byte would cut it where
  // it is passed on as a C string. The explicit length of 3 is needed because the literal would
  // otherwise end at that zero byte. An empty value passes.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool valid_method(std::string_view method) { return valid_header_name(method); }

Result<Client> Client::create(ClientOptions options) {
  // Checked once here, because `send` checks the request's headers but not the options.
  if (!valid_header_value(options.user_agent)) {
    return std::unexpected(
        Error{Error::Kind::Invalid, "the user agent is not a valid header value"});
  }
  return Client(std::make_shared<const ClientOptions>(std::move(options)));
}

// Rejects malformed requests with Invalid before anything is queued, then waits for the transfer
// thread. The wait may be cancelled, but the coroutine does not return before the thread has
// finished with the transfer, so consumers and descriptors given in the sink are not used after
// it.
runtime::Task<Result<Response>> Client::send(Request request) const {
  if (!valid_method(request.method)) {
    co_return std::unexpected(Error{Error::Kind::Invalid, "invalid request method"});
  }
  for (const auto& h : request.headers) {
    if (!valid_header_name(h.name) || !valid_header_value(h.value)) {
      co_return std::unexpected(Error{Error::Kind::Invalid, "invalid request header"});
    }
  }
  if (request.sink.kind == Sink::Kind::Lines && !request.sink.on_line) {
    co_return std::unexpected(Error{Error::Kind::Invalid, "a line sink needs a consumer"});
  }
  if (request.sink.kind == Sink::Kind::Stream && !request.sink.on_data) {
    co_return std::unexpected(Error{Error::Kind::Invalid, "a stream sink needs a consumer"});
  }
  auto t =
      std::make_shared<Transfer>(co_await asio::this_coro::executor, std::move(request), options_);
  auto& transport = Transport::get();
  transport.submit(t);
  auto [ec, unused] = co_await t->done.async_receive(kAsTuple);
  if (ec) {
    // Given up: stop the transfer and wait until the transfer thread has let go of it.
    transport.cancel(t);
    // The empty slot shields this second wait from cancellation. The outcome is dropped even if
    // the transfer completed in the meantime: the caller gets Cancelled.
    co_await t->done.async_receive(
        asio::bind_cancellation_slot(asio::cancellation_slot(), kAsTuple));
    co_return std::unexpected(Error{Error::Kind::Cancelled, "request cancelled"});
  }
  co_return std::move(t->result);
}

// The first use of the transport creates it, so calling this early still makes later requests
// fail.
void stop_transport() { Transport::get().stop(); }

// 404 gives "404 Not Found"; a code outside the table, such as 299, gives "299 <unknown status
// code>".
std::string status_text(int status) {
  static const std::unordered_map<int, std::string_view> kPhrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = kPhrases.find(status);
  return fmt::format("{} {}", status, it == kPhrases.end() ? "<unknown status code>" : it->second);
}

}  // namespace vesk::core::http
