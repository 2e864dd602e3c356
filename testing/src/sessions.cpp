// Agent sessions: changes an agent makes are recorded in its session, one row per entry that
// holds the latest operation merged with the earlier ones, and the main line stays as it is.
// Folder creates, moves and deletes arrive as POST /v1/agent-sessions/{id}/changes; file
// contents arrive as uploads that carry the session's fields and become a change at commit.
//
// A session names an entry of the main line by its id and an entry that exists only in the
// session by the id of the change that made it. A create with a `client_key` answers a
// repeated key with its first answer. A delete of what is already deleted (on the main line
// or in the session) is refused with "entry_deleted"; a delete of something the session made
// drops that change (and what the session made inside it) and answers without a change id.

#include <algorithm>

#include "state.hpp"

namespace vesk::testing::detail {

namespace {

using types::ChangeResponse;
using types::RecordChange;
using types::SessionOp;

// A refusal before it has a final shape: answer() makes it a change response,
// session_upload_workspace() an error body, and commit_session_upload() an Outcome. The defaults
// describe a plain bad request.
struct Refusal {
  int http = 400;
  Status status = Status::InvalidRequest;
  ErrorCode code = ErrorCode::BadRequest;
  std::string message;
};

// The HTTP status is not part of the body; answer() carries it beside the response.
ChangeResponse refused(const Refusal& r) { return {r.status, r.code, r.message, std::nullopt}; }

// A place in the session's view of the tree: a main-line folder, or a folder the session made.
struct Place {
  // At most one of the two is set in a valid place, and check_place() refuses both together.
  // Equality compares both, so a main-line folder and a session folder do not compare equal.
  std::optional<Uuid> parent_id;
  std::optional<Uuid> parent_change_id;
  friend bool operator==(const Place&, const Place&) = default;
};

// Finds rows that are deletes too, so callers check the op. Dropped changes are gone from the list
// and give null. The pointer is into a.changes and should not be kept across add_change() or
// drop().
SessionChangeState* live_change(AgentSessionState& a, const Uuid& id) {
  for (auto& c : a.changes) {
    if (c.record.id == id) return &c;
  }
  return nullptr;
}

// There is at most one row for a main-line entry, because change_of() reuses the one it finds.
// Rows for things the session made have no entry_id and do not match.
SessionChangeState* change_of_entry(AgentSessionState& a, const Uuid& entry) {
  for (auto& c : a.changes) {
    if (c.record.entry_id == entry) return &c;
  }
  return nullptr;
}

// Where a main-line entry is in the session's view, and its name there; none once the session
// deleted it.
std::optional<std::pair<Place, std::string>> seen_as(AgentSessionState& a, const EntryState& e) {
  Place place{e.parent_id, std::nullopt};
  std::string name = e.name;
  if (const SessionChangeState* c = change_of_entry(a, e.id)) {
    if (c->record.op == SessionOp::Delete) return std::nullopt;
    // A row that only writes contents names no place, so the entry stays where the main line has
    // it. The same goes for the name below.
    if (c->record.parent_id || c->record.parent_change_id) {
      place = {c->record.parent_id, c->record.parent_change_id};
    }
    if (c->record.name) name = *c->record.name;
  }
  return std::pair{place, name};
}

// Something other than `except` already has the name at the place, in the session's view.
std::optional<Uuid> taken(State& s, AgentSessionState& a, const Place& place,
                          const std::string& name, const std::optional<Uuid>& except) {
  // The first pass covers main-line entries as the session sees them. If the session renamed
  // "a.txt" to "b.txt", then "a.txt" is free and "b.txt" is taken, whatever the main line says.
  for (const auto& [id, e] : s.entries) {
    if (e.workspace_id != a.workspace_id || e.deleted_at || except == id) continue;
    auto seen = seen_as(a, e);
    if (seen && seen->first == place && seen->second == name) return id;
  }
  for (const auto& c : a.changes) {
    // The second pass covers what the session made itself. Rows with an entry_id were already
    // judged through seen_as() above. `except` may be an entry id or a change id, so both passes
    // compare against it.
    if (c.record.entry_id || c.record.op == SessionOp::Delete || except == c.record.id) continue;
    Place at{c.record.parent_id, c.record.parent_change_id};
    if (at == place && c.record.name == name) return c.record.id;
  }
  return std::nullopt;
}

// The folder a change names as its place, checked; a refusal when the session cannot see it.
std::optional<Refusal> check_place(State& s, AgentSessionState& a, const Place& place) {
  // A place with neither id passes all the checks here, so callers that need a parent must test
  // for that themselves.
  if (place.parent_id && place.parent_change_id) {
    return Refusal{400, Status::InvalidRequest, ErrorCode::BadRequest,
                   "parent_id and parent_change_id are exclusive"};
  }
  if (place.parent_id) {
    const EntryState* p = s.find_entry(*place.parent_id);
    if (!p || p->workspace_id != a.workspace_id) {
      return Refusal{404, Status::NotFound, ErrorCode::ParentNotFound, "parent not found"};
    }
    // Gone on the main line and gone in the session give the same answer; seen_as() returns
    // nothing in the second case.
    if (p->deleted_at || !seen_as(a, *p)) {
      return Refusal{404, Status::NotFound, ErrorCode::ParentDeleted, "parent is deleted"};
    }
    if (p->kind != EntryKind::Dir) {
      return Refusal{400, Status::InvalidRequest, ErrorCode::ParentNotAFolder,
                     "parent is not a folder"};
    }
  }
  if (place.parent_change_id) {
    const SessionChangeState* p = live_change(a, *place.parent_change_id);
    if (!p) {
      // The set of dropped ids lets a folder that was once in the session be told from an id the
      // session never had.
      bool dropped = a.dropped.contains(*place.parent_change_id);
      return Refusal{404, Status::NotFound,
                     dropped ? ErrorCode::ParentDeleted : ErrorCode::ChangeNotFound,
                     "no such folder in the session"};
    }
    if (p->record.kind != std::optional<std::string>("dir") || p->record.op == SessionOp::Delete) {
      return Refusal{400, Status::InvalidRequest, ErrorCode::ParentNotAFolder,
                     "parent is not a folder"};
    }
  }
  return std::nullopt;
}

std::optional<Refusal> check_name(const std::string& name) {
  // The length is counted in bytes: 255 pass and 256 are refused. A slash is refused because it
  // separates the parts of a path.
  if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
      name.find('/') != std::string::npos) {
    return Refusal{400, Status::InvalidName, ErrorCode::InvalidName, "invalid name"};
  }
  return std::nullopt;
}

Refusal name_taken() {
  return {409, Status::NameConflict, ErrorCode::NameTaken, "the name is taken in the session"};
}

// The change id goes last in the response; the client uses it later as change_id or
// parent_change_id.
std::pair<int, ChangeResponse> answer(const SessionChangeState& c) {
  return {200, {Status::Ok, std::nullopt, std::nullopt, c.record.id}};
}
std::pair<int, ChangeResponse> answer(const Refusal& r) { return {r.http, refused(r)}; }

// Fills in just the id, op and time; the caller completes the row. The reference is to the last
// element, so it must be used before another change is added.
SessionChangeState& add_change(AgentSessionState& a, SessionOp op) {
  SessionChangeState c;
  c.record.id = new_id();
  c.record.op = op;
  c.record.updated_at = now();
  a.changes.push_back(std::move(c));
  return a.changes.back();
}

// The change that a move or delete names: a session change, or the main-line entry's change
// (made when there is none yet). A refusal when it names nothing live.
struct Target {
  // find_target() gives at least one of the two: `change` alone for something the session made,
  // `entry` alone for an untouched main-line entry, and both for a main-line entry with a row.
  SessionChangeState* change = nullptr;  // null: a main-line entry the session never changed
  EntryState* entry = nullptr;           // the main-line entry, when it is one
};

// The session's change of the target: the one it has, or a new `op` over the main-line entry,
// based on `base_version`.
SessionChangeState& change_of(AgentSessionState& a, const Target& t, SessionOp op,
                              auto base_version, std::string kind) {
  // An existing row comes back as it is: `op`, `base_version` and `kind` are ignored, so it keeps
  // the base of its first change. A caller that needs another op sets it afterwards.
  if (t.change) return *t.change;
  SessionChangeState& c = add_change(a, op);
  c.record.entry_id = t.entry->id;
  c.record.base_version = base_version;
  c.record.kind = std::move(kind);
  return c;
}

std::string kind_of(const EntryState& e) { return e.kind == EntryKind::Dir ? "dir" : "file"; }

std::variant<Target, Refusal> find_target(State& s, AgentSessionState& a, const RecordChange& r) {
  // Equal means both are given or neither is, and neither case names one target.
  if (r.entry_id.has_value() == r.change_id.has_value()) {
    return Refusal{400, Status::InvalidRequest, ErrorCode::BadRequest,
                   "name the entry by exactly one of entry_id and change_id"};
  }
  if (r.change_id) {
    SessionChangeState* c = live_change(a, *r.change_id);
    // A change that was dropped counts as deleted, so repeating a delete of it gives EntryDeleted
    // instead of ChangeNotFound.
    if (!c) {
      bool dropped = a.dropped.contains(*r.change_id);
      return Refusal{404, Status::NotFound,
                     dropped ? ErrorCode::EntryDeleted : ErrorCode::ChangeNotFound,
                     dropped ? "the change was dropped" : "no such change"};
    }
    if (c->record.op == SessionOp::Delete) {
      return Refusal{404, Status::NotFound, ErrorCode::EntryDeleted, "deleted in the session"};
    }
    // No base_version is asked for on this path: the row exists already and holds whatever base it
    // was made with.
    return Target{c, c->record.entry_id ? s.find_entry(*c->record.entry_id) : nullptr};
  }
  EntryState* e = s.find_entry(*r.entry_id);
  if (!e || e->workspace_id != a.workspace_id) {
    return Refusal{404, Status::NotFound, ErrorCode::EntryNotFound, "entry not found"};
  }
  SessionChangeState* c = change_of_entry(a, e->id);
  // The row is looked up first because an entry can be live on the main line and yet deleted in
  // this session; both count as deleted.
  if (e->deleted_at || (c && c->record.op == SessionOp::Delete)) {
    return Refusal{404, Status::NotFound, ErrorCode::EntryDeleted, "entry is deleted"};
  }
  // Having no parent is what marks the root. The refusal covers moves, deletes and uploads, which
  // all come through here.
  if (!e->parent_id) {
    return Refusal{400, Status::InvalidMove, ErrorCode::Root, "the root cannot change"};
  }
  // The first change of an entry needs its base version, because change_of() stores it in the new
  // row. Later ones reuse that row and may leave it out.
  if (!c && !r.base_version) {
    return Refusal{400, Status::InvalidRequest, ErrorCode::BadRequest,
                   "a change of an entry needs base_version"};
  }
  return Target{c, e};
}

// Drops a change the session made, and what the session made inside it; main-line entries the
// session moved into it become deletes.
void drop(AgentSessionState& a, const Uuid& id) {
  // The id is copied at once: remove() passes a reference into the very row that is erased below.
  std::vector<Uuid> gone{id};
  // `gone` grows while it is walked, which reaches nested folders. Say the session made folder A,
  // folder B in A, and moved main-line file M into B: dropping A adds B, then turns M's row into a
  // delete, and A and B end up in a.dropped.
  for (std::size_t i = 0; i < gone.size(); ++i) {
    for (auto& c : a.changes) {
      if (c.record.parent_change_id != gone[i]) continue;
      if (c.record.entry_id) {
        // The row must stay, since M still exists on the main line and the session has to record
        // that it is removed.
        c.record.op = SessionOp::Delete;
      } else {
        gone.push_back(c.record.id);
      }
    }
  }
  for (const auto& g : gone) a.dropped.insert(g);
  // Erased after the walk, because removing rows inside the loop would disturb the iteration over
  // a.changes.
  std::erase_if(a.changes, [&](const SessionChangeState& c) {
    return std::find(gone.begin(), gone.end(), c.record.id) != gone.end();
  });
}

// All checks come before add_change(), so a refused create leaves the session as it was. Repeated
// client keys are dealt with in record() before this is reached.
std::pair<int, ChangeResponse> create(State& s, AgentSessionState& a, const RecordChange& r) {
  if (r.entry_id || r.change_id) {
    return answer(
        Refusal{400, Status::InvalidRequest, ErrorCode::BadRequest, "a create names no entry"});
  }
  // A missing kind is refused as well, since an empty optional does not equal "dir".
  if (r.kind != std::optional<std::string>("dir")) {
    return answer(Refusal{400, Status::InvalidRequest, ErrorCode::KindContentMismatch,
                          "files arrive as uploads"});
  }
  Place place{r.parent_id, r.parent_change_id};
  // Needed because check_place() lets an empty place through.
  if (!place.parent_id && !place.parent_change_id) {
    return answer(Refusal{400, Status::InvalidRequest, ErrorCode::BadRequest, "no parent"});
  }
  if (auto bad = check_place(s, a, place)) return answer(*bad);
  std::string name = r.name.value_or("");
  if (auto bad = check_name(name)) return answer(*bad);
  // Nothing is excepted from the search, as the new folder has no id yet.
  if (taken(s, a, place, name, std::nullopt)) return answer(name_taken());
  SessionChangeState& c = add_change(a, SessionOp::Create);
  c.record.parent_id = place.parent_id;
  c.record.parent_change_id = place.parent_change_id;
  c.record.name = std::move(name);
  c.record.kind = "dir";
  return answer(c);
}

std::pair<int, ChangeResponse> move(State& s, AgentSessionState& a, const RecordChange& r) {
  auto found = find_target(s, a, r);
  if (auto* bad = std::get_if<Refusal>(&found)) return answer(*bad);
  Target t = std::get<Target>(found);
  Place place{r.parent_id, r.parent_change_id};
  // Without a place the request is a rename in the present folder.
  const bool moves = place.parent_id || place.parent_change_id;
  if (moves) {
    if (auto bad = check_place(s, a, place)) return answer(*bad);
  }
  // Where it is now in the session's view, and under which name.
  Place from;
  std::string name;
  if (t.entry) {
    auto seen = seen_as(a, *t.entry);
    // `seen` has a value here: find_target() has already refused entries that the session deleted.
    from = seen->first;
    name = seen->second;
  } else {
    // Something the session made has no main-line entry, so its own row is the sole source for its
    // place and name.
    from = {t.change->record.parent_id, t.change->record.parent_change_id};
    name = t.change->record.name.value_or("");
  }
  Place to = moves ? place : from;
  std::string new_name = r.name.value_or(name);
  if (auto bad = check_name(new_name)) return answer(*bad);
  // The thing being moved is left out of the search, so a move to its present place and name
  // succeeds. A main-line entry goes by its entry id and a session-made one by its change id,
  // which is how taken() tells them apart.
  std::optional<Uuid> self = t.entry ? std::optional(t.entry->id) : t.change->record.id;
  if (taken(s, a, to, new_name, self)) return answer(name_taken());

  // A row that is already a create or a write keeps its op and takes the new place and name: a
  // folder made in the session and then moved is still one create. The empty kind goes unused,
  // since a target without an entry has a row.
  SessionChangeState* c =
      &change_of(a, t, SessionOp::Move, r.base_version, t.entry ? kind_of(*t.entry) : "");
  // Both ids are replaced together, so a former parent of the other sort does not remain and make
  // the place invalid.
  c->record.parent_id = to.parent_id;
  c->record.parent_change_id = to.parent_change_id;
  c->record.name = new_name;
  c->record.updated_at = now();
  return answer(*c);
}

std::pair<int, ChangeResponse> remove(State& s, AgentSessionState& a, const RecordChange& r) {
  auto found = find_target(s, a, r);
  if (auto* bad = std::get_if<Refusal>(&found)) return answer(*bad);
  Target t = std::get<Target>(found);
  // The session made this, so there is nothing on the main line to delete. The row is dropped and
  // no change id can be given back.
  if (!t.entry) {
    drop(a, t.change->record.id);
    return {200, {Status::Ok, std::nullopt, std::nullopt, std::nullopt}};
  }
  SessionChangeState* c = &change_of(a, t, SessionOp::Delete, r.base_version, kind_of(*t.entry));
  // Set explicitly because change_of() may return an earlier move or write, which now becomes a
  // delete with the same change id and base version. Its uploaded content is let go below.
  c->record.op = SessionOp::Delete;
  c->content.reset();
  c->record.updated_at = now();
  return answer(*c);
}

// Null means the answer has been written already, either a 400 for a malformed id or a 404 for an
// unknown session, and the handler just returns.
AgentSessionState* path_session(State& s, const std::string& text, httplib::Response& res) {
  auto id = path_id(text, res);
  if (!id) return nullptr;
  auto it = s.agent_sessions.find(*id);
  if (it == s.agent_sessions.end()) {
    send(res, 404,
         ChangeResponse{Status::NotFound, ErrorCode::SessionNotFound, "no such session",
                        std::nullopt});
    return nullptr;
  }
  return &it->second;
}

void record(State& s, const Args& a, const httplib::Request& req, httplib::Response& res) {
  AgentSessionState* session = path_session(s, a[0], res);
  if (!session) return;
  auto body = read_body<RecordChange>(req, res);
  if (!body) return;
  // Checked before the client key, so while the plan refuses writes even a repeated key gets the
  // refusal. Nothing is stored for the key, and the client can retry with it later.
  if (auto refused_write = plan_refusal(s)) return send_outcome(res, *refused_write);
  if (body->client_key) {
    auto it = session->client_keys.find(*body->client_key);
    if (it != session->client_keys.end()) {
      // The fingerprint is the raw request body, so the same change written with other spacing or
      // field order counts as a different one.
      if (it->second.fingerprint != req.body) {
        return send(res, 409,
                    ChangeResponse{Status::InvalidRequest, ErrorCode::IdempotencyKeyReused,
                                   "the client key was used for another change", std::nullopt});
      }
      // The operation is not run again: a repeated create gives back the first change id instead
      // of a name conflict.
      return send(res, it->second.http, it->second.answer);
    }
  }
  std::pair<int, ChangeResponse> out;
  switch (body->op) {
    case SessionOp::Create:
      out = create(s, *session, *body);
      break;
    case SessionOp::Move:
      out = move(s, *session, *body);
      break;
    case SessionOp::Delete:
      out = remove(s, *session, *body);
      break;
    case SessionOp::Write:
      out = answer(Refusal{400, Status::InvalidRequest, ErrorCode::SessionUpload,
                           "file contents arrive as uploads"});
      break;
  }
  // Refusals made by the operation are kept too, so a create refused with a name conflict is
  // refused again under the same key even if the name has become free.
  if (body->client_key) session->client_keys[*body->client_key] = {req.body, out.first, out.second};
  send(res, out.first, out.second);
}

}  // namespace

