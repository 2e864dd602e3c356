// Entries: folder listings, stat, and the commits that change the tree (folder creation,
// move, delete, batches, and the new files and versions that upload commits make).
//
// Commit rules: a change based on the entry's current version lands on the main line with a
// new seq; one based on an older version is kept as a branch ("branched", nothing changes);
// one based on a version the entry never had is refused. Calls with an idempotency key (the
// header of the single calls, the `idempotency_key` of a batch operation; one namespace for
// both) answer a repeated key with the first answer and change nothing again.

#include <algorithm>
#include <map>

#include "state.hpp"

namespace vesk::testing::detail {

namespace {

using types::BatchOp;

// A null `seq` means the call succeeded without a commit, as for a move that changes nothing.
Outcome landed(const EntryState& e, std::optional<std::int64_t> seq) {
  Outcome o;
  o.result.status = Status::Ok;
  o.result.entry_id = e.id;
  o.result.version_id = e.current().info.id;
  o.result.version_number = e.current().info.number;
  o.result.seq = seq;
  return o;
}

// The two ids are made anew on each call. A repeat under the same idempotency key still sees the
// same ids, because `keyed` returns the stored outcome instead of coming here again.
Outcome branched(const EntryState& e) {
  Outcome o;
  o.result.status = Status::Branched;
  o.result.entry_id = e.id;
  o.result.branch_id = new_id();
  o.result.conflict_id = new_id();
  return o;
}

// The length given to the string_view is needed: without it the view would end at the NUL, and
// only the slash would be searched for. The limit of 255 counts bytes, not characters.
std::optional<Outcome> check_name(const std::string& name) {
  bool bad = name.empty() || name == "." || name == ".." || name.size() > 255 ||
             name.find_first_of(std::string_view("/\0", 2)) != std::string::npos;
  if (bad) return refuse(400, Status::InvalidName, ErrorCode::InvalidName, "invalid name");
  return std::nullopt;
}

// The live folder that is to hold an entry.
std::optional<Outcome> check_parent(State& s, const Uuid& parent, EntryState*& out) {
  // `out` is the caller's way to the folder and may be used only when no refusal is returned;
  // after a 404 for an unknown id it is null.
  out = s.find_entry(parent);
  if (!out) return refuse(404, Status::NotFound, ErrorCode::ParentNotFound, "parent not found");
  if (out->deleted_at) {
    return refuse(404, Status::NotFound, ErrorCode::ParentDeleted, "parent is deleted");
  }
  if (out->kind != EntryKind::Dir) {
    return refuse(400, Status::InvalidRequest, ErrorCode::ParentNotAFolder,
                  "parent is not a folder");
  }
  return std::nullopt;
}

// The live entry to change.
std::optional<Outcome> check_entry(State& s, const Uuid& id, EntryState*& out) {
  out = s.find_entry(id);
  if (!out) return refuse(404, Status::NotFound, ErrorCode::EntryNotFound, "entry not found");
  if (out->deleted_at) {
    return refuse(404, Status::NotFound, ErrorCode::EntryDeleted, "entry is deleted");
  }
  return std::nullopt;
}

// Version numbers start at 1 and rise by one, so the current number bounds all that exist. With
// version 3 current, an expected 3 lets the change go on, 1 or 2 gives a branch, and 0 or 4 is
// refused with a 409. Callers must return any outcome they get from here, the branched one
// included.
std::optional<Outcome> check_base(const EntryState& e, std::int64_t expected) {
  std::int64_t current = e.current().info.number;
  if (expected == current) return std::nullopt;
  if (expected < 1 || expected > current) {
    return refuse(409, Status::InvalidRequest, ErrorCode::UnknownExpectedVersion,
                  "the entry has no such version");
  }
  return branched(e);
}

// Deleted entries do not hold their names, so a name is free again after a delete. Names are
// compared byte for byte, and the search runs over the entries of all workspaces.
const EntryState* live_child(const State& s, const Uuid& parent, std::string_view name) {
  for (const auto& [id, e] : s.entries) {
    if (e.parent_id == parent && e.name == name && !e.deleted_at) return &e;
  }
  return nullptr;
}

// The refusal of a name that the live entry `holder` has.
Outcome name_taken(const Uuid& holder) {
  return refuse(409, Status::NameConflict, ErrorCode::NameTaken, "the name is taken", holder);
}

// `except` is the entry being moved: without it, a move that keeps the name within the same folder
// would collide with the entry itself.
std::optional<Outcome> check_free(const State& s, const Uuid& parent, const std::string& name,
                                  const Uuid* except = nullptr) {
  const EntryState* other = live_child(s, parent, name);
  if (!other || (except && other->id == *except)) return std::nullopt;
  return name_taken(other->id);
}

// This only appends the version. The caller takes the seq and records the change afterwards, in
// that order, because `record_change` reads the version id and number from `current()`.
void add_version(EntryState& e, std::string kind, std::optional<Content> content,
                 std::optional<std::int64_t> size, std::optional<std::string> sha256) {
  std::int64_t number = e.versions.empty() ? 1 : e.current().info.number + 1;
  types::VersionInfo info{new_id(), number, std::move(kind), size, std::move(sha256), {}, {},
                          {},       now()};
  e.versions.push_back({std::move(info), std::move(content)});
}

// The version that keeps the current content under a new name, place or tombstone.
void add_same_content_version(EntryState& e, std::string kind) {
  // A copy is taken, not a reference: appending to `versions` can move its elements while the old
  // version is still being read.
  VersionState v = e.current();
  add_version(e, std::move(kind), std::move(v.content), v.info.size, std::move(v.info.sha256));
}

// The caller has already checked the name and the parent. The entry goes into the map first, and
// the seq, the log row and the outcome are then taken from the stored object, since the local one
// has been moved from.
Outcome add_entry(State& s, const EntryState& parent, const std::string& name, EntryKind kind,
                  std::optional<Content> content, std::optional<std::int64_t> size,
                  std::optional<std::string> sha256) {
  EntryState e{new_id(), parent.workspace_id, parent.id, name, kind, {}, std::nullopt, {}};
  add_version(e, "normal", std::move(content), size, std::move(sha256));
  auto& stored = s.entries.emplace(e.id, std::move(e)).first->second;
  WorkspaceState& ws = s.workspace_of(stored);
  std::int64_t seq = next_seq(ws);
  record_change(ws, seq, stored, "create");
  return landed(stored, seq);
}

// Walks up the parent links from `folder` until it meets `ancestor` or runs out of parents. A
// folder counts as inside itself, so moving one directly into itself is caught as well.
bool inside(State& s, const Uuid& folder, const Uuid& ancestor) {
  for (const EntryState* at = s.find_entry(folder); at;) {
    if (at->id == ancestor) return true;
    at = at->parent_id ? s.find_entry(*at->parent_id) : nullptr;
  }
  return false;
}

// The entry and the live entries below it, parents before children.
std::vector<EntryState*> subtree(State& s, EntryState& top) {
  std::vector<EntryState*> out{&top};
  // The list grows while it is walked, so entries found in one round are searched for children in
  // a later one. An index is used because `push_back` may invalidate iterators. Each round scans
  // all entries.
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (auto& [id, e] : s.entries) {
      if (e.parent_id == out[i]->id && !e.deleted_at) out.push_back(&e);
    }
  }
  return out;
}

// The outcome under an idempotency key: the first one again when the key was seen.
Outcome keyed(State& s, const std::optional<std::string>& key, const std::string& fingerprint,
              const std::function<Outcome()>& apply) {
  // An empty key counts as no key, so such calls are applied every time.
  if (!key || key->empty()) return apply();
  if (auto it = s.commit_keys.find(*key); it != s.commit_keys.end()) {
    // The fingerprint holds the operation and its whole body. The same key with, say, another
    // folder name is therefore refused rather than answered with an outcome that belongs to a
    // different request.
    if (it->second.fingerprint != fingerprint) {
      return refuse(409, Status::InvalidRequest, ErrorCode::IdempotencyKeyReused,
                    "the idempotency key was used for another request");
    }
    return it->second.outcome;
  }
  Outcome o = apply();
  // Whatever `apply` returned is stored, refusals and branches included. A create refused because
  // its name was taken gets that same refusal again under its key, even after the name became
  // free.
  s.commit_keys[*key] = {fingerprint, o};
  return o;
}

// One metadata operation, the same whether it came alone or in a batch.
struct MetadataOp {
  // Identifies the request for the key check. It has to cover everything that affects the result,
  // which is why move and delete put the entry id in front of the body.
  std::string fingerprint;
  std::function<Outcome(State&)> apply;
};

MetadataOp folder_op(const types::CreateFolder& b) {
  // The body is captured by copy: a batch keeps its operations in a list and runs them after the
  // values they were read from are gone.
  return {"create_folder " + types::json::write(b),
          [b](State& s) { return create_folder(s, b.parent_id, b.name); }};
}
MetadataOp move_op(const Uuid& id, const types::MoveEntry& b) {
  return {"move " + id.to_string() + types::json::write(b), [id, b](State& s) {
            return move_entry(s, id, b.expected_version, b.new_parent_id, b.new_name);
          }};
}
MetadataOp delete_op(const Uuid& id, const types::DeleteEntry& b) {
  return {"delete " + id.to_string() + types::json::write(b),
          [id, b](State& s) { return delete_entry(s, id, b.expected_version); }};
}

Outcome run(State& s, const MetadataOp& op, const std::optional<std::string>& key) {
  // A refused write is not remembered under its key: it is tried again once the plan allows.
  if (auto refused = plan_refusal(s)) return *refused;
  return keyed(s, key, op.fingerprint, [&] { return op.apply(s); });
}

std::optional<std::string> header_key(const httplib::Request& req) {
  if (!req.has_header("idempotency-key")) return std::nullopt;
  return req.get_header_value("idempotency-key");
}

// A batch operation read from its object: the tagged form of the single calls' bodies.
std::expected<std::pair<MetadataOp, std::optional<std::string>>, std::string> read_op(
    const types::json::Value& v) {
  // A missing `op` and one that is not a string both leave the tag null and get the same error.
  const auto* tag = v.find("op") ? v.find("op")->as_string() : nullptr;
  if (!tag) return std::unexpected(std::string("an operation without \"op\""));
  // The typed readers take text, so the value is written out again and read a second time as the
  // structure its tag calls for.
  std::string text = types::json::write_value(v);
  auto fail = [](const types::ReadError& e) { return std::unexpected(e.to_string()); };
  if (*tag == "create_folder") {
    auto r = types::json::read<BatchOp::CreateFolder>(text);
    if (!r) return fail(r.error());
    // The operation is rebuilt through the same helper as the single call, without the key in its
    // body. Both forms thus have equal fingerprints, and a key first used on a single call can be
    // repeated in a batch.
    return std::pair{folder_op({r->parent_id, r->name}), r->idempotency_key};
  }
  if (*tag == "move") {
    auto r = types::json::read<BatchOp::Move>(text);
    if (!r) return fail(r.error());
    return std::pair{move_op(r->entry_id, {r->expected_version, r->new_parent_id, r->new_name}),
                     r->idempotency_key};
  }
  if (*tag == "delete") {
    auto r = types::json::read<BatchOp::Delete>(text);
    if (!r) return fail(r.error());
    return std::pair{delete_op(r->entry_id, {r->expected_version}), r->idempotency_key};
  }
  return std::unexpected("unknown op " + *tag);
}

void batch(State& s, const Args&, const httplib::Request& req, httplib::Response& res) {
  auto body = types::json::read_value(req.body);
  const auto* ops = body && body->find("ops") ? body->find("ops")->as_array() : nullptr;
  if (!ops) {
    send_error(res, 400, Status::InvalidRequest, ErrorCode::BadRequest, "a batch needs \"ops\"");
    return;
  }
  if (ops->size() > types::BatchCommit::kMaxOps) {
    send_error(res, 400, Status::InvalidRequest, ErrorCode::BadRequest, "too many operations");
    return;
  }
  std::vector<std::pair<MetadataOp, std::optional<std::string>>> parsed;
  // Every operation is read before the first one runs, so one malformed operation fails the batch
  // with a 400 and changes nothing.
  for (const auto& v : *ops) {
    auto op = read_op(v);
    if (!op) {
      send_error(res, 400, Status::InvalidRequest, ErrorCode::BadRequest, op.error());
      return;
    }
    parsed.push_back(std::move(*op));
  }
  // This comes after all the parsing, so a batch answered with a 400 leaves the prepared refusals
  // in place for a later one.
  auto refusals = take_batch_refusals(s);
  types::BatchResponse answer;
  // Operations run in order, and each sees what the ones before it did. There is no rollback: if
  // two create the same folder name, the first lands, the second reports the name as taken, and
  // the rest still run. The HTTP status is 200 either way, so clients must look at each result.
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    auto refused =
        std::find_if(refusals.begin(), refusals.end(), [i](const auto& r) { return r.first == i; });
    // An operation refused here is not run and its key is not stored, so sending it again with the
    // same key applies it.
    if (refused != refusals.end()) {
      answer.results.push_back(batch_refusal(refused->second).result);
      continue;
    }
    answer.results.push_back(run(s, parsed[i].first, parsed[i].second).result);
  }
  send(res, 200, answer);
}

