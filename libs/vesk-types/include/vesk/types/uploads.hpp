/*
 * Describes to the JSON layer the records that start an upload, report on it and ask for its
 * presigned requests. Each record is a plain struct whose static json() pairs wire keys with
 * members; nothing in them checks a value, so the limits in the doc texts bind the code that fills
 * them. BeginUpload goes out and UploadResponse comes back, and its contents decide how the bytes
 * move: one `put`, the entries of `chunk_uploads`, or parts counted by `upload.part_count`.
 * PresignParts and PresignChunks then ask for requests that the answer did not carry.
 */
#pragma once

// Upload records: beginning an upload and reading it back, the presigned object-storage
// requests that move the bytes, and asking for the requests of parts and chunks.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/types/error.hpp"
#include "vesk/types/json.hpp"
#include "vesk/types/storage_request.hpp"
#include "vesk/types/time.hpp"
#include "vesk/types/uuid.hpp"

namespace vesk::types {

// One chunk of a chunked upload, announced in BeginUpload.
struct ChunkSpec {
  std::string sha256;
  std::int64_t size = 0;

  // Needs no instance: it returns a description built from key names and member pointers. It can
  // share its name with the namespace because, in `json::record`, the name before `::` is looked
  // up only among namespaces, types and templates of types, so the function does not hide it.
  static constexpr auto json() {
    using R = ChunkSpec;
    // The with_doc on a field documents that key; the one chained after record documents the whole
    // record. The quoted keys are the wire names, so renaming a member leaves the format alone
    // while changing a key does not.
    return json::record<R>(
               "ChunkSpec",
               json::field("sha256", &R::sha256)
                   .with_doc("SHA-256 of the chunk as hexadecimal text."),
               json::field("size", &R::size).with_doc("Size of the chunk in bytes, 1 B to 16 MiB."))
        .with_doc("One chunk of a chunked upload: its SHA-256 (hex) and size (1 B to 16 MiB).");
  }
};

namespace upload_doc {
// BeginUpload and Upload both use these texts, so an edit here changes the documentation of both.
// They are constexpr so that json() can still be evaluated at compile time.
inline constexpr std::string_view kEntryId = "The existing file that gets a new version.";
inline constexpr std::string_view kExpectedVersion =
    "With `entry_id`: the version number that the local copy was derived from.";
inline constexpr std::string_view kParentId = "The folder of a new file.";
inline constexpr std::string_view kName = "The name of a new file.";
inline constexpr std::string_view kAgentSessionId =
    "The caller's own running agent session; the commit of this upload then records a change "
    "in that session instead of a new version.";
inline constexpr std::string_view kSessionChangeId =
    "With `agent_session_id`: new content for a file that the session created.";
inline constexpr std::string_view kSessionParentChangeId =
    "With `agent_session_id` and `name`: a new file in a folder that the session created.";
}  // namespace upload_doc

// The body of POST /v1/uploads. The chunk list and the three session fields are left out
// when absent; the other optional fields are written as null.
struct BeginUpload {
  // The type does not stop a contradictory mix of targets, so the caller has to choose one.
  // Outside a session, a new file sets `parent_id` and `name` and leaves `entry_id` and
  // `expected_version` empty; a new version does the reverse.
  std::optional<Uuid> entry_id;
  std::optional<std::int64_t> expected_version;
  std::optional<Uuid> parent_id;
  std::optional<std::string> name;
  std::int64_t size = 0;
  std::string sha256;
  std::optional<std::string> content_type;
  // The order carries the layout, since a ChunkSpec has no offset: a chunk begins at the sum of
  // the sizes before it. With sizes of 16, 16 and 8 MiB, `size` is 40 MiB and the third chunk
  // begins at 32 MiB. An empty vector is still a present value, so a single-object upload leaves
  // the optional itself empty.
  std::optional<std::vector<ChunkSpec>> chunks;
  std::optional<Uuid> agent_session_id;
  std::optional<Uuid> session_change_id;
  std::optional<Uuid> session_parent_change_id;