// Checks at the start of an upload and changes nothing in the session; the row is made by
// commit_session_upload(). b.agent_session_id must be set. On nullopt the error answer is already
// in `res`.
std::optional<Uuid> session_upload_workspace(State& s, const types::BeginUpload& b,
                                             httplib::Response& res) {
  auto refuse_with = [&](const Refusal& r) {
    send_error(res, r.http, r.status, r.code, r.message);
    return std::nullopt;
  };
  auto it = s.agent_sessions.find(*b.agent_session_id);
  if (it == s.agent_sessions.end()) {
    return refuse_with({404, Status::NotFound, ErrorCode::SessionNotFound, "no such session"});
  }
  AgentSessionState& a = it->second;
  // A write names existing contents by entry or by session change; anything else is a new file and
  // needs a parent and a name.
  const bool write = b.entry_id || b.session_change_id;
  if (b.entry_id && b.session_change_id) {
    return refuse_with({400, Status::InvalidRequest, ErrorCode::UploadTarget,
                        "entry_id and session_change_id are exclusive"});
  }
  if (b.entry_id) {
    // A change request is made up so that find_target() applies the same rules as for moves and
    // deletes, including the need for a base version on the first change.
    RecordChange r;
    r.entry_id = b.entry_id;
    r.base_version = b.expected_version;
    auto found = find_target(s, a, r);
    if (auto* bad = std::get_if<Refusal>(&found)) return refuse_with(*bad);
    // A target found by entry_id has `entry` set, just as one found by change_id below has
    // `change` set, so neither pointer needs a test.
    if (std::get<Target>(found).entry->kind != EntryKind::File) {
      return refuse_with({400, Status::InvalidRequest, ErrorCode::NotAFile, "not a file"});
    }
  } else if (b.session_change_id) {
    RecordChange r;
    r.change_id = b.session_change_id;
    auto found = find_target(s, a, r);
    if (auto* bad = std::get_if<Refusal>(&found)) return refuse_with(*bad);
    if (std::get<Target>(found).change->record.kind != std::optional<std::string>("file")) {
      return refuse_with({400, Status::InvalidRequest, ErrorCode::NotAFile, "not a file"});
    }
  }
  if (!write) {
    Place place{b.parent_id, b.session_parent_change_id};
    if (!place.parent_id && !place.parent_change_id) {
      return refuse_with({400, Status::InvalidRequest, ErrorCode::UploadTarget,
                          "an upload needs a target or a parent"});
    }
    if (auto bad = check_place(s, a, place)) return refuse_with(*bad);
    // A missing name becomes empty and is refused, which lets the commit of a new file read its
    // name directly. Whether the name is taken is settled at commit.
    if (auto bad = check_name(b.name.value_or(""))) return refuse_with(*bad);
  }
  return a.workspace_id;
}