void single(State& s, const MetadataOp& op, const httplib::Request& req, httplib::Response& res) {
  send_outcome(res, run(s, op, header_key(req)));
}

// An offset of 200 becomes "c+200/=". A plus sign in a query string stands for a space unless it
// is percent-encoded, so a client that does not encode the cursor has it refused by `read_cursor`.
std::string page_cursor(std::size_t offset) { return "c+" + std::to_string(offset) + "/="; }

std::optional<std::size_t> read_cursor(std::string_view text) {
  // The prefix and suffix cannot overlap, so text that passes both tests has at least four
  // characters and the length below cannot wrap around.
  if (!text.starts_with("c+") || !text.ends_with("/=")) return std::nullopt;
  return parse_number<std::size_t>(text.substr(2, text.size() - 4));
}

// The folder's live children by name. Every change of the tree is a commit, so the index
// built by the first listing after one serves until the next.
const std::vector<const EntryState*>& live_children(State& s, const Uuid& folder) {
  // The sum serves as a version stamp for the whole tree, because each commit raises one
  // workspace's seq by one. Workspaces at 4 and 7 give 11, and a commit in either gives 12. A tree
  // change that took no seq would leave a stale index behind.
  std::int64_t commits = 0;
  for (const auto& [wid, ws] : s.workspaces) commits += ws.last_seq;
  auto& index = s.listings;
  if (index.at != commits) {
    index.by_parent.clear();
    for (const auto& [eid, e] : s.entries) {
      // The index keeps pointers into `s.entries`, so the map must not move its elements. Deleted
      // entries are left out, and so are roots, which have no parent to be listed under.
      if (e.parent_id && !e.deleted_at) index.by_parent[*e.parent_id].push_back(&e);
    }
    for (auto& [parent, kids] : index.by_parent) {
      std::sort(kids.begin(), kids.end(), [](auto* x, auto* y) { return x->name < y->name; });
    }
    index.at = commits;
  }
  // Indexing adds an empty list for a folder without children, so there is always something to
  // refer to. The reference holds until the next rebuild clears the index.
  return index.by_parent[folder];
}

