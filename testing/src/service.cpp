// The server, the shared state, routing, the request log and the answer helpers.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <thread>

#include "state.hpp"

namespace vesk::testing {

using namespace detail;

namespace {

// Copies the headers in the order the httplib multimap holds them, repeated names included, so a
// SeenRequest stays usable after the request object is gone.
std::vector<std::pair<std::string, std::string>> header_list(const httplib::Headers& h) {
  return {h.begin(), h.end()};
}

// The four-iterator std::equal compares lengths as well, so "Host" does not match "Hos". The
// lambda takes unsigned char because std::tolower is undefined for negative values.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

}  // namespace

// The name is matched without regard to case, and the first match wins when a header is repeated;
// header_count() tells whether that happened.
std::optional<std::string> SeenRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::size_t SeenRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

// Runs before faults, routing and the token check, so the log also holds requests that end in an
// error. It takes no lock itself: handle() already holds state.mutex.
void FakeService::Impl::record(const httplib::Request& req) {
  SeenRequest seen{req.method, req.path, req.target, header_list(req.headers), {}, req.body.size()};
  // Object storage bodies can be large, so for those paths just the size saved above is kept and
  // the body stays empty in the log.
  if (!req.path.starts_with("/storage/")) seen.body = req.body;
  state.seen.push_back(std::move(seen));
}

bool FakeService::Impl::token_accepted(const httplib::Request& req, httplib::Response& res) {
  auto token = bearer_token(req);
  if (!token) {
    send_error(res, 401, Status::Unauthenticated, ErrorCode::TokenMissing,
               "no bearer token in the request");
    return false;
  }
  if (!state.tokens.contains(*token)) {
    send_error(res, 401, Status::Unauthenticated, ErrorCode::TokenInvalidSignature,
               "the access token is not valid");
    return false;
  }
  return true;
}

void FakeService::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  // Locked before the first touch of the state and released on return. The helpers called from
  // here, such as record() and token_accepted(), rely on this lock and must not take it again.
  std::unique_lock lock(state.mutex);
  record(req);
  // A status fault is taken before routing, so the handler does not run and the request changes
  // nothing beyond the log entry.
  if (auto f = take_fault(state, req, {Fault::Kind::Status})) {
    res.status = f->http;
    if (!f->body.empty()) res.set_content(f->body, "application/json");
    return;
  }
  // Separates the two failures at the end: a path that matched a pattern under another method
  // gives 405, a path that matched no pattern gives 404. For a path registered for POST alone, a
  // GET gives 405.
  bool path_known = false;
  for (const auto& route : routes) {
    std::smatch m;
    // regex_match needs the whole path to fit the pattern, so a route does not catch longer paths
    // that merely begin like it.
    if (!std::regex_match(req.path, m, route.pattern)) continue;
    path_known = true;
    // HEAD is served by the GET route of the same path. On a method mismatch the search goes on,
    // because a later route may have the same path with the right method.
    if (route.method != req.method && !(route.method == "GET" && req.method == "HEAD")) continue;
    if (route.needs_token && !token_accepted(req, res)) return;
    // m[0] is the whole path, so the arguments begin at the first capture group: args[0] is what
    // the first pair of parentheses matched.
    Args args(m.begin() + 1, m.end());
    route.handler(state, args, req, res);
    // These faults are taken after the handler has run, so its changes to the state stand even if
    // the client gets a slow, cut or lost answer. That is the case a client's retry logic has to
    // cope with.
    if (auto f = take_fault(state, req,
                            {Fault::Kind::Slow, Fault::Kind::Stall, Fault::Kind::Truncate,
                             Fault::Kind::Lose})) {
      apply_body_fault(state, *f, res);
    }
    return;
  }
  if (path_known) {
    send_error(res, 405, Status::InvalidRequest, ErrorCode::MethodNotAllowed, "method not allowed");
  } else {
    send_error(res, 404, Status::NotFound, ErrorCode::RouteNotFound, "no such route");
  }
}