// Looks everything up again, because the session can change between the start of an upload and its
// commit: the target may have been deleted or the parent dropped meanwhile.
Outcome commit_session_upload(State& s, const UploadState& u, Content content) {
  auto fail = [](const Refusal& r) { return refuse(r.http, r.status, r.code, r.message); };
  auto it = s.agent_sessions.find(*u.session.agent_session_id);
  if (it == s.agent_sessions.end()) {
    return fail({404, Status::NotFound, ErrorCode::SessionNotFound, "no such session"});
  }
  AgentSessionState& a = it->second;
  const auto& r = u.record;
  SessionChangeState* c = nullptr;
  if (r.entry_id || u.session.session_change_id) {
    RecordChange change;
    change.entry_id = r.entry_id;
    change.change_id = u.session.session_change_id;
    change.base_version = r.expected_version;
    auto found = find_target(s, a, change);
    if (auto* bad = std::get_if<Refusal>(&found)) return fail(*bad);
    Target t = std::get<Target>(found);
    // For a file the session made, the row stays a create and simply gets the new contents. For an
    // untouched main-line entry a write row is added with the expected version as its base.
    c = &change_of(a, t, SessionOp::Write, r.expected_version, "file");
    // A move with new contents is one write.
    if (c->record.op == SessionOp::Move) c->record.op = SessionOp::Write;
  } else {
    Place place{r.parent_id, u.session.session_parent_change_id};
    if (auto bad = check_place(s, a, place)) return fail(*bad);
    // The name is tested under the same lock that covers adding the row, so of two uploads for one
    // name the second to commit is refused.
    if (taken(s, a, place, *r.name, std::nullopt)) return fail(name_taken());
    c = &add_change(a, SessionOp::Create);
    c->record.parent_id = place.parent_id;
    c->record.parent_change_id = place.parent_change_id;
    c->record.name = r.name;
    c->record.kind = "file";
  }
  // Size and content replace those of an earlier upload to the same row, so the row holds the
  // latest contents and no history.
  c->record.size = r.size;
  c->record.updated_at = now();
  c->content = std::move(content);
  Outcome o;
  o.result.status = Status::Ok;
  // The outcome names the session change and leaves entry_id empty, since no main-line entry was
  // made or altered.
  o.result.session_change_id = c->record.id;
  return o;
}