void children(State& s, const Args& a, const httplib::Request& req, httplib::Response& res) {
  auto id = path_id(a[0], res);
  if (!id) return;
  EntryState* folder = s.find_entry(*id);
  if (!folder) {
    send_error(res, 404, Status::NotFound, ErrorCode::EntryNotFound, "entry not found");
    return;
  }
  if (folder->deleted_at) {
    send_error(res, 404, Status::NotFound, ErrorCode::EntryDeleted, "entry is deleted");
    return;
  }
  std::size_t limit = s.options.max_page;
  if (req.has_param("limit")) {
    auto asked = number_param<std::size_t>(req, "limit");
    if (!asked || *asked == 0) {
      send_error(res, 400, Status::InvalidRequest, ErrorCode::BadRequest, "bad limit");
      return;
    }
    // The client can make the page smaller than `max_page` but not larger.
    limit = std::min(limit, *asked);
  }
  std::size_t offset = 0;
  if (req.has_param("cursor")) {
    auto at = read_cursor(req.get_param_value("cursor"));
    if (!at) {
      send_error(res, 400, Status::InvalidRequest, ErrorCode::InvalidCursor, "bad cursor");
      return;
    }
    offset = *at;
  }
  const auto& all = live_children(s, *id);
  types::EntryPage page;
  // With 250 children and a limit of 100, the pages start at 0, 100 and 200, and the last has 50
  // entries and no cursor. An offset past the end gives an empty page. Offsets count positions in
  // the present listing, so a commit between two pages can shift what the next one shows.
  for (std::size_t i = offset; i < all.size() && i < offset + limit; ++i) {
    page.entries.push_back(all[i]->record());
  }
  if (offset + limit < all.size()) page.next_cursor = page_cursor(offset + limit);
  send(res, 200, page);
}

