// Fault switches: answers replaced by an error status, answer bodies that come slowly, stall,
// end early or never come, and storage downloads with changed bytes. Slow and stalled bodies wait
// on the state's wake signal, so that destruction ends them at once.

#include <algorithm>
#include <memory>

#include "state.hpp"

namespace vesk::testing {

using namespace detail;

namespace {

Fault fault(Fault::Kind kind, std::string prefix, int count) {
  Fault f;
  f.kind = kind;
  f.prefix = std::move(prefix);
  f.remaining = count;
  return f;
}

void add_fault(State& s, Fault f) {
  // A count of zero or less must not enter the list: `take_fault` removes a fault when its count
  // reaches exactly zero, and one that started at zero would go negative and stay.
  if (f.remaining <= 0) return;
  std::lock_guard lock(s.mutex);
  s.faults.push_back(std::move(f));
}

}  // namespace

void FakeService::fail_next(int count, int http_status, std::string body, std::string path_prefix) {
  Fault f = fault(Fault::Kind::Status, std::move(path_prefix), count);
  f.http = http_status;
  f.body = std::move(body);
  add_fault(impl_->state, std::move(f));
}

// With a skip of 2 and a count of 1, the first two matching requests pass untouched and the third
// gets the error.
void FakeService::fail_later(int skip, int count, int http_status, std::string body,
                             std::string path_prefix) {
  Fault f = fault(Fault::Kind::Status, std::move(path_prefix), count);
  f.http = http_status;
  f.body = std::move(body);
  f.skip = std::max(skip, 0);
  add_fault(impl_->state, std::move(f));
}

void FakeService::reject_next_token(std::string path_prefix) {
  types::ApiErrorBody body{Status::Unauthenticated, ErrorCode::TokenExpired,
                           "the access token has expired", std::nullopt};
  fail_next(1, 401, types::json::write(body), std::move(path_prefix));
}

void FakeService::slow_next_body(std::string path_prefix, std::chrono::milliseconds delay,
                                 std::size_t piece, int count) {
  Fault f = fault(Fault::Kind::Slow, std::move(path_prefix), count);
  f.delay = delay;
  // A piece of zero bytes would write nothing, and the body would never reach its end.
  f.piece = std::max<std::size_t>(piece, 1);
  add_fault(impl_->state, std::move(f));
}

void FakeService::stall_next_body(std::string path_prefix, int count) {
  add_fault(impl_->state, fault(Fault::Kind::Stall, std::move(path_prefix), count));
}

void FakeService::truncate_next_body(std::string path_prefix, int count) {
  add_fault(impl_->state, fault(Fault::Kind::Truncate, std::move(path_prefix), count));
}

void FakeService::lose_next_answer(std::string path_prefix, int count) {
  add_fault(impl_->state, fault(Fault::Kind::Lose, std::move(path_prefix), count));
}

void FakeService::corrupt_next_download(int count) {
  // The fixed prefix confines this fault to storage paths, whatever the method.
  add_fault(impl_->state, fault(Fault::Kind::Corrupt, "/storage/", count));
}

void FakeService::release_stalls() {
  {
    std::lock_guard lock(impl_->state.mutex);
    // A counter is used instead of a flag: each stalled body remembers the value it started with
    // and ends once it differs. Bodies that stall later wait for the next release, and nothing has
    // to be reset.
    ++impl_->state.stall_generation;
  }
  impl_->state.wake.notify_all();
}

void FakeService::clear_faults() {
  std::lock_guard lock(impl_->state.mutex);
  // Answers whose fault was already taken keep it, since they work on a copy; a body that is
  // stalling goes on until it is released.
  impl_->state.faults.clear();
}

std::size_t FakeService::faults_left() const {
  std::lock_guard lock(impl_->state.mutex);
  // Counts list entries, not the answers still to be spoiled: a single `fail_next` with a count of
  // 3 is one fault until its third use.
  return impl_->state.faults.size();
}

namespace detail {

// Takes no lock although it changes the shared list, so the caller must hold the state's mutex.
std::optional<Fault> take_fault(State& s, const httplib::Request& req,
                                std::initializer_list<Fault::Kind> kinds) {
  auto matches = [&](std::string_view prefix) {
    // A path begins with "/": anything before a space is the method.
    if (auto space = prefix.find(' '); space != std::string_view::npos && !prefix.starts_with('/')) {
      // "POST /v1/entries" matches only POST requests whose path starts with "/v1/entries".
      // Without a method any request on the path matches, and an empty prefix matches every path.
      if (prefix.substr(0, space) != req.method) return false;
      prefix.remove_prefix(space + 1);
    }
    return std::string_view(req.path).starts_with(prefix);
  };
  // The oldest matching fault wins. Faults of kinds the caller did not ask for are passed over and
  // stay queued.
  auto it = std::find_if(s.faults.begin(), s.faults.end(), [&](const Fault& f) {
    return std::find(kinds.begin(), kinds.end(), f.kind) != kinds.end() && matches(f.prefix);
  });
  if (it == s.faults.end()) return std::nullopt;
  // A fault that is still skipping ends the search, so later faults that also match do not act on
  // this request.
  if (it->skip > 0) {
    --it->skip;
    return std::nullopt;
  }
  Fault taken = *it;
  if (--it->remaining == 0) s.faults.erase(it);
  return taken;
}

void apply_body_fault(State& s, const Fault& f, httplib::Response& res) {
  // The providers outlive this call, so the body moves into shared storage that they keep alive.
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  std::string type = res.get_header_value("Content-Type");
  // The type is handed to the provider setup again, so the old header is taken out first.
  res.headers.erase("Content-Type");
  // In httplib, -1 means that the handler has set no status.
  if (res.status == -1) res.status = 200;
  // The providers run on the server's thread after the handler returned, without the lock.
  switch (f.kind) {
    case Fault::Kind::Slow:
      res.set_content_provider(
          body->size(), type,
          [&s, body, f](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // The first piece goes out at once and each later one waits. A body of 10 bytes in
            // pieces of 4 is sent as 4, 4 and 2 bytes with two delays.
            if (offset > 0) {
              std::unique_lock lock(s.mutex);
              auto until = std::chrono::steady_clock::now() + f.delay;
              // Other wake signals do not shorten the delay, because the condition looks only at
              // `stopping`.
              if (s.wake.wait_until(lock, until, [&] { return s.stopping; })) return false;
            }
            return sink.write(body->data() + offset, std::min(f.piece, length));
          });
      break;
    case Fault::Kind::Stall:
      res.set_content_provider(
          body->size(), type,
          [&s, generation = s.stall_generation](std::size_t, std::size_t, httplib::DataSink&) {
            std::unique_lock lock(s.mutex);
            s.wake.wait(lock, [&] { return s.stopping || s.stall_generation != generation; });
            return false;  // the connection is closed without a byte of the body
          });
      break;
    case Fault::Kind::Truncate:
      res.set_content_provider(body->size(), type,
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The full size is announced but only the first half is sent,
                                 // rounded down: 4 bytes of 9, and none of a single byte.
                                 std::size_t half = body->size() / 2;
                                 if (offset < half)
                                   sink.write(body->data() + offset, half - offset);
                                 return false;  // the rest never comes: the connection is closed
                               });
      break;
    case Fault::Kind::Lose:
      // The handler has already run by now, so what it committed stands although the client never
      // gets the answer. That is the case in which a client repeats its call with the same
      // idempotency key.
      res.set_content_provider(body->size(), type,
                               [](std::size_t, std::size_t, httplib::DataSink&) {
                                 return false;  // closed before the first byte of the body
                               });
      break;
    case Fault::Kind::Status:
    case Fault::Kind::Corrupt:
      break;
  }
}

}  // namespace detail
}  // namespace vesk::testing
