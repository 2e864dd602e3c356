#pragma once

// The fake service's state and the pieces its resource files share: the records it keeps,
// the routing table, the answer helpers and the commit rules. Everything in State is guarded
// by State::mutex; route handlers run with it held.

#include <httplib.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vesk/testing/fake_service.hpp"
#include "vesk/types/changes.hpp"
#include "vesk/types/error.hpp"
#include "vesk/types/fs.hpp"
#include "vesk/types/json.hpp"
#include "vesk/types/sessions.hpp"
#include "vesk/types/storage_request.hpp"
#include "vesk/types/time.hpp"
#include "vesk/types/uploads.hpp"
#include "vesk/types/uuid.hpp"
#include "vesk/types/versions.hpp"

struct evp_md_ctx_st;  // the hashing context of the crypto library

namespace vesk::testing::detail {

using types::CommitResponse;
using types::EntryKind;
using types::ErrorCode;
using types::Status;
using types::Timestamp;
using types::Uuid;

// ---------------------------------------------------------------------------------------
// Records kept

struct ChunkRef {
  std::string sha256;  // lower case
  std::int64_t size = 0;
};

// Where a file version's bytes are: one storage object, or chunks of the workspace's chunk
// store in file order.
struct Content {
  std::string object;
  std::vector<ChunkRef> chunks;
};

struct VersionState {
  types::VersionInfo info;
  std::optional<Content> content;  // files with content only
};

struct EntryState {
  Uuid id;
  Uuid workspace_id;
  std::optional<Uuid> parent_id;
  std::string name;
  EntryKind kind = EntryKind::File;
  std::vector<VersionState> versions;  // oldest first; the last one is current
  std::optional<Timestamp> deleted_at;
  // The contents of the writes kept as branches, in order.
  std::vector<Content> branches;

  const VersionState& current() const { return versions.back(); }
  types::Entry record() const;
};

struct WorkspaceState {
  types::Workspace record;
  std::vector<types::Change> log;
  std::int64_t last_seq = 0;
  std::int64_t forgotten_through = 0;
  std::set<std::string> chunks;  // SHA-256 of the chunks the workspace holds
};

// The agent-session fields an upload was begun with.
struct UploadSession {
  std::optional<Uuid> agent_session_id;
  std::optional<Uuid> session_change_id;
  std::optional<Uuid> session_parent_change_id;
};

struct UploadState {
  types::Upload record;
  UploadSession session;  // an upload into an agent session when agent_session_id is set
  std::string sha256;                             // lower case
  std::optional<std::vector<ChunkRef>> chunks;    // chunked uploads: the content's chunks
  std::vector<std::pair<Uuid, ChunkRef>> wanted;  // chunks the client has to send
  std::optional<CommitResponse> committed;        // the answer of the commit, repeated
};

// What a presigned URL allows.
struct Grant {
  std::string method;
  std::string object;
  std::optional<std::int64_t> length;  // the signed body length of an upload
  bool expired = false;                // refused from now on (FakeService::expire_presigned)
};

// The outcome of one commit, as the single call answers it.
struct Outcome {
  int http = 200;
  CommitResponse result;
};

struct Replay {
  std::string fingerprint;  // what the first request asked for
  Outcome outcome;
};

struct UploadReplay {
  std::string fingerprint;
  int http = 200;
  std::string body;
  std::optional<Uuid> upload;  // the upload the first begin made
};

struct Fault {
  enum class Kind { Status, Slow, Stall, Truncate, Lose, Corrupt };
  Kind kind = Kind::Status;
  std::string prefix;
  int remaining = 1;
  int skip = 0;  // matching requests let through before the first use
  int http = 500;
  std::string body;
  std::chrono::milliseconds delay{0};
  std::size_t piece = 1024;
};

// One entry's change in an agent session: the latest operation merged with the earlier ones.
struct SessionChangeState {
  types::SessionChange record;
  std::optional<Content> content;  // file changes: the bytes the last upload brought
};

// The first answer to a create's client key.
struct KeyedChange {
  std::string fingerprint;  // the body of the first request
  int http = 200;
  types::ChangeResponse answer;
};

struct AgentSessionState {
  Uuid id;
  Uuid workspace_id;
  std::vector<SessionChangeState> changes;  // live changes, in recording order
  std::set<Uuid> dropped;                   // ids of changes a delete dropped
  std::map<std::string, KeyedChange, std::less<>> client_keys;
};

// One open event stream of a workspace (events.cpp).
struct EventStream {
  Uuid workspace;
  std::int64_t sent_seq = 0;  // the feed position it last announced (or found at connect)
  std::string pending;        // text to send next
  bool held = false;          // sends nothing more (after `pending`) until closed
  bool closing = false;       // ends its body cleanly
};

// A device sign-in started with POST /api/auth/device/code, until its code is used.
struct DeviceSignIn {
  enum class Stage { Pending, Approved, Denied };
  std::string client_id;
  Stage stage = Stage::Pending;
};

// A signed-in session of the web app.
struct SessionState {
  std::string id;
  Timestamp expires_at;
  std::optional<Uuid> device_id;  // the device registered with the session
};

struct State {
  explicit State(FakeOptions o) : options(std::move(o)) {}

