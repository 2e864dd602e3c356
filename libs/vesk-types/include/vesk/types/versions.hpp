/*
 * Describes to the JSON layer the records for fetching a version's bytes and for paging through an
 * entry's history. A DownloadRequest picks a version and perhaps a range; the DownloadResponse
 * names the version served and says where its bytes are, either through one `request` or through a
 * list of ChunkDownload, each with its own request and hash. History comes as VersionPage records
 * holding VersionItem values, chained by a cursor. The structs hold data and compare member by
 * member; checking ranges, hashes and expiry is left to the code that uses them.
 */
#pragma once

// Downloads of an entry's content and the version history of an entry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/types/error.hpp"
#include "vesk/types/json.hpp"
#include "vesk/types/storage_request.hpp"
#include "vesk/types/time.hpp"
#include "vesk/types/uuid.hpp"

namespace vesk::types {

// ---------------------------------------------------------------------------------------
// Downloads

// An inclusive byte range: from byte `start` to byte `end_inclusive`, both counted from 0.
struct DownloadRange {
  // The length is end_inclusive - start + 1: 0 to 99 is 100 bytes. The default 0 to 0 therefore
  // means one byte, not none, and no pair with start <= end_inclusive can express an empty range.
  // Both ends are unsigned while the sizes in this header are signed, so check that a size is not
  // negative before comparing them.
  std::uint64_t start = 0;
  std::uint64_t end_inclusive = 0;

  static constexpr auto json() {
    using R = DownloadRange;
    return json::record<R>("DownloadRange",
                           json::field("start", &R::start).with_doc("first byte of the range"),
                           json::field("end_inclusive", &R::end_inclusive)
                               .with_doc("last byte of the range, itself included"))
        .with_doc("An inclusive byte range.");
  }
  // The defaulted comparisons of DownloadRequest and DownloadResponse depend on this one for their
  // optional ranges.
  friend bool operator==(const DownloadRange&, const DownloadRange&) = default;
};

// The body of "POST /v1/entries/{id}/download". Both keys are always written, an absent
// value as null.
struct DownloadRequest {
  std::optional<std::int64_t> version;  // absent: the entry's current version
  std::optional<DownloadRange> range;   // absent: the whole version

  static constexpr auto json() {
    using R = DownloadRequest;
    return json::record<R>(
               "DownloadRequest",
               json::field("version", &R::version)
                   .with_doc("the version to fetch, by its per-entry number, on the main line or "
                             "on a branch; absent: the entry's current version"),
               json::field("range", &R::range)
                   .with_doc("the bytes wanted; absent: the whole "
                             "version"))
        .with_doc("Asks where to fetch the bytes of one version of an entry.");
  }
  friend bool operator==(const DownloadRequest&, const DownloadRequest&) = default;
};

// One chunk of a version stored in chunks.
struct ChunkDownload {
  // Counted from the start of the file, not of the requested range, so the outer chunks may reach
  // beyond the range and need trimming. With 10-byte chunks, the range 15 to 24 needs those at
  // offsets 10 and 20: drop the first 5 bytes of one and keep the first 5 of the other, 10 bytes
  // in all.
  std::int64_t offset = 0;
  std::int64_t size = 0;
  // Covers the whole chunk, so the check has to run on all its bytes, before any are trimmed to
  // fit a range.
  std::string sha256;
  StorageRequest request;

  static constexpr auto json() {
    using R = ChunkDownload;
    return json::record<R>(
               "ChunkDownload",
               json::field("offset", &R::offset).with_doc("byte position of the chunk in the file"),
               json::field("size", &R::size).with_doc("bytes in the chunk"),
               json::field("sha256", &R::sha256)
                   .with_doc("hexadecimal SHA-256 of the chunk's bytes"),
               json::field("request", &R::request)
                   .with_doc("the presigned GET request that fetches the chunk"))
        .with_doc(
            "One chunk of a download: where it sits in the file, its hash and where to "
            "fetch it.");
  }
  friend bool operator==(const ChunkDownload&, const ChunkDownload&) = default;
};

// The answer of "POST /v1/entries/{id}/download": where to fetch the bytes of one version.
// `chunks` missing or null is absent, which is not the same as a present empty list.
struct DownloadResponse {
  Status status = Status::Ok;
  Uuid entry_id;
  Uuid version_id;
  std::int64_t version_number = 0;
  std::optional<Uuid> branch_id;
  std::int64_t size = 0;
  // Covers the whole version, as `size` does, so the bytes of a partial range cannot be checked
  // against it.
  std::string sha256;
  std::optional<DownloadRange> range;
  // Filled for content stored as one object, while `chunks` serves content stored in chunks. Both
  // are optional and the type allows neither or both, so the reader has to test them.
  std::optional<StorageRequest> request;
  std::optional<std::vector<ChunkDownload>> chunks;