void add_session_routes(Routes& routes) {
  // The one capture group is the session id, which record() receives as a[0]. It takes anything
  // without a slash; path_id() decides whether it is an id.
  routes.push_back({"POST", std::regex("/v1/agent-sessions/([^/]+)/changes"), record});
}

}  // namespace vesk::testing::detail

namespace vesk::testing {

using namespace detail;

types::Uuid FakeService::add_agent_session(const types::Uuid& workspace) {
  std::lock_guard lock(impl_->state.mutex);
  AgentSessionState a;
  a.id = new_id();
  a.workspace_id = workspace;
  // Copied before `a` is moved into the map, because it is still needed as the key and the return
  // value.
  Uuid id = a.id;
  impl_->state.agent_sessions.emplace(id, std::move(a));
  return id;
}

std::vector<types::SessionChange> FakeService::session_changes(const types::Uuid& session) const {
  std::lock_guard lock(impl_->state.mutex);
  std::vector<types::SessionChange> out;
  // Rows come in the order in which they were first made; a later change to a row does not move
  // it. An unknown session makes at() throw.
  for (const auto& c : impl_->state.agent_sessions.at(session).changes) out.push_back(c.record);
  return out;
}

std::optional<std::string> FakeService::session_content(const types::Uuid& session,
                                                        const types::Uuid& change) const {
  State& s = impl_->state;
  std::lock_guard lock(s.mutex);
  const AgentSessionState& a = s.agent_sessions.at(session);
  for (const auto& c : a.changes) {
    // A row without contents, such as a folder, a plain move or a delete, gives nullopt, and so
    // does an unknown change id.
    if (c.record.id == change && c.content) {
      return assemble(s, s.workspaces.at(a.workspace_id), *c.content);
    }
  }
  return std::nullopt;
}

}  // namespace vesk::testing