// Builds the state and routes, binds the port, and then starts the listening thread. Before that
// thread exists nothing else can reach the state, so the set-up here needs no lock. A failed bind
// comes back as an error string.
std::expected<std::unique_ptr<FakeService>, std::string> FakeService::start(FakeOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  State& s = impl->state;
  s.org_id = new_id();
  s.user_id = new_id();
  s.tokens.insert(s.options.tokens.begin(), s.options.tokens.end());
  add_workspace_routes(impl->routes);
  add_entry_routes(impl->routes);
  add_change_routes(impl->routes);
  add_upload_routes(impl->routes);
  add_download_routes(impl->routes);
  add_storage_routes(impl->routes);
  add_account_routes(impl->routes);
  add_auth_routes(impl->routes);
  add_session_routes(impl->routes);
  add_event_routes(impl->routes);

  auto& server = impl->server;
  // httplib takes ownership of the pool. A kept-alive connection occupies a worker while it stays
  // open, so 16 connections can be served at once and further ones wait.
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // httplib reads this bare number as seconds.
  server.set_keep_alive_timeout(s.options.keep_alive.count());
  // An answer goes out as its head and then its body: without this, a small body waits for
  // the client's delayed acknowledgement of the head (tens of milliseconds a call).
  server.set_tcp_nodelay(true);
  // The raw pointer stays good when the unique_ptr is moved into the FakeService, since the Impl
  // itself does not move. The destructor joins the server thread before the Impl goes away.
  auto entry = [raw = impl.get()](const httplib::Request& req, httplib::Response& res) {
    raw->handle(req, res);
  };
  server.Get(".*", entry);
  server.Post(".*", entry);
  // A PUT (object storage) reads its body into one string of the announced length: appended
  // as it arrives, the body would be copied again each time the string grew.
  server.Put(".*", [raw = impl.get()](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& read) {
    // 64 << 20 is 67,108,864 bytes, or 64 MiB. It limits the memory set aside on the strength of a
    // header; a longer body is still read in full and the string grows as needed.
    constexpr std::size_t kMostReserved = std::size_t{64} << 20;
    // With a content reader httplib leaves the body to the callback and passes a const request, so
    // a copy is filled in and given to handle(), which expects the body in place.
    httplib::Request whole = req;
    // A missing or unreadable Content-Length counts as 0, which means no reservation; the body is
    // read all the same.
    auto length = parse_number<std::size_t>(req.get_header_value("Content-Length"));
    whole.body.reserve(std::min(length.value_or(0), kMostReserved));
    const bool received = read([&](const char* data, std::size_t n) {
      whole.body.append(data, n);
      return true;
    });
    // A body cut short is refused as the server refuses one before any route sees it.
    if (!received) {
      // handle() is not called here, so a PUT cut short does not appear in the request log and
      // takes no fault.
      res.status = 400;
      return;
    }
    raw->handle(whole, res);
  });
  server.Patch(".*", entry);
  server.Delete(".*", entry);
  server.Options(".*", entry);

  // Port 0 is not asked for by hand: httplib picks a free port and returns it, or a negative
  // number on failure. Binding before the thread starts makes the port known in time for base_url.
  impl->port = server.bind_to_any_port("127.0.0.1");
  // No thread has been started at this point, so the Impl can be destroyed without a join.
  if (impl->port <= 0) return std::unexpected(std::string("cannot bind a port on 127.0.0.1"));
  s.base_url = "http://127.0.0.1:" + std::to_string(impl->port);
  // listen_after_bind() blocks until stop() is called, hence the thread of its own.
  impl->thread = std::thread([raw = impl.get()] { raw->server.listen_after_bind(); });
  // stop() does nothing before the accept loop runs, so the loop must run before anyone can
  // destroy the fake.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<FakeService>(new FakeService(std::move(impl)));
}

FakeService::FakeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters: raise the flag, wake the waiters, stop the server, join. A handler still
// waiting would hold up the join, because the server thread waits for its workers to finish.
FakeService::~FakeService() {
  {
    // The flag is set under the mutex so that a waiter cannot check it, miss the change and then
    // sleep through the notification. The lock ends with this block, since running handlers need
    // the mutex to finish.
    std::lock_guard lock(impl_->state.mutex);
    impl_->state.stopping = true;
  }
  impl_->state.wake.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

// Read without the lock because start() sets it before the server thread runs.
std::string FakeService::base_url() const { return impl_->state.base_url; }

// ---- Tokens

void FakeService::accept_token(std::string token) {
  std::lock_guard lock(impl_->state.mutex);
  impl_->state.tokens.insert(std::move(token));
}

void FakeService::revoke_token(std::string_view token) {
  std::lock_guard lock(impl_->state.mutex);
  // Looked up by view and erased by iterator, so no temporary string is built. Revoking an unknown
  // token does nothing.
  if (auto it = impl_->state.tokens.find(token); it != impl_->state.tokens.end()) {
    impl_->state.tokens.erase(it);
  }
}

// ---- Requests seen

std::vector<SeenRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->state.mutex);
  // Returns a copy, so the caller can walk it while the server keeps adding requests.
  return impl_->state.seen;
}