  static constexpr auto json() {
    using R = DownloadResponse;
    // The order of the fields matters as well as their keys, because the record also has an array
    // form. A field added after `chunks` would take away its place as the last element, on which
    // its default depends.
    return json::record<R>(
               "DownloadResponse", json::field("status", &R::status).with_doc("coarse outcome"),
               json::field("entry_id", &R::entry_id).with_doc("the entry"),
               json::field("version_id", &R::version_id).with_doc("the version served"),
               json::field("version_number", &R::version_number)
                   .with_doc("that version's per-entry version number"),
               json::field("branch_id", &R::branch_id)
                   .with_doc("absent: the version is on the main line; otherwise the branch "
                             "that it is on"),
               json::field("size", &R::size)
                   .with_doc("size of the whole version in bytes, not of the range"),
               json::field("sha256", &R::sha256)
                   .with_doc("lower-case hexadecimal SHA-256 of the whole version"),
               json::field("range", &R::range)
                   .with_doc("the byte range that the answer serves; absent: the whole version"),
               json::field("request", &R::request)
                   .with_doc("content stored as one object: the one presigned GET request that "
                             "fetches it"),
               // The default only lets the array form leave the last element out.
               json::field_default("chunks", &R::chunks, decltype(R::chunks){})
                   .with_doc("content stored in chunks: the chunks that cover the range, in "
                             "file order, each to be checked against its sha256"))
        .with_doc(
            "Where to fetch the bytes of one version. Its presigned requests are valid "
            "for 15 minutes and are bearer credentials.");
  }
  // Compares the presigned requests too, so two answers for the same version are unequal when
  // their urls or expiry times differ. Absent `chunks` also differ from a present empty list.
  friend bool operator==(const DownloadResponse&, const DownloadResponse&) = default;
};

// ---------------------------------------------------------------------------------------
// Version history (documented records that no call of the client carries)

// One version in an entry's history.
struct VersionItem {
  Uuid id;
  // The main line and the branches share one count, so a gap seen on one line does not mean a lost
  // version: if 1, 2 and 4 are on the main line, 3 can be on a branch.
  std::int64_t number = 0;
  std::string kind;  // "normal", "metadata", "tombstone" or any other word, kept as given
  std::optional<Uuid> branch_id;
  std::optional<std::string> branch_status;
  bool is_current = false;
  std::string name;
  Uuid parent_id;
  // Absent is not the same as 0: a present 0 is the size of empty content, while an absent value
  // gives no size at all. Code that adds up sizes has to treat the two separately.
  std::optional<std::int64_t> size;
  std::optional<std::string> sha256;
  std::optional<Uuid> author_user_id;
  std::optional<Uuid> author_device_id;
  std::optional<Uuid> author_agent_session_id;
  Timestamp created_at;

  static constexpr auto json() {
    using R = VersionItem;
    return json::record<R>(
               "VersionItem", json::field("id", &R::id).with_doc("the version's identifier"),
               json::field("number", &R::number)
                   .with_doc("the version number; counted per entry, without gaps across the "
                             "main line and all of the entry's branches together"),
               json::field("kind", &R::kind)
                   .with_doc("\"normal\", \"metadata\" (a rename or move) or \"tombstone\" (a "
                             "delete)"),
               json::field("branch_id", &R::branch_id)
                   .with_doc("absent for a version on the main line; otherwise the branch the "
                             "version was kept on"),
               json::field("branch_status", &R::branch_status)
                   .with_doc("for versions on a branch only: \"open\", \"merged\" or "
                             "\"discarded\""),
               json::field("is_current", &R::is_current)
                   .with_doc("true for the one version that the entry currently points to"),
               json::field("name", &R::name).with_doc("the entry's name as of this version"),
               json::field("parent_id", &R::parent_id)
                   .with_doc("the entry's parent folder as of this version"),
               json::field("size", &R::size).with_doc("size in bytes of the version's content"),
               json::field("sha256", &R::sha256)
                   .with_doc("lower-case hexadecimal SHA-256 of the version's content, when the "
                             "version has content"),
               json::field("author_user_id", &R::author_user_id)
                   .with_doc("the user who made the version"),
               json::field("author_device_id", &R::author_device_id)
                   .with_doc("the device the version came from"),
               json::field("author_agent_session_id", &R::author_agent_session_id)
                   .with_doc("the agent session the version came from"),
               json::field("created_at", &R::created_at).with_doc("when the version was made"))
        .with_doc("One version in an entry's history.");
  }
  // Timestamp equality includes the zone offset, so two items that differ only in how `created_at`
  // was written are unequal: 10:00:00Z and 12:00:00+02:00 are one instant, and neither orders
  // before the other, yet == gives false.
  friend bool operator==(const VersionItem&, const VersionItem&) = default;
};

// The answer of "GET /v1/entries/{id}/versions": one page of an entry's history.
struct VersionPage {
  Status status = Status::Ok;
  Uuid entry_id;
  std::vector<VersionItem> versions;
  // Drives the paging loop: pass it back until it is absent. Test this field and not whether
  // `versions` is empty, since only its absence says that no page follows.
  std::optional<std::string> next_cursor;

  static constexpr auto json() {
    using R = VersionPage;
    return json::record<R>(
               "VersionPage",
               json::field("status", &R::status).with_doc("the coarse outcome of the request"),
               json::field("entry_id", &R::entry_id).with_doc("the entry whose history this is"),
               json::field("versions", &R::versions)
                   .with_doc("the versions of this page, newest first"),
               json::field("next_cursor", &R::next_cursor)
                   .with_doc("the position of the next page, passed back as cursor; absent when "
                             "no page follows"))
        .with_doc("One page of an entry's history.");
  }
  friend bool operator==(const VersionPage&, const VersionPage&) = default;
};

}  // namespace vesk::types
