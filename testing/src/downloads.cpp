// Downloads: where the bytes of an entry's current or numbered version can be fetched, as one
// presigned GET or as a list of chunks with a GET each.

#include "state.hpp"

namespace vesk::testing::detail {

namespace {

// Both ranges are inclusive at both ends. A chunk at offset 100 of size 50 covers bytes 100 to
// 149, so a range starting at 149 overlaps it and one starting at 150 does not. For an empty chunk
// `last` means nothing, which is why the size is tested first.
bool overlaps(const types::DownloadRange& r, std::int64_t offset, std::int64_t size) {
  auto first = static_cast<std::uint64_t>(offset);
  auto last = first + static_cast<std::uint64_t>(size) - 1;
  return size > 0 && first <= r.end_inclusive && last >= r.start;
}

void download(State& s, const Args& a, const httplib::Request& req, httplib::Response& res) {
  auto id = path_id(a[0], res);
  if (!id) return;
  auto body = read_body<types::DownloadRequest>(req, res);
  if (!body) return;
  const EntryState* e = s.find_entry(*id);
  if (!e) {
    send_error(res, 404, Status::NotFound, ErrorCode::EntryNotFound, "entry not found");
    return;
  }
  if (e->kind != EntryKind::File) {
    send_error(res, 400, Status::InvalidRequest, ErrorCode::NotAFile, "not a file");
    return;
  }
  // Without a requested number the current version is the answer and the loop changes nothing.
  // With one, `v` starts as null, so a number that no version has ends in the 404 below.
  const VersionState* v = body->version ? nullptr : &e->current();
  for (const auto& candidate : e->versions) {
    if (body->version && candidate.info.number == *body->version) v = &candidate;
  }
  if (!v) {
    send_error(res, 404, Status::NotFound, ErrorCode::VersionNotFound, "no such version");
    return;
  }
  // Tombstone versions carry no content, so a deleted file is refused here by default, while its
  // earlier versions can still be asked for by number.
  if (!v->content) {
    send_error(res, 404, Status::NotFound, ErrorCode::VersionHasNoContent,
               "the version has no content");
    return;
  }
  const auto& range = body->range;
  std::int64_t size = v->info.size.value_or(0);
  // The last byte is inclusive: for a size of 10 the highest end accepted is 9, and an empty file
  // accepts no range at all.
  if (range && (range->start > range->end_inclusive ||
                range->end_inclusive >= static_cast<std::uint64_t>(size))) {
    send_error(res, 400, Status::InvalidRequest, ErrorCode::InvalidRange, "bad range");
    return;
  }
  types::DownloadResponse out{Status::Ok,
                              e->id,
                              v->info.id,
                              v->info.number,
                              std::nullopt,
                              size,
                              v->info.sha256.value_or(""),
                              range,
                              std::nullopt,
                              std::nullopt};
  const Content& c = *v->content;
  if (!c.object.empty()) {
    out.request = presign(s, "GET", c.object);
    if (range) {
      out.request->headers.emplace_back("Range", "bytes=" + std::to_string(range->start) + "-" +
                                                     std::to_string(range->end_inclusive));
    }
  } else {
    out.chunks.emplace();
    std::int64_t offset = 0;
    for (const auto& chunk : c.chunks) {
      // Chunks are listed whole, even when the range covers only part of one; the offset sent with
      // each tells the client where to cut. The running offset also advances over chunks that are
      // left out.
      if (!range || overlaps(*range, offset, chunk.size)) {
        out.chunks->push_back({offset, chunk.size, chunk.sha256,
                               presign(s, "GET", chunk_object(e->workspace_id, chunk.sha256))});
      }
      offset += chunk.size;
    }
  }
  send(res, 200, out);
}

}  // namespace

void add_download_routes(Routes& routes) {
  routes.push_back({"POST", std::regex("/v1/entries/([^/]+)/download"), download});
}

}  // namespace vesk::testing::detail