// The method must match exactly, while the path needs only the prefix: "/v1/up" counts both
// "/v1/up" and "/v1/uploads/x". Requests answered with an error count too.
std::size_t FakeService::count(std::string_view method, std::string_view path_prefix) const {
  std::lock_guard lock(impl_->state.mutex);
  return static_cast<std::size_t>(std::count_if(
      impl_->state.seen.begin(), impl_->state.seen.end(),
      [&](const auto& r) { return r.method == method && r.path.starts_with(path_prefix); }));
}

std::optional<SeenRequest> FakeService::last_request(std::string_view path_prefix) const {
  std::lock_guard lock(impl_->state.mutex);
  const auto& seen = impl_->state.seen;
  // The log grows at its end, so walking it backwards finds the newest match first.
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    if (it->path.starts_with(path_prefix)) return *it;
  }
  return std::nullopt;
}

void FakeService::clear_requests() {
  std::lock_guard lock(impl_->state.mutex);
  impl_->state.seen.clear();
}

// ---- Shared helpers

namespace detail {

// The caller must hold state.mutex. Deleted entries are found too, so code that wants a live one
// has to check deleted_at; null means the id is unknown.
EntryState* State::find_entry(const Uuid& id) {
  auto it = entries.find(id);
  return it == entries.end() ? nullptr : &it->second;
}

types::Entry EntryState::record() const {
  return {id, workspace_id, parent_id, name, kind, current().info, deleted_at};
}

// Splits the nanoseconds since the epoch: 1,500,000,000 ns becomes 1 second and 500,000,000
// nanoseconds.
Timestamp now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000), 0};
}

void random_bytes(unsigned char* out, std::size_t n) {
  // RAND_bytes returns 1 on success. Going on after a failure would give out unfilled bytes as
  // ids, so the program stops.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) std::abort();
}

Uuid new_id() {
  Uuid id;
  random_bytes(id.bytes.data(), id.bytes.size());
  // Marks the id as a version 4 UUID: the high half of byte 6 becomes 4 and the top two bits of
  // byte 8 become 10. For example 0xAB in byte 6 turns into 0x4B, and 0xFF in byte 8 into 0xBF.
  // The other 122 bits stay random.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

namespace {
std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first, so the byte 0x2F is written as "2f".
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0x0F];
  }
  return out;
}
}  // namespace

// The argument counts bytes, not characters: 16 gives a string of 32 hex digits.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  random_bytes(buf.data(), buf.size());
  return hex(buf.data(), buf.size());
}

// Writes no "=" padding. `bits` collects input on its low side and `held` counts the bits not yet
// written, so a character goes out whenever six are ready. Older bits shift off the top of the
// 32-bit value without harm, because they are already written.
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kAlphabet[(bits >> held) & 0x3F];
    }
  }
  // Two or four bits may be left over, and they are filled with zeros on the right. The single
  // byte 0xFF first gives index 63, "_", then its last two bits shifted by 4 give index 48, "w":
  // the result is "_w".
  if (held > 0) out += kAlphabet[(bits << (6 - held)) & 0x3F];
  return out;
}

std::optional<std::string> bearer_token(const httplib::Request& req) {
  std::string auth = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The scheme is matched with its exact case and one space. A missing header reads as an empty
  // string and gives nullopt, while "Bearer " with nothing behind it gives an empty token.
  if (!auth.starts_with(kBearer)) return std::nullopt;
  return auth.substr(kBearer.size());
}

std::string sha256_hex(std::string_view data) {
  Sha256 sha;
  sha.add(data);
  return sha.hex();
}

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // A context that cannot be made or set up would make each later digest meaningless, so this
  // aborts instead of reporting an error.
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) std::abort();
}

// May be called repeatedly; the digest is that of the pieces joined in call order.
void Sha256::add(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) std::abort();
}

// Finishes the digest, so it is called once, after the last add(); OpenSSL allows no further
// update on the context without a new init.
std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) std::abort();
  // Qualified because the member hex() hides the free function here. SHA-256 yields 32 bytes, so
  // the result has 64 characters.
  return detail::hex(md, len);
}