void stat(State& s, const Args&, const httplib::Request& req, httplib::Response& res) {
  auto body = read_body<types::StatMany>(req, res);
  if (!body) return;
  if (body->ids.size() > types::StatMany::kMaxIds) {
    send_error(res, 400, Status::InvalidRequest, ErrorCode::BadRequest, "too many ids");
    return;
  }
  types::EntryList list;
  std::set<Uuid> done;
  for (const auto& id : body->ids) {
    // Unknown ids are left out without an error and a repeated id is answered once, so the list
    // can be shorter than the request. Deleted entries are still returned.
    if (const EntryState* e = s.find_entry(id); e && done.insert(id).second) {
      list.entries.push_back(e->record());
    }
  }
  send(res, 200, list);
}

}  // namespace

// `existing` is filled in for name conflicts, where it tells the client which live entry holds the
// name.
Outcome refuse(int http, Status status, ErrorCode code, std::string message,
               std::optional<Uuid> existing) {
  Outcome o;
  o.http = http;
  o.result.status = status;
  o.result.code = code;
  o.result.message = std::move(message);
  o.result.existing_entry_id = existing;
  return o;
}

void send_outcome(httplib::Response& res, const Outcome& o) { send(res, o.http, o.result); }

Outcome create_folder(State& s, const Uuid& parent, const std::string& name) {
  EntryState* p = nullptr;
  // The order of the checks decides which error is reported when several apply: the parent first,
  // then the form of the name, then whether it is free.
  if (auto o = check_parent(s, parent, p)) return *o;
  if (auto o = check_name(name)) return *o;
  if (auto o = check_free(s, parent, name)) return *o;
  return add_entry(s, *p, name, EntryKind::Dir, std::nullopt, std::nullopt, std::nullopt);
}