  static constexpr auto json() {
    using R = BeginUpload;
    namespace d = upload_doc;
    return json::record<R>(
               "BeginUpload", json::field("entry_id", &R::entry_id).with_doc(d::kEntryId),
               json::field("expected_version", &R::expected_version).with_doc(d::kExpectedVersion),
               json::field("parent_id", &R::parent_id).with_doc(d::kParentId),
               json::field("name", &R::name).with_doc(d::kName),
               json::field("size", &R::size)
                   .with_doc("Exact size of the content in bytes; the service signs it into the "
                             "upload URL."),
               json::field("sha256", &R::sha256)
                   .with_doc("SHA-256 of the whole content as hexadecimal text (either case)."),
               json::field("content_type", &R::content_type).with_doc("The content's media type."),
               json::field_omit_absent("chunks", &R::chunks)
                   .with_doc("Chunked upload: the content as consecutive chunks, in order; the "
                             "chunk sizes add up to `size`. Absent for a single-object upload."),
               json::field_omit_absent("agent_session_id", &R::agent_session_id)
                   .with_doc(d::kAgentSessionId),
               json::field_omit_absent("session_change_id", &R::session_change_id)
                   .with_doc(d::kSessionChangeId),
               json::field_omit_absent("session_parent_change_id", &R::session_parent_change_id)
                   .with_doc(d::kSessionParentChangeId))
        .with_doc(
            "The body of \"POST /v1/uploads\": either a new file (`parent_id` and `name`) "
            "or a new version of an existing file (`entry_id` and `expected_version`). "
            "Inside an agent session, `session_change_id` may take the place of "
            "`entry_id` and `session_parent_change_id` that of `parent_id`.");
  }
};

// An upload session as the service keeps it. `state` is text ("open", "committed",
// "aborted", "expired"); any word is kept.
struct Upload {
  Uuid id;
  Uuid workspace_id;
  std::optional<Uuid> entry_id;
  std::optional<std::int64_t> expected_version;
  std::optional<Uuid> parent_id;
  std::optional<std::string> name;
  std::int64_t size = 0;
  std::string state;
  // The length of the last part has to come from `size`. For example, 150 MiB at 64 MiB per part
  // makes three parts, and the last holds 150 - 2 * 64 = 22 MiB.
  std::optional<std::int64_t> part_size;
  // Signed 64-bit, while the part numbers in the other records are unsigned 32-bit, so a loop over
  // the parts must check the count before narrowing it.
  std::optional<std::int64_t> part_count;
  // Ends the whole session, whereas the `expires_at` in a StorageRequest ends only that request's
  // signature. The default is 1970-01-01T00:00:00Z, so a record that was never filled looks long
  // expired.
  Timestamp expires_at;
  std::optional<Uuid> agent_session_id;
  std::optional<Uuid> session_change_id;
  std::optional<Uuid> session_parent_change_id;

  static constexpr auto json() {
    using R = Upload;
    namespace d = upload_doc;
    return json::record<R>(
        "Upload", json::field("id", &R::id).with_doc("The upload session."),
        json::field("workspace_id", &R::workspace_id).with_doc("The workspace it uploads into."),
        json::field("entry_id", &R::entry_id).with_doc(d::kEntryId),
        json::field("expected_version", &R::expected_version).with_doc(d::kExpectedVersion),
        json::field("parent_id", &R::parent_id).with_doc(d::kParentId),
        json::field("name", &R::name).with_doc(d::kName),
        json::field("size", &R::size).with_doc("Size of the content in bytes."),
        json::field("state", &R::state)
            .with_doc("The session's state: \"open\", \"committed\", \"aborted\" or "
                      "\"expired\"."),
        json::field("part_size", &R::part_size)
            .with_doc("Multipart uploads: bytes per part (the last part may be smaller); "
                      "`part_count` is the number of parts."),
        json::field("part_count", &R::part_count)
            .with_doc("Multipart uploads: the number of parts."),
        json::field("expires_at", &R::expires_at).with_doc("When the upload session expires."),
        json::field("agent_session_id", &R::agent_session_id).with_doc(d::kAgentSessionId),
        json::field("session_change_id", &R::session_change_id).with_doc(d::kSessionChangeId),
        json::field("session_parent_change_id", &R::session_parent_change_id)
            .with_doc(d::kSessionParentChangeId));
  }
};

// A chunk that the client must upload. Without `request`, the request is asked for with
// PresignChunks.
struct ChunkUpload {
  Uuid chunk_id;
  // Links the entry to the local bytes, as there is no offset here: compare it with the hashes
  // sent in BeginUpload, ignoring the case of the hex digits.
  std::string sha256;  // kept as given
  std::int64_t size = 0;
  // Must be tested before use. If the first answer lists 1,200 chunks, 500 carry a request and 700
  // do not; at 500 per call, those take two PresignChunks bodies, of 500 and 200 ids.
  std::optional<StorageRequest> request;