// Upper-case digits pass as well, although Sha256::hex() writes lower case; such text has to go
// through lower() before it can be compared with a computed digest.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void send_json(httplib::Response& res, int http, std::string body) {
  res.status = http;
  res.set_content(std::move(body), "application/json");
}

void send_error(httplib::Response& res, int http, Status status, ErrorCode code,
                std::string message) {
  send(res, http, types::ApiErrorBody{status, code, std::move(message), std::nullopt});
}

// On nullopt the 400 answer has already been written to `res`, so a handler just returns.
std::optional<Uuid> path_id(const std::string& text, httplib::Response& res) {
  auto id = Uuid::parse(text);
  if (!id) {
    send_error(res, 400, Status::InvalidRequest, ErrorCode::BadRequest, "not an id: " + text);
    return std::nullopt;
  }
  return *id;
}

}  // namespace detail

// ---- State set up and inspected directly

namespace {

// A set-up call that the state refuses is a broken test: the program stops loudly.
[[noreturn]] void refused(const char* what) {
  std::fprintf(stderr, "FakeService: %s refused\n", what);
  std::abort();
}

// For ids that a test passes in: an unknown one ends the program, naming the calling method, so
// callers can use the reference without a check. A deleted entry is still accepted.
EntryState& existing(State& s, const Uuid& id, const char* what) {
  EntryState* e = s.find_entry(id);
  if (!e) refused(what);
  return *e;
}

types::Entry committed(State& s, const Outcome& o, const char* what) {
  // An outcome without an entry id is refused too, which keeps the dereference below valid. The
  // record is read after the change, so it shows the new version.
  if (o.http != 200 || o.result.status != Status::Ok || !o.result.entry_id) refused(what);
  return s.find_entry(*o.result.entry_id)->record();
}

}  // namespace

types::Workspace FakeService::add_workspace(std::string name) {
  State& s = impl_->state;
  std::lock_guard lock(s.mutex);
  WorkspaceState ws;
  // The name is copied here and moved into the root folder below; both carry the same name, and
  // the record must be filled first.
  ws.record = {new_id(), s.org_id, name, new_id(), std::nullopt, now(), false};
  // The root is the entry without a parent, which is how other code recognises it. It starts with
  // version number 1 and no content.
  EntryState root{ws.record.root_entry_id, ws.record.id, std::nullopt, std::move(name),
                  EntryKind::Dir,          {},           std::nullopt, {}};
  root.versions.push_back({{new_id(), 1, "normal", {}, {}, {}, {}, {}, now()}, std::nullopt});
  s.entries.emplace(root.id, std::move(root));
  // Copied before `ws` is moved into the map, since both the key and the return value are still
  // needed.
  auto record = ws.record;
  s.workspaces.emplace(record.id, std::move(ws));
  return record;
}

types::Entry FakeService::add_folder(const Uuid& parent, std::string name) {
  State& s = impl_->state;
  std::lock_guard lock(s.mutex);
  return committed(s, create_folder(s, parent, name), "add_folder");
}

types::Entry FakeService::add_file(const Uuid& parent, std::string name, std::string content) {
  State& s = impl_->state;
  std::lock_guard lock(s.mutex);
  std::string object = "seed/" + new_id().to_string();
  // Size and digest are taken before the content is moved into the object store; afterwards the
  // string could no longer be relied on.
  auto size = static_cast<std::int64_t>(content.size());
  auto sha = sha256_hex(content);
  s.objects[object] = std::move(content);
  return committed(s, create_file(s, parent, name, {object, {}}, size, sha), "add_file");
}

void FakeService::add_files(const Uuid& parent,
                            std::vector<std::pair<std::string, std::string>> files) {
  State& s = impl_->state;
  std::lock_guard lock(s.mutex);
  std::vector<NewFile> made;
  made.reserve(files.size());
  for (auto& [name, content] : files) {
    std::string object = "seed/" + new_id().to_string();
    auto size = static_cast<std::int64_t>(content.size());
    auto sha = sha256_hex(content);
    s.objects[object] = std::move(content);
    made.push_back({std::move(name), {std::move(object), {}}, size, std::move(sha)});
  }
  // The whole batch goes through one create_files() call, after its objects are stored. Each
  // outcome is then checked, so one refused file stops the program.
  for (const auto& o : create_files(s, parent, std::move(made))) committed(s, o, "add_files");
}

