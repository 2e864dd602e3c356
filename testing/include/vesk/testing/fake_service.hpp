#pragma once

// A fake of the service for tests: a real HTTP server on 127.0.0.1 that holds workspaces,
// entries with their versions, the change feed, uploads and their storage objects, and
// downloads in memory, and answers the API calls and the presigned storage requests the way
// the service does on the paths the client uses. Switches make it misbehave on purpose
// (error statuses, a refused token, slow, stalled or truncated bodies, wrong content), and
// every request it saw can be inspected afterwards.
//
// The server runs on its own threads from start() until the object is destroyed; every
// public method may be called from any thread while it runs. Storage requests go to
// "<base_url>/storage/<object>?sig=<signature>": only the URLs the fake handed out are
// accepted, anything else is answered 403.
//
// The same base URL serves the web app's sign-in and account endpoints under /api/auth/:
// device sign-in, sessions exchanged for access tokens (JWTs the API then accepts), agent
// grants, and the session's user and organisation. Those check their own bearer (a session
// token or a grant secret), not the API's tokens.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/types/fs.hpp"
#include "vesk/types/sessions.hpp"
#include "vesk/types/uploads.hpp"
#include "vesk/types/uuid.hpp"

namespace vesk::testing {

struct FakeOptions {
  // The bearer tokens the API accepts.
  std::vector<std::string> tokens = {"test-token"};
  // The most entries a folder listing page holds and the most rows a change page holds,
  // whatever larger `limit` the caller asks for (a whole commit is never split).
  std::size_t max_page = 1000;
  // Uploads without chunks whose size is at least this go up in parts of `part_size` bytes;
  // smaller ones get one presigned PUT.
  std::int64_t multipart_threshold = std::int64_t{64} << 20;
  std::int64_t part_size = std::int64_t{8} << 20;
  // How many of the chunks still to upload come with a request in the answer of the upload
  // start and read-back; the rest are asked for with the presign call.
  std::size_t inline_chunk_requests = 500;
  // Headers put into every presigned request; a storage request without each of them,
  // value for value, is refused with 403 as a broken signature.
  std::vector<std::pair<std::string, std::string>> storage_headers;
  // How long an idle kept-alive connection stays open; destruction waits for it at most.
  std::chrono::seconds keep_alive{1};
};

// One request as it arrived.
struct SeenRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // the request target as sent, with the query
  // Headers as received, grouped by name (letter case ignored); values of one name keep
  // their order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // API calls only: storage bodies are not kept
  std::size_t body_size = 0;

  // The first value of the header, letter case of the name ignored.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

class FakeService {
 public:
  // Binds to a free port on 127.0.0.1 and starts serving; fails when no port can be bound.
  static std::expected<std::unique_ptr<FakeService>, std::string> start(FakeOptions options = {});
  ~FakeService();  // stops serving, ends stalled bodies and joins the server's threads
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port>"; the API base URL and the origin of the storage URLs.
  std::string base_url() const;

  // ---- Tokens
  void accept_token(std::string token);
  void revoke_token(std::string_view token);