  static constexpr auto json() {
    using R = ChunkUpload;
    return json::record<R>(
               "ChunkUpload",
               json::field("chunk_id", &R::chunk_id)
                   .with_doc("The chunk's identity within the upload, used to ask for a "
                             "request."),
               json::field("sha256", &R::sha256)
                   .with_doc("SHA-256 of the chunk's bytes as hexadecimal text."),
               json::field("size", &R::size).with_doc("Size of the chunk in bytes."),
               json::field("request", &R::request)
                   .with_doc("The presigned PUT for the chunk's bytes."))
        .with_doc(
            "A chunk the client must upload. The answer of \"POST /v1/uploads\" includes "
            "requests only for the first 500 chunks it lists; for the others, and for "
            "fresh requests, the client asks \"POST /v1/uploads/{id}/chunks\".");
  }
};

// The answer of POST /v1/uploads and GET /v1/uploads/{id}. An absent list counts as empty.
struct UploadResponse {
  Status status{};
  Upload upload;
  // Lists only what is still missing, so an absent or empty list does not show that the upload is
  // not chunked; it may have no chunk left to send.
  std::optional<std::vector<ChunkUpload>> chunk_uploads;
  // Its absence does not prove a multipart upload, because a single-PUT upload that is read back
  // lacks it too.
  std::optional<StorageRequest> put;
  std::optional<std::vector<std::uint32_t>> uploaded_parts;

  static constexpr auto json() {
    using R = UploadResponse;
    return json::record<R>(
               "UploadResponse", json::field("status", &R::status).with_doc("Coarse outcome."),
               json::field("upload", &R::upload).with_doc("The upload session."),
               json::field("chunk_uploads", &R::chunk_uploads)
                   .with_doc("Chunked uploads: the chunks still to upload; the content's other "
                             "chunks are already in the workspace."),
               json::field("put", &R::put)
                   .with_doc("Single-PUT uploads (contents under 64 MiB): where to send the "
                             "bytes. Absent for multipart uploads, whose part requests are "
                             "asked for separately, and when an upload is read back."),
               json::field("uploaded_parts", &R::uploaded_parts)
                   .with_doc("Multipart uploads: the part numbers that storage has already "
                             "received in full."))
        .with_doc("The answer of \"POST /v1/uploads\" and \"GET /v1/uploads/{id}\".");
  }
};

// The body of POST /v1/uploads/{id}/parts.
struct PresignParts {
  // Nothing here enforces the limit of 100, so the caller splits longer lists. With 250 parts of
  // which 30 are in `uploaded_parts`, 220 remain and go out as 100, 100 and 20.
  std::vector<std::uint32_t> part_numbers;

  static constexpr auto json() {
    using R = PresignParts;
    return json::record<R>("PresignParts",
                           json::field("part_numbers", &R::part_numbers)
                               .with_doc("The part numbers for which presigned requests are "
                                         "wanted."))
        .with_doc("Presigns up to 100 parts at a time, for \"POST /v1/uploads/{id}/parts\".");
  }
};

// Carries the part number beside the request, so that the caller can match answers by number and
// need not rely on their order.
struct PartRequest {
  std::uint32_t part_number = 0;
  StorageRequest request;

  static constexpr auto json() {
    using R = PartRequest;
    return json::record<R>(
        "PartRequest",
        json::field("part_number", &R::part_number).with_doc("The part that the request uploads."),
        json::field("request", &R::request).with_doc("The presigned PUT for that part's bytes."));
  }
};

// The answer of POST /v1/uploads/{id}/parts.
struct PartsResponse {
  Status status{};
  std::vector<PartRequest> parts;

  static constexpr auto json() {
    using R = PartsResponse;
    return json::record<R>(
        "PartsResponse", json::field("status", &R::status).with_doc("Coarse outcome."),
        json::field("parts", &R::parts).with_doc("The presigned requests, one per part."));
  }
};

// The body of POST /v1/uploads/{id}/chunks.
struct PresignChunks {
  // Takes ChunkUpload::chunk_id values, not hashes, so the caller has to keep the ids from the
  // first answer.
  std::vector<Uuid> chunk_ids;

  static constexpr auto json() {
    using R = PresignChunks;
    return json::record<R>("PresignChunks",
                           json::field("chunk_ids", &R::chunk_ids)
                               .with_doc("The chunks for which presigned requests are wanted, "
                                         "by `chunk_id`."))
        .with_doc(
            "Presigned PUTs for up to 500 of the upload's chunks, for "
            "\"POST /v1/uploads/{id}/chunks\".");
  }
};

// The answer of POST /v1/uploads/{id}/chunks.
struct ChunksResponse {
  Status status{};
  // Reuses ChunkUpload, so `request` remains optional by type and the reader still has to test it.
  std::vector<ChunkUpload> chunks;

  static constexpr auto json() {
    using R = ChunksResponse;
    return json::record<R>(
        "ChunksResponse", json::field("status", &R::status).with_doc("Coarse outcome."),
        json::field("chunks", &R::chunks).with_doc("The chunks asked for, each with its request."));
  }
};

}  // namespace vesk::types