namespace {

// Puts the chunks into the workspace's chunk store; the content made of them, in order, and
// the whole body.
std::pair<Content, std::string> store_chunks(State& s, WorkspaceState& ws,
                                             std::vector<std::string> chunks) {
  Content content;
  std::string whole;
  for (auto& c : chunks) {
    // The digest, size and whole body are taken before the chunk is moved away. Chunks are stored
    // under their digest, so "ab", "cd", "ab" makes two objects but three references, and the body
    // is "abcdab" with size 6.
    ChunkRef ref{sha256_hex(c), static_cast<std::int64_t>(c.size())};
    whole += c;
    s.objects[chunk_object(ws.record.id, ref.sha256)] = std::move(c);
    ws.chunks.insert(ref.sha256);
    content.chunks.push_back(std::move(ref));
  }
  return {std::move(content), std::move(whole)};
}

}  // namespace

types::Entry FakeService::add_chunked_file(const Uuid& parent, std::string name,
                                           std::vector<std::string> chunks) {
  State& s = impl_->state;
  std::lock_guard lock(s.mutex);
  WorkspaceState& ws = s.workspace_of(existing(s, parent, "add_chunked_file"));
  auto [content, whole] = store_chunks(s, ws, std::move(chunks));
  auto size = static_cast<std::int64_t>(whole.size());
  return committed(s, create_file(s, parent, name, std::move(content), size, sha256_hex(whole)),
                   "add_chunked_file");
}

types::Entry FakeService::write_chunked_file(const Uuid& entry, std::vector<std::string> chunks) {
  State& s = impl_->state;
  std::lock_guard lock(s.mutex);
  const EntryState& e = existing(s, entry, "write_chunked_file");
  // The current version number serves as the base, and the lock is held until the write is done,
  // so no other request can slip a newer version in between.
  std::int64_t base = e.current().info.number;
  auto [content, whole] = store_chunks(s, s.workspace_of(e), std::move(chunks));
  auto size = static_cast<std::int64_t>(whole.size());
  // Qualified because the member function of the same name hides the one in detail.
  return committed(s,
                   detail::write_file(s, entry, base, std::move(content), size, sha256_hex(whole)),
                   "write_chunked_file");
}

types::Entry FakeService::write_file(const Uuid& entry, std::string content) {
  State& s = impl_->state;
  std::lock_guard lock(s.mutex);
  std::int64_t base = existing(s, entry, "write_file").current().info.number;
  std::string object = "seed/" + new_id().to_string();
  auto size = static_cast<std::int64_t>(content.size());
  auto sha = sha256_hex(content);
  s.objects[object] = std::move(content);
  return committed(s, detail::write_file(s, entry, base, {object, {}}, size, sha), "write_file");
}

void FakeService::delete_entry(const Uuid& entry) {
  State& s = impl_->state;
  std::lock_guard lock(s.mutex);
  std::int64_t base = existing(s, entry, "delete_entry").current().info.number;
  committed(s, detail::delete_entry(s, entry, base), "delete_entry");
}

types::Entry FakeService::move_entry(const Uuid& entry, const std::optional<Uuid>& parent,
                                     const std::optional<std::string>& name) {
  State& s = impl_->state;
  std::lock_guard lock(s.mutex);
  // Both the parent and the name are optional and are passed on as given; the base is the entry's
  // present version, as in write_file().
  std::int64_t base = existing(s, entry, "move_entry").current().info.number;
  return committed(s, detail::move_entry(s, entry, base, parent, name), "move_entry");
}

void FakeService::restore_entry(const Uuid& entry) {
  State& s = impl_->state;
  std::lock_guard lock(s.mutex);
  committed(s, detail::restore_entry(s, entry), "restore_entry");
}

void FakeService::forget_changes_through(const Uuid& workspace, std::int64_t seq) {
  std::lock_guard lock(impl_->state.mutex);
  auto& ws = impl_->state.workspaces.at(workspace);
  std::erase_if(ws.log, [&](const types::Change& c) { return c.seq <= seq; });
  // The mark does not go back: forgetting through 5 and later through 3 leaves it at 5. An unknown
  // workspace makes at() throw.
  ws.forgotten_through = std::max(ws.forgotten_through, seq);
}