  // ---- State, set up directly (each change made here is a commit of its own, with change
  // rows, as if another device had made it)
  types::Workspace add_workspace(std::string name);
  types::Entry add_folder(const types::Uuid& parent, std::string name);
  types::Entry add_file(const types::Uuid& parent, std::string name, std::string content);
  // Many files in one folder, as add_file adds each (name and content), only faster for a
  // large folder.
  void add_files(const types::Uuid& parent, std::vector<std::pair<std::string, std::string>> files);
  // A file stored as content-defined chunks, in this order.
  types::Entry add_chunked_file(const types::Uuid& parent, std::string name,
                                std::vector<std::string> chunks);
  // A new version of a file with the given content.
  types::Entry write_file(const types::Uuid& entry, std::string content);
  // A new version of a file stored as these chunks, in this order; chunks the workspace
  // already holds are shared with the versions that have them.
  types::Entry write_chunked_file(const types::Uuid& entry, std::vector<std::string> chunks);
  // Moves or renames an entry (what is not given stays) in one commit.
  types::Entry move_entry(const types::Uuid& entry, const std::optional<types::Uuid>& parent,
                          const std::optional<std::string>& name);
  // Deletes an entry (a folder with everything below it) in one commit.
  void delete_entry(const types::Uuid& entry);
  // Brings a deleted entry back, with everything below it that was deleted together with
  // it, in one commit of "restore" rows; each restored entry gets a new version with the
  // content it had before the delete.
  void restore_entry(const types::Uuid& entry);
  // Forgets the change rows up to and including `seq`: asking for changes since an earlier
  // seq is then answered "stale_cursor".
  void forget_changes_through(const types::Uuid& workspace, std::int64_t seq);
  // The body of GET /v1/entitlement, as JSON text.
  void set_entitlement(std::string body);
  // While not None, every write is refused for the organisation's plan: the single
  // metadata calls, each item of a batch, upload starts and upload commits answer status
  // "entitlement" (402, the plan refuses changes) or "quota_exceeded" (403, storage is
  // full), and nothing changes. GET /v1/entitlement answers to match: a read-only plan, or a
  // full plan whose used bytes reached its quota. None ends the refusals.
  enum class PlanRefusal { None, Entitlement, QuotaExceeded };
  void set_plan_refusal(PlanRefusal refusal);
  // Marks an open upload "expired": it can no longer be committed.
  void expire_upload(const types::Uuid& upload);
  // Every presigned storage request handed out so far has expired: storage answers it 403.
  // Requests presigned later work.
  void expire_presigned();
  // The next batch answers the operations at the given positions (counted from 0) with the
  // given status instead of applying them ("entitlement", "quota_exceeded" or "internal",
  // with the code and message the service gives them) and applies the others as usual. A
  // refused operation is not remembered under its key. Each call covers one later batch.
  void refuse_in_next_batch(std::vector<std::pair<std::size_t, types::Status>> items);

  // ---- Agent sessions: changes recorded for an agent in a session, apart from the main line.
  // POST /v1/agent-sessions/{id}/changes records folder creates, moves and deletes; uploads
  // begun with `agent_session_id` become file changes of the session at commit.
  types::Uuid add_agent_session(const types::Uuid& workspace);
  // The session's live changes in the order they were first recorded; later operations on
  // the same entry are merged into its one row.
  std::vector<types::SessionChange> session_changes(const types::Uuid& session) const;
  // The bytes of a file change of the session.
  std::optional<std::string> session_content(const types::Uuid& session,
                                             const types::Uuid& change) const;

  // ---- Web app (paths under /api/auth/): device sign-in, sessions, account
  struct Account {
    std::string email = "ada@example.com";
    std::optional<std::string> name = "Ada";
    std::optional<std::string> organisation = "Example Org";
  };
  void set_account(Account account);
  // A signed-in session with this token.
  void add_session(std::string session_token);
  // Ends a session: its exchanges answer 401 from now on. Access tokens already minted for
  // it stay accepted by the API.
  void end_session(std::string_view session_token);
  bool session_active(std::string_view session_token) const;
  // Approves (or denies) every device sign-in started so far and still pending; the next
  // poll of an approved one hands out a new session token.
  void approve_device_sign_ins();
  void deny_device_sign_ins();
  // The session tokens handed out by device sign-in, in order.
  std::vector<std::string> signed_in_sessions() const;
  // An agent grant secret the agent token exchange accepts.
  void add_agent_grant(std::string secret);
  // How long minted access tokens live (their `exp`); 1 hour by default. The API itself
  // accepts a minted token until it is revoked, whatever its `exp`.
  void set_token_lifetime(std::chrono::seconds lifetime);
  // The signed-in user (`sub` of the minted tokens) and the organisation (`org_id`).
  types::Uuid user_id() const;
  types::Uuid org_id() const;
  // The device registered with a session, if any.
  std::optional<types::Uuid> session_device(std::string_view session_token) const;