// Neither the plan nor an idempotency key is looked at here; that happens in `run`, which this
// path does not go through.
Outcome create_file(State& s, const Uuid& parent, const std::string& name, Content content,
                    std::int64_t size, const std::string& sha256) {
  EntryState* p = nullptr;
  if (auto o = check_parent(s, parent, p)) return *o;
  if (auto o = check_name(name)) return *o;
  if (auto o = check_free(s, parent, name)) return *o;
  return add_entry(s, *p, name, EntryKind::File, std::move(content), size, sha256);
}

std::vector<Outcome> create_files(State& s, const Uuid& parent, std::vector<NewFile> files) {
  std::vector<Outcome> out;
  EntryState* p = nullptr;
  if (auto o = check_parent(s, parent, p)) {
    // The caller gets one outcome per file in the order given, so a refusal of the shared parent
    // is repeated for each of them.
    out.assign(files.size(), *o);
    return out;
  }
  // The folder's live names are gathered once, so each file needs one lookup instead of a scan
  // over all entries as in `check_free`.
  std::map<std::string, Uuid, std::less<>> taken;
  for (const auto& [id, e] : s.entries) {
    if (e.parent_id == parent && !e.deleted_at) taken.emplace(e.name, id);
  }
  out.reserve(files.size());
  for (auto& f : files) {
    if (auto o = check_name(f.name)) {
      out.push_back(*o);
    } else if (auto other = taken.find(f.name); other != taken.end()) {
      out.push_back(name_taken(other->second));
    } else {
      out.push_back(add_entry(s, *p, f.name, EntryKind::File, std::move(f.content), f.size,
                              std::move(f.sha256)));
      // Names that just landed join the map, so a second file of the same name in the list is
      // refused with the id of the first. Each file that lands has its own seq.
      taken.emplace(f.name, *out.back().result.entry_id);
    }
  }
  return out;
}