void FakeService::set_entitlement(std::string body) {
  std::lock_guard lock(impl_->state.mutex);
  impl_->state.entitlement = std::move(body);
}

void FakeService::expire_upload(const Uuid& upload) {
  std::lock_guard lock(impl_->state.mutex);
  auto it = impl_->state.uploads.find(upload);
  // An upload in another state keeps it, and an unknown id is ignored.
  if (it != impl_->state.uploads.end() && it->second.record.state == "open") {
    it->second.record.state = "expired";
  }
}

void FakeService::expire_presigned() {
  std::lock_guard lock(impl_->state.mutex);
  // Touches the grants that exist now; one added afterwards is not marked by this call.
  for (auto& [sig, grant] : impl_->state.grants) grant.expired = true;
}

// A deleted entry is returned as well, with deleted_at set, unlike in child(), which skips deleted
// ones.
std::optional<types::Entry> FakeService::entry(const Uuid& id) const {
  std::lock_guard lock(impl_->state.mutex);
  const EntryState* e = impl_->state.find_entry(id);
  return e ? std::optional(e->record()) : std::nullopt;
}

std::optional<types::Entry> FakeService::child(const Uuid& parent, std::string_view name) const {
  std::lock_guard lock(impl_->state.mutex);
  for (const auto& [id, e] : impl_->state.entries) {
    if (e.parent_id == parent && e.name == name && !e.deleted_at) return e.record();
  }
  return std::nullopt;
}

std::optional<std::string> FakeService::content(const Uuid& entry,
                                                std::optional<std::int64_t> version) const {
  State& s = impl_->state;
  std::lock_guard lock(s.mutex);
  const EntryState* e = s.find_entry(entry);
  if (!e) return std::nullopt;
  for (const auto& v : e->versions) {
    // Without a version number the current version is picked by its address. A wanted version that
    // has no content, such as a folder's, falls through to nullopt.
    bool wanted = version ? v.info.number == *version : &v == &e->current();
    if (wanted && v.content) return assemble(s, s.workspaces.at(e->workspace_id), *v.content);
  }
  return std::nullopt;
}

std::vector<std::string> FakeService::branches(const Uuid& entry) const {
  State& s = impl_->state;
  std::lock_guard lock(s.mutex);
  std::vector<std::string> out;
  const EntryState* e = s.find_entry(entry);
  if (!e) return out;
  for (const auto& c : e->branches) {
    // A branch whose bytes cannot be assembled is left out, so the result can be shorter than the
    // entry's own list.
    if (auto bytes = assemble(s, s.workspaces.at(e->workspace_id), c)) out.push_back(*bytes);
  }
  return out;
}

std::int64_t FakeService::last_seq(const Uuid& workspace) const {
  std::lock_guard lock(impl_->state.mutex);
  return impl_->state.workspaces.at(workspace).last_seq;
}

std::vector<std::pair<std::string, types::Entry>> FakeService::tree(const Uuid& workspace) const {
  State& s = impl_->state;
  std::lock_guard lock(s.mutex);
  const Uuid root = s.workspaces.at(workspace).record.root_entry_id;
  std::vector<std::pair<std::string, types::Entry>> out;
  // A work list for walking the tree level by level from the root, which has the empty prefix and
  // does not appear in the result itself.
  std::vector<std::pair<std::string, Uuid>> folders{{"", root}};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // Taken by value, because emplace_back() below may move the vector's elements while prefix and
    // folder are still in use.
    auto [prefix, folder] = folders[i];
    for (const auto& [id, e] : s.entries) {
      // A deleted folder is not put on the work list, so what lies under it is not listed either.
      if (e.parent_id != folder || e.deleted_at) continue;
      std::string path = prefix.empty() ? e.name : prefix + "/" + e.name;
      if (e.kind == EntryKind::Dir) folders.emplace_back(path, id);
      out.emplace_back(std::move(path), e.record());
    }
  }
  // Plain byte order of the full path: "a", "a.txt", "a/b", since "." sorts before "/". A folder's
  // contents need not follow it directly.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::optional<types::Upload> FakeService::upload(const Uuid& id) const {
  std::lock_guard lock(impl_->state.mutex);
  auto it = impl_->state.uploads.find(id);
  return it == impl_->state.uploads.end() ? std::nullopt : std::optional(it->second.record);
}

}  // namespace vesk::testing
