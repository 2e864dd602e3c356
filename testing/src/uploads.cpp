// Uploads: starting one (single object, parts or chunks), reading it back, presigning parts
// and chunks, committing and aborting. The commit checks what storage received against the
// announced size and SHA-256 before it makes the new file or version.

#include "state.hpp"

namespace vesk::testing::detail {

namespace {

// Each handler takes the shared State under a route, answers through the response, and hands the
// bytes themselves to presigned storage requests. A begin fixes one of three shapes for the
// upload: one object, numbered parts, or chunks shared by the workspace. Reads and presign calls
// then derive what is still missing from the objects storage holds, so no progress is recorded in
// the upload. Commit runs last: it gathers the objects, checks them, and makes the version through
// the file or session functions. Helpers that return null or nullopt have already written the
// refusal, so a caller just returns.
constexpr std::int64_t kMaxChunk = std::int64_t{16} << 20;
constexpr std::size_t kMaxParts = 100;
constexpr std::size_t kMaxChunks = 500;

// Single and part objects are named by upload id, so two uploads cannot overwrite each other;
// chunk objects are named by workspace and hash and can be shared.
std::string whole_object(const Uuid& upload) { return "uploads/" + upload.to_string() + "/object"; }
std::string part_object(const Uuid& upload, std::uint32_t n) {
  return "uploads/" + upload.to_string() + "/part/" + std::to_string(n);
}

void bad(httplib::Response& res, ErrorCode code, std::string message) {
  send_error(res, 400, Status::InvalidRequest, code, std::move(message));
}
void conflict(httplib::Response& res, ErrorCode code, std::string message) {
  send_error(res, 409, Status::InvalidRequest, code, std::move(message));
}

// begin_fresh sets part_count only for an upload without chunks that reaches the threshold, so
// this is false for a chunked one.
bool multipart(const UploadState& u) { return u.record.part_count.has_value(); }

// Needs a multipart upload and n from 1 to part_count. Every part but the last has the full part
// size, and the last takes the rest: for size 10 and part size 4 there are 3 parts, and part 3 has
// 10 - 2 * 4 = 2 bytes.
std::int64_t part_length(const UploadState& u, std::uint32_t n) {
  std::int64_t size = *u.record.part_size;
  return n < *u.record.part_count ? size : u.record.size - (*u.record.part_count - 1) * size;
}

// Without a request the client still learns the id, which it can send to presign_chunks later. The
// chunk's size is signed, so storage refuses a body of another length.
types::ChunkUpload chunk_upload(State& s, const UploadState& u, const Uuid& id, const ChunkRef& c,
                                bool with_request) {
  types::ChunkUpload out{id, c.sha256, c.size, std::nullopt};
  if (with_request)
    out.request = presign(s, "PUT", chunk_object(u.record.workspace_id, c.sha256), c.size);
  return out;
}

// The upload as the answer shows it; `put` only in the answer of the start.
types::UploadResponse view(State& s, const UploadState& u, bool with_put) {
  types::UploadResponse out{Status::Ok, u.record, std::nullopt, std::nullopt, std::nullopt};
  if (u.chunks) {
    out.chunk_uploads.emplace();
    for (const auto& [id, c] : u.wanted) {
      // A chunk that has reached storage needs no second upload, so a repeated begin or a read
      // lists just the missing ones.
      if (s.objects.contains(chunk_object(u.record.workspace_id, c.sha256))) continue;
      // The size is read before the push, so the limit counts listed chunks and not skipped ones.
      // With a limit of 2 and three chunks missing, the first two carry a request and the third
      // has only its id.
      bool inline_request = out.chunk_uploads->size() < s.options.inline_chunk_requests;
      out.chunk_uploads->push_back(chunk_upload(s, u, id, c, inline_request));
    }
  } else if (multipart(u)) {
    out.uploaded_parts.emplace();
    for (std::uint32_t n = 1; n <= *u.record.part_count; ++n) {
      if (s.objects.contains(part_object(u.record.id, n))) out.uploaded_parts->push_back(n);
    }
  } else if (with_put && u.record.state == "open") {
    out.put = presign(s, "PUT", whole_object(u.record.id), u.record.size);
  }
  return out;
}

// The workspace an upload goes into, from its target; answers the refusal otherwise.
std::optional<Uuid> target_workspace(State& s, const types::BeginUpload& b,
                                     httplib::Response& res) {
  // An entry_id wins over parent_id and name when both are given.
  if (b.entry_id) {
    const EntryState* e = s.find_entry(*b.entry_id);
    if (!e || e->deleted_at) {
      // A deleted entry and an unknown one are both 404; the error code alone tells them apart.
      send_error(res, 404, Status::NotFound, e ? ErrorCode::EntryDeleted : ErrorCode::EntryNotFound,
                 "entry not found");
      return std::nullopt;
    }
    // The refusal returns void, so the comma runs it first and then yields the empty optional.
    if (e->kind != EntryKind::File)
      return bad(res, ErrorCode::NotAFile, "not a file"), std::nullopt;
    // commit dereferences expected_version for a new version of an entry, so it has to be present
    // from here on.
    if (!b.expected_version) {
      return bad(res, ErrorCode::UploadTarget, "a new version needs expected_version"),
             std::nullopt;
    }
    return e->workspace_id;
  }
  if (b.parent_id && b.name) {
    const EntryState* p = s.find_entry(*b.parent_id);
    if (!p || p->deleted_at) {
      send_error(res, 404, Status::NotFound, ErrorCode::ParentNotFound, "parent not found");
      return std::nullopt;
    }
    return p->workspace_id;
  }
  return bad(res, ErrorCode::UploadTarget, "an upload needs entry_id or parent_id and name"),
         std::nullopt;
}

void begin_fresh(State& s, const httplib::Request& req, httplib::Response& res) {
  auto b = read_body<types::BeginUpload>(req, res);
  if (!b) return;
  if (b->size < 0) return bad(res, ErrorCode::InvalidSize, "negative size");
  if (!is_sha256_hex(b->sha256)) return bad(res, ErrorCode::InvalidChecksum, "bad sha256");
  // The two change ids mean nothing without the session they belong to.
  if (!b->agent_session_id && (b->session_change_id || b->session_parent_change_id)) {
    return bad(res, ErrorCode::BadRequest, "session fields without agent_session_id");
  }
  auto workspace =
      b->agent_session_id ? session_upload_workspace(s, *b, res) : target_workspace(s, *b, res);
  if (!workspace) return;

  UploadState u;
  // The fields are filled by position, so their order has to follow the record's declaration.
  u.record = {new_id(), *workspace, b->entry_id,  b->expected_version, b->parent_id, b->name,
              b->size,  "open",     std::nullopt, std::nullopt,        now(),        {},
              {},       {}};
  u.record.expires_at.unix_seconds += 3600;
  u.session = {b->agent_session_id, b->session_change_id, b->session_parent_change_id};
  // Hashes are kept in lower case, because the commit compares them as text with computed ones and
  // chunk object names contain them.
  u.sha256 = lower(b->sha256);
  if (b->chunks) {
    std::int64_t total = 0;
    u.chunks.emplace();
    std::set<std::string> listed;
    const WorkspaceState& ws = s.workspaces.at(*workspace);
    for (const auto& c : *b->chunks) {
      if (c.size < 1 || c.size > kMaxChunk) return bad(res, ErrorCode::InvalidSize, "chunk size");
      if (!is_sha256_hex(c.sha256)) return bad(res, ErrorCode::InvalidChecksum, "chunk sha256");
      ChunkRef ref{lower(c.sha256), c.size};
      total += c.size;
      // A chunk is wanted once, and only if the workspace lacks it. For the list A, B, A with B
      // known, wanted holds A alone while chunks keeps all three in order, as the content needs
      // them for assembly.
      if (!ws.chunks.contains(ref.sha256) && listed.insert(ref.sha256).second) {
        u.wanted.emplace_back(new_id(), ref);
      }
      u.chunks->push_back(std::move(ref));
    }
    // Repeated chunks count each time here, since each adds its bytes to the content.
    if (total != b->size) return bad(res, ErrorCode::SizeMismatch, "chunk sizes do not add up");
  } else if (b->size >= s.options.multipart_threshold) {
    u.record.part_size = s.options.part_size;
    // Division rounded up: size 10 with part size 4 gives (10 + 3) / 4 = 3 parts, and size 8 gives
    // 11 / 4 = 2.
    u.record.part_count = (b->size + s.options.part_size - 1) / s.options.part_size;
  }
  // The refusals above return before this line, so a refused begin stores no upload.
  auto& stored = s.uploads.emplace(u.record.id, std::move(u)).first->second;
  send(res, 200, view(s, stored, true));
}

// A repeated key answers for the upload the first begin made while that upload is open or
// committed, as it stands now: the parts or chunks still missing, and fresh presigned
// requests. Once it was aborted or has expired, the key begins a new upload. A first begin
// that was refused is answered the same way again.
void begin(State& s, const Args&, const httplib::Request& req, httplib::Response& res) {
  // The plan is checked before the key, so this refusal is not recorded under it and the same key
  // can succeed later.
  if (auto refused = plan_refusal(s)) return send_outcome(res, *refused);
  if (!req.has_header("idempotency-key")) return begin_fresh(s, req, res);
  std::string key = req.get_header_value("idempotency-key");
  if (auto it = s.upload_keys.find(key); it != s.upload_keys.end()) {
    // The fingerprint is the raw body, so the same JSON with other spacing counts as another
    // request.
    if (it->second.fingerprint != req.body) {
      return conflict(res, ErrorCode::IdempotencyKeyReused,
                      "the idempotency key was used for another request");
    }
    // No upload id means the first begin was refused; its status and body are sent again as they
    // were.
    if (!it->second.upload) return send_json(res, it->second.http, it->second.body);
    // This lookup relies on uploads staying in the map: aborting changes the state and does not
    // erase the entry.
    const UploadState& u = s.uploads.at(*it->second.upload);
    if (u.record.state == "open" || u.record.state == "committed") {
      return send(res, 200, view(s, u, true));
    }
  }
  begin_fresh(s, req, res);
  UploadReplay replay{req.body, res.status, res.body, std::nullopt};
  // begin_fresh returns nothing, so the new upload's id is read back from the answer it wrote.
  if (res.status == 200)
    replay.upload = types::json::read<types::UploadResponse>(res.body)->upload.id;
  // Assignment replaces the record of an aborted or expired upload, so the next repeat finds the
  // new one.
  s.upload_keys[key] = std::move(replay);
}

// The upload named in the path, or answers the refusal.
UploadState* find_upload(State& s, const std::string& text, httplib::Response& res) {
  auto id = path_id(text, res);
  if (!id) return nullptr;
  auto it = s.uploads.find(*id);
  if (it == s.uploads.end()) {
    send_error(res, 404, Status::NotFound, ErrorCode::UploadNotFound, "upload not found");
    return nullptr;
  }
  return &it->second;
}

// Like find_upload, but any state other than open is a 409 too. An expired upload has its own
// error code, so a client can tell it from a committed or aborted one.
UploadState* open_upload(State& s, const std::string& text, httplib::Response& res) {
  UploadState* u = find_upload(s, text, res);
  if (u && u->record.state != "open") {
    conflict(res,
             u->record.state == "expired" ? ErrorCode::UploadExpired : ErrorCode::UploadNotOpen,
             "the upload is " + u->record.state);
    return nullptr;
  }
  return u;
}

// Works in any state. It gives no PUT request for a single object, though missing chunks may still
// come with theirs.
void get(State& s, const Args& a, const httplib::Request&, httplib::Response& res) {
  if (UploadState* u = find_upload(s, a[0], res)) send(res, 200, view(s, *u, false));
}

void presign_parts(State& s, const Args& a, const httplib::Request& req, httplib::Response& res) {
  UploadState* u = open_upload(s, a[0], res);
  if (!u) return;
  auto b = read_body<types::PresignParts>(req, res);
  if (!b) return;
  if (!multipart(*u)) return conflict(res, ErrorCode::NotMultipart, "not a multipart upload");
  if (b->part_numbers.empty() || b->part_numbers.size() > kMaxParts) {
    return bad(res, ErrorCode::BadRequest, "1 to 100 part numbers a request");
  }
  types::PartsResponse out{Status::Ok, {}};
  for (std::uint32_t n : b->part_numbers) {
    // One bad number refuses the whole request, even when earlier numbers were good.
    if (n < 1 || n > *u->record.part_count) return bad(res, ErrorCode::BadRequest, "no such part");
    out.parts.push_back({n, presign(s, "PUT", part_object(u->record.id, n), part_length(*u, n))});
  }
  send(res, 200, out);
}

void presign_chunks(State& s, const Args& a, const httplib::Request& req, httplib::Response& res) {
  UploadState* u = open_upload(s, a[0], res);
  if (!u) return;
  auto b = read_body<types::PresignChunks>(req, res);
  if (!b) return;
  if (!u->chunks) return conflict(res, ErrorCode::BadRequest, "not a chunked upload");
  if (b->chunk_ids.empty() || b->chunk_ids.size() > kMaxChunks) {
    return bad(res, ErrorCode::BadRequest, "1 to 500 chunk ids a request");
  }
  types::ChunksResponse out{Status::Ok, {}};
  for (const auto& id : b->chunk_ids) {
    // Ids exist only for wanted chunks; one the workspace already had at the start has no id to
    // ask for.
    auto it = std::find_if(u->wanted.begin(), u->wanted.end(),
                           [&](const auto& w) { return w.first == id; });
    if (it == u->wanted.end()) return bad(res, ErrorCode::BadRequest, "no such chunk");
    out.chunks.push_back(chunk_upload(s, *u, id, it->second, true));
  }
  send(res, 200, out);
}

// What storage received for the upload, checked and put where the version will keep it;
// answers the refusal otherwise.
std::optional<Content> received(State& s, UploadState& u, httplib::Response& res) {
  WorkspaceState& ws = s.workspaces.at(u.record.workspace_id);
  Content content;
  if (u.chunks) {
    for (const auto& c : *u.chunks) {
      // Known chunks were checked when they were added, so they are not hashed again. This also
      // skips the second occurrence of a chunk within one upload.
      if (ws.chunks.contains(c.sha256)) continue;
      auto it = s.objects.find(chunk_object(ws.record.id, c.sha256));
      if (it == s.objects.end())
        return conflict(res, ErrorCode::ObjectMissing, "chunk missing"), std::nullopt;
      if (sha256_hex(it->second) != c.sha256) {
        // The wrong bytes are dropped so that view lists the chunk as missing again and the client
        // can resend it.
        s.objects.erase(it);
        return bad(res, ErrorCode::InvalidChecksum, "a chunk does not match its sha256"),
               std::nullopt;
      }
      // Recorded at once, so a refusal further down does not undo it: a retry skips this chunk.
      ws.chunks.insert(c.sha256);
    }
    content.chunks = *u.chunks;
  } else {
    content.object = whole_object(u.record.id);
    if (multipart(u)) {
      std::string whole;
      for (std::uint32_t n = 1; n <= *u.record.part_count; ++n) {
        auto it = s.objects.find(part_object(u.record.id, n));
        if (it == s.objects.end()) {
          return conflict(res, ErrorCode::PartsIncomplete, "parts missing"), std::nullopt;
        }
        whole += it->second;
      }
      // A content names either one object or a list of chunks, so the parts are joined under the
      // single-object name.
      s.objects[content.object] = std::move(whole);
    }
    if (!s.objects.contains(content.object)) {
      return conflict(res, ErrorCode::ObjectMissing, "nothing was uploaded"), std::nullopt;
    }
  }
  // Chunks are hashed where they lie: a content of many chunks is never joined in memory.
  auto digest = content_digest(s, ws, content);
  if (!digest) return conflict(res, ErrorCode::ObjectMissing, "an object is missing"), std::nullopt;
  // Size is compared before the hash, so a short or long upload is reported as a size mismatch and
  // not as a bad checksum.
  if (digest->size != u.record.size) {
    return bad(res, ErrorCode::SizeMismatch, "the upload has another size"), std::nullopt;
  }
  if (digest->sha256 != u.sha256) {
    return bad(res, ErrorCode::InvalidChecksum, "the upload has another sha256"), std::nullopt;
  }
  return content;
}

void commit(State& s, const Args& a, const httplib::Request&, httplib::Response& res) {
  UploadState* u = find_upload(s, a[0], res);
  if (!u) return;
  // A repeated commit gets the stored result. This has to come before open_upload, which would
  // refuse a committed upload.
  if (u->committed) return send(res, 200, *u->committed);
  if (!open_upload(s, a[0], res)) return;
  if (auto refused = plan_refusal(s)) return send_outcome(res, *refused);
  auto content = received(s, *u, res);
  if (!content) return;
  const auto& r = u->record;
  // A session upload goes first, whatever target fields it has. Otherwise begin_fresh has made
  // sure of either entry_id with expected_version or parent_id with name, which makes the
  // dereferences valid.
  Outcome o =
      u->session.agent_session_id ? commit_session_upload(s, *u, std::move(*content))
      : r.entry_id
          ? write_file(s, *r.entry_id, *r.expected_version, std::move(*content), r.size, u->sha256)
          : create_file(s, *r.parent_id, *r.name, std::move(*content), r.size, u->sha256);
  // On any other outcome the upload stays open, so the client can commit it again.
  if (o.http == 200) {
    u->record.state = "committed";
    u->committed = o.result;
  }
  send_outcome(res, o);
}

void abort_upload(State& s, const Args& a, const httplib::Request&, httplib::Response& res) {
  UploadState* u = find_upload(s, a[0], res);
  if (!u) return;
  // Only a committed upload refuses. Aborting twice answers 200 both times, and stored objects
  // stay where they are.
  if (u->record.state == "committed") return conflict(res, ErrorCode::UploadNotOpen, "committed");
  u->record.state = "aborted";
  send(res, 200, types::OkResponse{Status::Ok});
}

}  // namespace

// The captured id reaches the handlers as a[0]; the pattern excludes slashes, so it covers one
// path segment.
void add_upload_routes(Routes& routes) {
  routes.push_back({"POST", std::regex("/v1/uploads"), begin});
  routes.push_back({"GET", std::regex("/v1/uploads/([^/]+)"), get});
  routes.push_back({"DELETE", std::regex("/v1/uploads/([^/]+)"), abort_upload});
  routes.push_back({"POST", std::regex("/v1/uploads/([^/]+)/parts"), presign_parts});
  routes.push_back({"POST", std::regex("/v1/uploads/([^/]+)/chunks"), presign_chunks});
  routes.push_back({"POST", std::regex("/v1/uploads/([^/]+)/commit"), commit});
}

}  // namespace vesk::testing::detail