Outcome write_file(State& s, const Uuid& entry, std::int64_t expected, Content content,
                   std::int64_t size, const std::string& sha256) {
  EntryState* e = nullptr;
  if (auto o = check_entry(s, entry, e)) return *o;
  if (e->kind != EntryKind::File) {
    return refuse(400, Status::InvalidRequest, ErrorCode::NotAFile, "not a file");
  }
  if (auto o = check_base(*e, expected)) {
    // A write on an older version keeps its bytes as a branch of the entry; the version list, the
    // seq and the change log stay as they were. Only this path moves the content before returning.
    if (o->result.status == Status::Branched) e->branches.push_back(std::move(content));
    return *o;
  }
  add_version(*e, "normal", std::move(content), size, sha256);
  WorkspaceState& ws = s.workspace_of(*e);
  std::int64_t seq = next_seq(ws);
  record_change(ws, seq, *e, "write");
  return landed(*e, seq);
}

Outcome move_entry(State& s, const Uuid& id, std::int64_t expected,
                   const std::optional<Uuid>& new_parent, const std::optional<std::string>& name) {
  EntryState* e = nullptr;
  if (auto o = check_entry(s, id, e)) return *o;
  // This must come before the parent id is read further down, since the root has none.
  if (!e->parent_id) {
    return refuse(400, Status::InvalidMove, ErrorCode::Root, "the root cannot be moved");
  }
  if (auto o = check_base(*e, expected)) return *o;
  // A field left out keeps its present value, so a rename gives only the name and a move only the
  // parent.
  Uuid dest = new_parent.value_or(*e->parent_id);
  std::string new_name = name.value_or(e->name);
  EntryState* p = nullptr;
  if (auto o = check_parent(s, dest, p)) return *o;
  if (p->workspace_id != e->workspace_id) {
    return refuse(400, Status::InvalidMove, ErrorCode::BadRequest, "another workspace");
  }
  // Without this check a folder could end up below itself, cut off from the root, and walks along
  // the parent links would never end.
  if (inside(s, dest, e->id)) {
    return refuse(400, Status::InvalidMove, ErrorCode::IntoOwnSubtree,
                  "a folder cannot move into itself");
  }
  if (auto o = check_name(new_name)) return *o;
  if (auto o = check_free(s, dest, new_name, &e->id)) return *o;
  // Reached only after all checks have passed: a move to the same place and name succeeds without
  // a new version, seq or log row.
  if (dest == *e->parent_id && new_name == e->name) return landed(*e, std::nullopt);
  e->parent_id = dest;
  e->name = new_name;
  // The version number rises although the content stays the same, so a write based on the number
  // before the move becomes a branch.
  add_same_content_version(*e, "metadata");
  WorkspaceState& ws = s.workspace_of(*e);
  std::int64_t seq = next_seq(ws);
  record_change(ws, seq, *e, "move");
  return landed(*e, seq);
}