  FakeOptions options;
  std::string base_url;
  Uuid org_id;

  std::mutex mutex;
  std::condition_variable wake;  // stalled and slow bodies wait on it
  bool stopping = false;
  std::uint64_t stall_generation = 0;

  std::set<std::string, std::less<>> tokens;
  std::map<Uuid, WorkspaceState> workspaces;
  std::map<Uuid, EntryState> entries;
  std::map<Uuid, UploadState> uploads;
  std::map<std::string, std::string, std::less<>> objects;  // storage: object name → bytes
  std::map<std::string, Grant, std::less<>> grants;         // signature → what it allows
  std::map<std::string, Replay, std::less<>> commit_keys;   // idempotency key → first outcome
  std::map<std::string, UploadReplay, std::less<>> upload_keys;
  std::optional<std::string> entitlement;
  FakeService::PlanRefusal plan_refusal = FakeService::PlanRefusal::None;
  // Per batch, oldest first: the positions refused with a status (batch_refusals.cpp).
  std::vector<std::vector<std::pair<std::size_t, Status>>> batch_refusals;
  std::map<Uuid, AgentSessionState> agent_sessions;
  std::vector<Fault> faults;
  std::vector<std::shared_ptr<EventStream>> streams;  // open event streams
  std::vector<SeenRequest> seen;
  // The live children of each folder by name, as of the commit count `at` (the sum of the
  // workspaces' seqs); rebuilt by a listing after any commit.
  struct Listings {
    std::int64_t at = -1;
    std::map<Uuid, std::vector<const EntryState*>> by_parent;
  } listings;

  // The web app's side (auth.cpp). Access tokens minted there go into `tokens` as well.
  Uuid user_id;
  FakeService::Account account;
  std::map<std::string, DeviceSignIn, std::less<>> sign_ins;  // device code → sign-in
  std::map<std::string, SessionState, std::less<>> sessions;  // session token → session
  std::vector<std::string> signed_in;  // session tokens handed out by device sign-in
  std::map<std::string, std::string, std::less<>> token_sessions;  // access token → session token
  std::set<std::string, std::less<>> agent_grants;
  std::chrono::seconds token_lifetime{3600};