  // ---- State, inspected
  std::optional<types::Entry> entry(const types::Uuid& id) const;
  std::optional<types::Entry> child(const types::Uuid& parent, std::string_view name) const;
  // The content of a file's current version, or of the version with that number.
  std::optional<std::string> content(const types::Uuid& entry,
                                     std::optional<std::int64_t> version = {}) const;
  // The contents of the file's writes that were kept as branches (based on an older
  // version), in order.
  std::vector<std::string> branches(const types::Uuid& entry) const;
  std::int64_t last_seq(const types::Uuid& workspace) const;
  // Every live entry of the workspace below its root, with its path ("a/b.txt") from the
  // root, ordered by path.
  std::vector<std::pair<std::string, types::Entry>> tree(const types::Uuid& workspace) const;
  std::optional<types::Upload> upload(const types::Uuid& id) const;

  // ---- Faults. A path prefix limits a switch to requests whose path (without the query)
  // begins with it; an empty prefix matches every request. A method and a space before it
  // ("GET /storage/") limit the switch to requests of that method too: an upload's PUT and a
  // download's GET share the storage's paths. Switches are used up in the order they were
  // set.

  // Answers the next `count` matching requests with `http_status` and `body` (sent as JSON
  // when not empty) instead of handling them: nothing changes.
  void fail_next(int count, int http_status, std::string body = {}, std::string path_prefix = {});
  // The same after letting the first `skip` matching requests through.
  void fail_later(int skip, int count, int http_status, std::string body = {},
                  std::string path_prefix = {});
  // Answers the next matching request 401 with an "unauthenticated" body, whatever token it
  // carries.
  void reject_next_token(std::string path_prefix = {});
  // The next `count` matching requests are handled, then their answer bodies are sent in
  // pieces of `piece` bytes with `delay` before each further piece.
  void slow_next_body(std::string path_prefix, std::chrono::milliseconds delay,
                      std::size_t piece = 1024, int count = 1);
  // The next `count` matching requests are handled and their answer's head is sent; the body
  // then never comes, until release_stalls() or destruction closes the connection. A stalled
  // answer needs a body of at least one byte.
  void stall_next_body(std::string path_prefix, int count = 1);
  // The next `count` matching requests are handled; their answers announce the whole length
  // but send only the first half of the body, then the connection is closed.
  void truncate_next_body(std::string path_prefix, int count = 1);
  // The next `count` matching requests are handled, and their answers are lost: the head goes
  // out and the connection closes before any byte of the body.
  void lose_next_answer(std::string path_prefix, int count = 1);
  // The next `count` storage downloads serve the object with one byte changed: same size,
  // different SHA-256 from the one the download answer announced.
  void corrupt_next_download(int count = 1);
  // Ends every stalled body now (their connections are closed).
  void release_stalls();
  // Drops every switch not used up yet.
  void clear_faults();
  // How many switches are not used up yet.
  std::size_t faults_left() const;

  // ---- Event streams (GET /v1/workspaces/{id}/events, text/event-stream). An open stream
  // sends "event: seq" with the data {"seq":N} whenever the workspace's change feed has
  // moved past the position it last announced (at first: the position when it opened). A
  // stream can be refused like any call, with fail_next or reject_next_token and its path.

  // Sends an event named "lagged" on every open stream of the workspace.
  void send_lagged(const types::Uuid& workspace);
  // Sends `text` as it stands on every open stream of the workspace.
  void send_stream_text(const types::Uuid& workspace, std::string text);
  // Every open stream of the workspace sends `partial` (empty: nothing; else for instance a
  // piece of a line) and then stays open but silent, whatever happens, until it is closed.
  void hold_streams(const types::Uuid& workspace, std::string partial = {});
  // Ends the body of every open stream of the workspace cleanly.
  void close_streams(const types::Uuid& workspace);
  // The streams of the workspace open now.
  std::size_t open_streams(const types::Uuid& workspace) const;
  // Waits until `n` streams of the workspace are open; false when `timeout` passed first.
  bool wait_for_streams(const types::Uuid& workspace, std::size_t n,
                        std::chrono::milliseconds timeout) const;

  // ---- Requests seen, in arrival order
  std::vector<SeenRequest> requests() const;
  std::size_t count(std::string_view method, std::string_view path_prefix) const;
  // The last request whose path begins with the prefix.
  std::optional<SeenRequest> last_request(std::string_view path_prefix = {}) const;
  void clear_requests();

  struct Impl;

 private:
  explicit FakeService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::testing