Outcome delete_entry(State& s, const Uuid& id, std::int64_t expected) {
  EntryState* e = nullptr;
  if (auto o = check_entry(s, id, e)) return *o;
  if (!e->parent_id) {
    return refuse(400, Status::InvalidMove, ErrorCode::Root, "the root cannot be deleted");
  }
  if (auto o = check_base(*e, expected)) return *o;
  WorkspaceState& ws = s.workspace_of(*e);
  std::int64_t seq = next_seq(ws);
  // All entries of one delete share this timestamp, and `restore_entry` uses it to find what was
  // deleted together. Reading the clock once per entry would break that match.
  Timestamp at = now();
  // The list is complete before the first entry is marked deleted. A folder with two files gives
  // three log rows under one seq, the folder first, and a change page never splits them.
  for (EntryState* d : subtree(s, *e)) {
    add_version(*d, "tombstone", std::nullopt, std::nullopt, std::nullopt);
    d->deleted_at = at;
    record_change(ws, seq, *d, "delete");
  }
  return landed(*e, seq);
}

Outcome restore_entry(State& s, const Uuid& id) {
  // `check_entry` cannot be used here, since it refuses deleted entries.
  EntryState* e = s.find_entry(id);
  if (!e) return refuse(404, Status::NotFound, ErrorCode::EntryNotFound, "entry not found");
  if (!e->deleted_at) {
    return refuse(409, Status::InvalidRequest, ErrorCode::BadRequest, "entry is not deleted");
  }
  EntryState* p = nullptr;
  // The parent id can be read directly, because `delete_entry` never deletes a root. A parent that
  // is itself deleted refuses the restore, so it has to be restored first.
  if (auto o = check_parent(s, *e->parent_id, p)) return *o;
  // Another entry may have taken the name since the delete.
  if (auto o = check_free(s, p->id, e->name)) return *o;
  // The entry and what its delete took with it below it, parents before children.
  Timestamp at = *e->deleted_at;
  std::vector<EntryState*> restored{e};
  for (std::size_t i = 0; i < restored.size(); ++i) {
    for (auto& [cid, c] : s.entries) {
      // Only children with the same delete timestamp come back. A file deleted on its own at an
      // earlier time stays deleted when its folder is restored.
      if (c.parent_id == restored[i]->id && c.deleted_at == at) restored.push_back(&c);
    }
  }
  WorkspaceState& ws = s.workspace_of(*e);
  std::int64_t seq = next_seq(ws);
  for (EntryState* r : restored) {
    // The version before the tombstone holds the content to bring back.
    VersionState before =
        r->versions.size() > 1 ? r->versions[r->versions.size() - 2] : r->current();
    // Restoring adds a version rather than removing the tombstone: with version 1 as content and 2
    // as tombstone, version 3 carries the content, size and hash of version 1.
    add_version(*r, "normal", std::move(before.content), before.info.size,
                std::move(before.info.sha256));
    r->deleted_at.reset();
    record_change(ws, seq, *r, "restore");
  }
  return landed(*e, seq);
}

void add_entry_routes(Routes& routes) {
  routes.push_back({"GET", std::regex("/v1/entries/([^/]+)/children"), children});
  routes.push_back({"POST", std::regex("/v1/entries/stat"), stat});
  routes.push_back({"POST", std::regex("/v1/entries/batch"), batch});
  routes.push_back({"POST", std::regex("/v1/entries"),
                    [](State& s, const Args&, const httplib::Request& req, httplib::Response& res) {
                      if (auto b = read_body<types::CreateFolder>(req, res)) {
                        single(s, folder_op(*b), req, res);
                      }
                    }});
  routes.push_back(
      {"POST", std::regex("/v1/entries/([^/]+)/move"),
       [](State& s, const Args& a, const httplib::Request& req, httplib::Response& res) {
         auto id = path_id(a[0], res);
         // `path_id` has already answered a malformed id, so the body is not read then; reading it
         // could write a second error over the first.
         auto b = id ? read_body<types::MoveEntry>(req, res) : std::nullopt;
         if (b) single(s, move_op(*id, *b), req, res);
       }});
  routes.push_back(
      {"POST", std::regex("/v1/entries/([^/]+)/delete"),
       [](State& s, const Args& a, const httplib::Request& req, httplib::Response& res) {
         auto id = path_id(a[0], res);
         auto b = id ? read_body<types::DeleteEntry>(req, res) : std::nullopt;
         if (b) single(s, delete_op(*id, *b), req, res);
       }});
}

}  // namespace vesk::testing::detail