  EntryState* find_entry(const Uuid& id);
  WorkspaceState& workspace_of(const EntryState& e) { return workspaces.at(e.workspace_id); }
};

// ---------------------------------------------------------------------------------------
// Routing

// The captures of a route's pattern.
using Args = std::vector<std::string>;
using Handler =
    std::function<void(State&, const Args&, const httplib::Request&, httplib::Response&)>;

struct Route {
  std::string method;
  std::regex pattern;
  Handler handler;
  bool needs_token = true;
};
using Routes = std::vector<Route>;

// One function per resource group adds its routes.
void add_workspace_routes(Routes& routes);
void add_entry_routes(Routes& routes);
void add_change_routes(Routes& routes);
void add_upload_routes(Routes& routes);
void add_download_routes(Routes& routes);
void add_storage_routes(Routes& routes);
void add_account_routes(Routes& routes);
void add_auth_routes(Routes& routes);
void add_session_routes(Routes& routes);
void add_event_routes(Routes& routes);

// ---------------------------------------------------------------------------------------
// Helpers (service.cpp)

Timestamp now();
Uuid new_id();
void random_bytes(unsigned char* out, std::size_t n);
std::string random_hex(std::size_t bytes);
// Base64 with the URL alphabet and without padding.
std::string base64url(std::string_view bytes);
// The token of an "Authorization: Bearer <token>" header, if the request has one.
std::optional<std::string> bearer_token(const httplib::Request& req);
std::string sha256_hex(std::string_view data);
// SHA-256 over bytes that come in pieces.
class Sha256 {
 public:
  Sha256();
  void add(std::string_view bytes);
  // The lower-case hexadecimal digest of everything added; the last call.
  std::string hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};
bool is_sha256_hex(std::string_view text);
std::string lower(std::string_view text);

void send_json(httplib::Response& res, int http, std::string body);
template <class T>
void send(httplib::Response& res, int http, const T& record) {
  send_json(res, http, types::json::write(record));
}
void send_error(httplib::Response& res, int http, Status status, ErrorCode code,
                std::string message);
// Reads the request body as a T, or answers 400 and gives nothing.
template <class T>
std::optional<T> read_body(const httplib::Request& req, httplib::Response& res) {
  auto r = types::json::read<T>(req.body);
  if (!r) {
    send_error(res, 400, Status::InvalidRequest, ErrorCode::BadRequest,
               "invalid body: " + r.error().to_string());
    return std::nullopt;
  }
  return std::move(*r);
}
// A UUID path parameter, or answers 400 and gives nothing.
std::optional<Uuid> path_id(const std::string& text, httplib::Response& res);
// The workspace named by a path parameter, or answers the refusal and gives nothing.
WorkspaceState* path_workspace(State& s, const std::string& text, httplib::Response& res);

// A whole decimal number, nothing before or after it.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  T n{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}
// A numeric query parameter; absent when missing or not a number.
template <class T>
std::optional<T> number_param(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  return parse_number<T>(req.get_param_value(name));
}

// ---------------------------------------------------------------------------------------
// Commits (entries.cpp): every change of the tree goes through these.

Outcome refuse(int http, Status status, ErrorCode code, std::string message,
               std::optional<Uuid> existing = {});
Outcome create_folder(State& s, const Uuid& parent, const std::string& name);
Outcome move_entry(State& s, const Uuid& id, std::int64_t expected,
                   const std::optional<Uuid>& new_parent, const std::optional<std::string>& name);
Outcome delete_entry(State& s, const Uuid& id, std::int64_t expected);
// Undeletes the entry and what was deleted with it below it.
Outcome restore_entry(State& s, const Uuid& id);
// A new file, or a new version of `entry` based on `expected`.
Outcome create_file(State& s, const Uuid& parent, const std::string& name, Content content,
                    std::int64_t size, const std::string& sha256);
Outcome write_file(State& s, const Uuid& entry, std::int64_t expected, Content content,
                   std::int64_t size, const std::string& sha256);
// New files in one folder, each a commit of its own as create_file makes it; the folder's
// names are gathered once, so that seeding a folder of a million files takes no longer than
// its files. The outcomes in order.
struct NewFile {
  std::string name;
  Content content;
  std::int64_t size = 0;
  std::string sha256;
};
std::vector<Outcome> create_files(State& s, const Uuid& parent, std::vector<NewFile> files);
// Answers an outcome: the commit result on success, the same record as the error body else.
void send_outcome(httplib::Response& res, const Outcome& o);

// ---------------------------------------------------------------------------------------
// The organisation's plan (plan.cpp)

// The refusal every write gets while the plan refuses writes, or nothing.
std::optional<Outcome> plan_refusal(const State& s);
// The entitlement answer that matches the refusal in force.
std::string refused_entitlement(const State& s);

// ---------------------------------------------------------------------------------------
// Refusals inside a batch (batch_refusals.cpp)

// The statuses the next batch gives some of its operations instead of applying them, by
// position; taken, so that each batch uses its own.
std::vector<std::pair<std::size_t, Status>> take_batch_refusals(State& s);
// The result of an operation refused inside a batch with that status.
Outcome batch_refusal(Status status);

// ---------------------------------------------------------------------------------------
// Change feed (changes.cpp)

// The next seq of the workspace, taken.
std::int64_t next_seq(WorkspaceState& ws);
void record_change(WorkspaceState& ws, std::int64_t seq, const EntryState& e, std::string op);

// ---------------------------------------------------------------------------------------
// Storage (storage.cpp)

// A presigned request for `method` on the object, valid for 15 minutes.
types::StorageRequest presign(State& s, std::string method, std::string object,
                              std::optional<std::int64_t> length = {});
// The bytes of a content, or nothing when an object is missing.
std::optional<std::string> assemble(const State& s, const WorkspaceState& ws, const Content& c);
// The size and SHA-256 of a content's bytes, hashed where they are stored, without joining
// them; nothing when an object is missing.
struct ContentDigest {
  std::int64_t size = 0;
  std::string sha256;  // lower case
};
std::optional<ContentDigest> content_digest(const State& s, const WorkspaceState& ws,
                                            const Content& c);
std::string chunk_object(const Uuid& workspace, std::string_view sha256);

// ---------------------------------------------------------------------------------------
// Agent sessions (sessions.cpp)

// The workspace of an upload begun for an agent session, its target or place checked; answers
// the refusal otherwise.
std::optional<Uuid> session_upload_workspace(State& s, const types::BeginUpload& b,
                                             httplib::Response& res);
// Records a session upload's content as a change of its session: the commit's answer.
Outcome commit_session_upload(State& s, const UploadState& u, Content content);

// ---------------------------------------------------------------------------------------
// Faults (faults.cpp)

// Takes one use of the first switch of the kind that matches the request's method and path.
std::optional<Fault> take_fault(State& s, const httplib::Request& req,
                                std::initializer_list<Fault::Kind> kinds);
// Replaces an answer's body by a slow, stalled or truncated one.
void apply_body_fault(State& s, const Fault& f, httplib::Response& res);

}  // namespace vesk::testing::detail

namespace vesk::testing {

struct FakeService::Impl {
  explicit Impl(FakeOptions options) : state(std::move(options)) {}

  detail::State state;
  detail::Routes routes;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  void handle(const httplib::Request& req, httplib::Response& res);
  void record(const httplib::Request& req);
  bool token_accepted(const httplib::Request& req, httplib::Response& res);
};

}  // namespace vesk::testing
