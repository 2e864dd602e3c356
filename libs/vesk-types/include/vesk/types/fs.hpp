/*
 * Defines the records exchanged about a workspace's tree, each tied to JSON keys by a table that
 * the shared reader and writer work from. Entries arrive in pages or stat answers, and the version
 * number found in an entry goes back as expected_version when it is moved or deleted. A mutating
 * call is answered by a CommitResponse, a batch by a list of them matched to the operations by
 * position. Long lists of ids or operations go through split, which cuts them to the request
 * limits. BatchOp differs from the other records: it wraps a variant and is written by
 * write_field.
 */
#pragma once

// Workspaces, entries and their versions, the stat request, the metadata operation requests
// (folder creation, move, delete, batch) and the commit results that answer them, and the
// records of workspace administration.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk/types/error.hpp"
#include "vesk/types/json.hpp"
#include "vesk/types/time.hpp"
#include "vesk/types/uuid.hpp"

namespace vesk::types {

// ---------------------------------------------------------------------------------------
// Entries

// Whether an entry is a file or a folder.
enum class EntryKind : std::uint8_t { File, Dir };

// An enumerator's value is the index of its word: File is 0 and stands for "file", Dir is 1 and
// stands for "dir". Change::kind and Entry::kind both rely on this order.
inline constexpr std::array<std::string_view, 2> kEntryKindWords = {"file", "dir"};
constexpr std::span<const std::string_view> json_words(EntryKind) { return kEntryKindWords; }
constexpr std::string_view json_name(EntryKind) { return "EntryKind"; }

// The version an entry currently points to; for a deleted entry, its tombstone.
struct VersionInfo {
  Uuid id;
  // Numbers start at 1, so the initial 0 matches no real version. They only increase, which does
  // not promise that there are no gaps: compare them for order, but do not count versions with
  // them.
  std::int64_t number = 0;
  // Not the EntryKind of the entry, although the key is also "kind": this one tells what made the
  // version.
  std::string kind;  // "normal", "metadata", "tombstone" or any other word, kept as given
  // Absent is not the same as 0, which is the size of an empty file, so test for a value before
  // adding sizes up.
  std::optional<std::int64_t> size;
  // A SHA-256 is 32 bytes, hence 64 characters here. The comparison of strings is case-sensitive,
  // so a digest computed locally has to be lower-case to match.
  std::optional<std::string> sha256;
  std::optional<Uuid> author_user_id;
  std::optional<Uuid> author_device_id;
  std::optional<Uuid> author_agent_session_id;
  Timestamp created_at;

  static constexpr auto json() {
    using R = VersionInfo;
    return json::record<R>(
               "VersionInfo", json::field("id", &R::id).with_doc("the version's id"),
               json::field("number", &R::number)
                   .with_doc("the version's number within its entry: starts at 1 and strictly "
                             "increases; a change based on this version sends it back as "
                             "expected_version"),
               json::field("kind", &R::kind)
                   .with_doc("what made the version: \"normal\", \"metadata\" (a rename or "
                             "move) or \"tombstone\" (a delete)"),
               json::field("size", &R::size).with_doc("size of the version's content in bytes"),
               json::field("sha256", &R::sha256)
                   .with_doc("lower-case hexadecimal SHA-256 of the content, present when the "
                             "version has content"),
               json::field("author_user_id", &R::author_user_id)
                   .with_doc("the user who made the version"),
               json::field("author_device_id", &R::author_device_id)
                   .with_doc("the device the version was made from"),
               json::field("author_agent_session_id", &R::author_agent_session_id)
                   .with_doc("the agent session that made the version"),
               json::field("created_at", &R::created_at).with_doc("when the version was made"))
        .with_doc("The version an entry currently points to (for a deleted entry, its tombstone).");
  }
  // Compares id, authors and time as well, so it tells whether two records are identical. Two
  // versions with the same content differ here; compare sha256 for that question.
  friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
};

// A file or folder of a workspace as the service knows it.
struct Entry {
  Uuid id;
  Uuid workspace_id;
  // A walk up the tree ends where this is absent, at the root folder, so the loop has to test it
  // before looking up the parent.
  std::optional<Uuid> parent_id;
  std::string name;
  EntryKind kind = EntryKind::File;
  // Test this before a move or delete: expected_version is taken from version->number, and an
  // entry without a version has no number to give.
  std::optional<VersionInfo> version;
  std::optional<Timestamp> deleted_at;  // the key must be present; null: not deleted

  // Only deleted_at uses field_key_present. If the key is left out, reading fails, so an
  // incomplete answer cannot pass for an entry that is not deleted; parent_id and version may be
  // missing.
  static constexpr auto json() {
    using R = Entry;
    return json::record<R>(
               "Entry", json::field("id", &R::id).with_doc("the entry's id"),
               json::field("workspace_id", &R::workspace_id)
                   .with_doc("the workspace the entry belongs to"),
               json::field("parent_id", &R::parent_id)
                   .with_doc("absent only for a workspace's root folder"),
               json::field("name", &R::name).with_doc("the entry's name within its folder"),
               json::field("kind", &R::kind).with_doc("file or folder"),
               json::field("version", &R::version)
                   .with_doc("the version the entry currently points to"),
               json::field_key_present("deleted_at", &R::deleted_at)
                   .with_doc("when the entry was deleted; null for an entry that is not deleted"))
        .with_doc("A file or folder of a workspace.");
  }
  friend bool operator==(const Entry&, const Entry&) = default;
};

// One page of a folder's children.
struct EntryPage {
  Status status = Status::Ok;
  std::vector<Entry> entries;
  // Only the absence of the cursor ends a listing. A page may hold no entries, so a loop that
  // stops at an empty page could miss later ones.
  std::optional<std::string> next_cursor;

  static constexpr auto json() {
    using R = EntryPage;
    return json::record<R>("EntryPage",
                           json::field("status", &R::status).with_doc("coarse outcome of the call"),
                           json::field("entries", &R::entries)
                               .with_doc("the children on this page, possibly none"),
                           json::field("next_cursor", &R::next_cursor)
                               .with_doc("position of the next page; absent on the last page"))
        .with_doc("A page of entries; pass next_cursor back as cursor until it is absent.");
  }
  friend bool operator==(const EntryPage&, const EntryPage&) = default;
};

// The answer of a stat: the entries the caller can see, possibly fewer than asked for.
struct EntryList {
  Status status = Status::Ok;
  // Match the answer to the request by Entry::id, not by position: of three ids asked for, one of
  // them not visible to the caller, two entries come back.
  std::vector<Entry> entries;

  static constexpr auto json() {
    using R = EntryList;
    return json::record<R>("EntryList", json::field("status", &R::status),
                           json::field("entries", &R::entries));
  }
  friend bool operator==(const EntryList&, const EntryList&) = default;
};

// The body of a stat: at most kMaxIds ids a request.
struct StatMany {
  // The description in json() below spells the limit out as 1,000, so the two have to change
  // together. With split, 2,300 distinct ids become three requests of 1000, 1000 and 300; 1,001
  // ids with one repeated fit into a single request, since duplicates are dropped.
  static constexpr std::size_t kMaxIds = 1000;

  // Filling this directly bypasses split, so the list is then neither sorted nor cut to kMaxIds.
  std::vector<Uuid> ids;  // written in the order given

  // The requests that stat `ids`: sorted in byte order (the order of their text), without
  // duplicates, kMaxIds a request and the last one holding the rest; none for no ids.
  static std::vector<StatMany> split(std::vector<Uuid> ids);

  static constexpr auto json() {
    using R = StatMany;
    return json::record<R>("StatMany", json::field("ids", &R::ids))
        .with_doc(
            "The body of \"POST /v1/entries/stat\", up to 1,000 ids; ids the caller can't "
            "see are left out of the answer.");
  }
  friend bool operator==(const StatMany&, const StatMany&) = default;
};

// An answer that carries one entry.
struct EntryResponse {
  Status status = Status::Ok;
  // Not optional, so this type fits successful answers only; the bodies of refused calls carry no
  // entry and are read as untyped values.
  Entry entry;

  static constexpr auto json() {
    using R = EntryResponse;
    return json::record<R>("EntryResponse", json::field("status", &R::status),
                           json::field("entry", &R::entry));
  }
  friend bool operator==(const EntryResponse&, const EntryResponse&) = default;
};

// ---------------------------------------------------------------------------------------
// Commit results

// The outcome of one mutating call, and of each operation of a batch.
struct CommitResponse {
  // Two values mean success, Ok and Branched. A test for Ok alone would treat a branched change as
  // a failure and might send it again.
  Status status = Status::Ok;
  // From here down everything is optional, so that one record can describe both a success and a
  // refusal. Each member has to be tested before use, whatever the status says.
  std::optional<ErrorCode> code;
  std::optional<std::string> message;
  std::optional<Uuid> entry_id;
  std::optional<Uuid> version_id;
  // Counts within one entry, while seq below counts within the workspace's change log: a file may
  // reach version 3 in the commit with seq 5120. After an Ok, this is the number to send as
  // expected_version with the next change to that entry.
  std::optional<std::int64_t> version_number;
  // A missing seq is not a failure, since a successful call may leave the main line unchanged.
  // When present, it equals Change::seq of the rows for this commit, which lets a client recognise
  // its own change in the feed.
  std::optional<std::int64_t> seq;
  std::optional<Uuid> branch_id;
  std::optional<Uuid> conflict_id;
  std::optional<Uuid> existing_entry_id;
  std::optional<Uuid> session_change_id;

  static constexpr auto json() {
    using R = CommitResponse;
    return json::record<R>(
               "CommitResponse", json::field("status", &R::status), json::field("code", &R::code),
               json::field("message", &R::message), json::field("entry_id", &R::entry_id),
               json::field("version_id", &R::version_id),
               json::field("version_number", &R::version_number),
               json::field("seq", &R::seq)
                   .with_doc(
                       "the change-log seq of this commit; absent when nothing changed on the main "
                       "line"),
               json::field("branch_id", &R::branch_id), json::field("conflict_id", &R::conflict_id),
               json::field("existing_entry_id", &R::existing_entry_id),
               json::field("session_change_id", &R::session_change_id)
                   .with_doc("for an upload into an agent session: the session change that the "
                             "upload was recorded as; nothing changes on the main line until the "
                             "session lands"))
        .with_doc(
            "The outcome of a mutating call: \"ok\" or \"branched\" on success, otherwise "
            "the status, with code and message saying why and existing_entry_id for a "
            "name conflict.");
  }
  friend bool operator==(const CommitResponse&, const CommitResponse&) = default;
};

// The answer of a batch: one result per operation, in the order of the operations.
struct BatchResponse {
  // Does not replace the status inside each result; a caller has to look at both.
  Status status = Status::Ok;
  // results[i] answers ops[i], and a result has no op word or key by which it could be matched
  // otherwise. After BatchCommit::split the index counts within one request: operation 250 of the
  // whole list, counted from 0, is results[50] of the second answer.
  std::vector<CommitResponse> results;

  static constexpr auto json() {
    using R = BatchResponse;
    return json::record<R>(
        "BatchResponse", json::field("status", &R::status),
        json::field("results", &R::results)
            .with_doc("one result per operation, in order, each what the single call would "
                      "have answered"));
  }
  friend bool operator==(const BatchResponse&, const BatchResponse&) = default;
};

// ---------------------------------------------------------------------------------------
// Workspaces

struct Workspace {
  Uuid id;
  Uuid org_id;
  std::string name;
  // The way into the tree: top-level entries have this id as their parent_id, and a folder created
  // at the top level names it as its parent.
  Uuid root_entry_id;
  std::optional<std::string> region_lock;
  Timestamp created_at;
  bool content_search = false;  // a missing key reads as false, null fails

  // content_search goes through field_default so that an answer without the key still reads. The
  // third argument repeats the member's initialiser, and the two should stay equal, or a record
  // built in code would differ from one that was read.
  static constexpr auto json() {
    using R = Workspace;
    return json::record<R>(
               "Workspace", json::field("id", &R::id).with_doc("the workspace"),
               json::field("org_id", &R::org_id).with_doc("the organisation that owns it"),
               json::field("name", &R::name).with_doc("the workspace's name as people read it"),
               json::field("root_entry_id", &R::root_entry_id)
                   .with_doc("the workspace's root folder; listing its children shows the top "
                             "level"),
               json::field("region_lock", &R::region_lock),
               json::field("created_at", &R::created_at).with_doc("when the workspace was created"),
               json::field_default("content_search", &R::content_search, false)
                   .with_doc("search also looks inside the workspace's text files; owners and "
                             "admins turn it on; off unless set"))
        .with_doc("A shared tree of files and folders that belongs to an organisation.");
  }
  friend bool operator==(const Workspace&, const Workspace&) = default;
};

// The answer of "GET /v1/workspaces".
struct WorkspaceList {
  Status status = Status::Ok;
  std::vector<Workspace> workspaces;

  static constexpr auto json() {
    using R = WorkspaceList;
    return json::record<R>("WorkspaceList",
                           json::field("status", &R::status).with_doc("coarse outcome"),
                           json::field("workspaces", &R::workspaces)
                               .with_doc("the workspaces that the session can read"));
  }
  friend bool operator==(const WorkspaceList&, const WorkspaceList&) = default;
};

// The answer of "GET /v1/workspaces/{id}".
struct WorkspaceResponse {
  Status status = Status::Ok;
  Workspace workspace;

  static constexpr auto json() {
    using R = WorkspaceResponse;
    return json::record<R>(
        "WorkspaceResponse", json::field("status", &R::status).with_doc("coarse outcome"),
        json::field("workspace", &R::workspace).with_doc("the workspace asked for"));
  }
  friend bool operator==(const WorkspaceResponse&, const WorkspaceResponse&) = default;
};

// ---------------------------------------------------------------------------------------
// Metadata operation requests. Every optional value is written as null, never left out.

// The body of "POST /v1/entries": creates a folder.
struct CreateFolder {
  // Not optional, so there is no special value for the top level: pass Workspace::root_entry_id
  // there.
  Uuid parent_id;
  std::string name;

  static constexpr auto json() {
    using R = CreateFolder;
    return json::record<R>("CreateFolder",
                           json::field("parent_id", &R::parent_id)
                               .with_doc("the folder in which the new folder is created"),
                           json::field("name", &R::name).with_doc("the new folder's name"))
        .with_doc("Creates a folder.");
  }
  friend bool operator==(const CreateFolder&, const CreateFolder&) = default;
};

namespace detail {
// One text for MoveEntry, DeleteEntry and the two batch operations that take a version, so that
// their descriptions cannot drift apart. Being inline, it is a single object across all
// translation units that include this header.
inline constexpr std::string_view kExpectedVersionDoc =
    "the version number of the entry from which the client's copy was derived";
// Shared by the three batch operations. A request holds many operations, so one header could not
// give each its own key.
inline constexpr std::string_view kIdempotencyKeyDoc =
    "the operation's idempotency key, in place of the header of the single calls";
}  // namespace detail

// The body of "POST /v1/entries/{id}/move": renames and/or moves the entry.
struct MoveEntry {
  // Take this from the entry as the client last knew it, not from a fresh lookup just before the
  // call; otherwise a change made by someone else in between goes unnoticed.
  std::int64_t expected_version = 0;
  // Null means leave as it is, for this member and the next. Renaming in place from version 4 is
  // written as {"expected_version":4,"new_parent_id":null,"new_name":"b.txt"}; with both null the
  // request asks for no change.
  std::optional<Uuid> new_parent_id;
  std::optional<std::string> new_name;

  static constexpr auto json() {
    using R = MoveEntry;
    return json::record<R>(
               "MoveEntry",
               json::field("expected_version", &R::expected_version)
                   .with_doc(detail::kExpectedVersionDoc),
               json::field("new_parent_id", &R::new_parent_id)
                   .with_doc("the destination folder; null leaves the entry in its folder"),
               json::field("new_name", &R::new_name).with_doc("the new name; null keeps the name"))
        .with_doc("Renames an entry, moves it to another folder, or both.");
  }
  friend bool operator==(const MoveEntry&, const MoveEntry&) = default;
};

// The body of "POST /v1/entries/{id}/delete".
struct DeleteEntry {
  // Has to be set by the caller: the initial 0 is written like any other number, but no version
  // has it.
  std::int64_t expected_version = 0;

  static constexpr auto json() {
    using R = DeleteEntry;
    return json::record<R>("DeleteEntry", json::field("expected_version", &R::expected_version)
                                              .with_doc(detail::kExpectedVersionDoc))
        .with_doc("Deletes an entry.");
  }
  friend bool operator==(const DeleteEntry&, const DeleteEntry&) = default;
};

// One operation of a batch: a flat object whose "op" comes first and whose
// idempotency_key comes last.
struct BatchOp {
  // Hides the namespace-level CreateFolder inside BatchOp, so the variant below refers to this
  // type. It adds the idempotency key, and its record name differs so that the two descriptions
  // stay distinct.
  struct CreateFolder {
    Uuid parent_id;
    std::string name;
    // Repeat the same key when sending the operation again, and use a new one for a different
    // operation. It stands last here and in json(), where the order of the fields puts it at the
    // end of the object.
    std::optional<std::string> idempotency_key;

    // "op" is missing from this table because it is not a member: the word follows from the
    // alternative that the BatchOp holds.
    static constexpr auto json() {
      using R = CreateFolder;
      return json::record<R>("BatchOpCreateFolder",
                             json::field("parent_id", &R::parent_id)
                                 .with_doc("the folder in which the new folder is created"),
                             json::field("name", &R::name).with_doc("the new folder's name"),
                             json::field("idempotency_key", &R::idempotency_key)
                                 .with_doc(detail::kIdempotencyKeyDoc))
          .with_doc("op \"create_folder\": creates a folder.");
    }
    friend bool operator==(const CreateFolder&, const CreateFolder&) = default;
  };
  // MoveEntry with two additions: the entry's id, which the single call has in its path, and the
  // idempotency key, which it has in a header.
  struct Move {
    Uuid entry_id;
    std::int64_t expected_version = 0;
    std::optional<Uuid> new_parent_id;
    std::optional<std::string> new_name;
    std::optional<std::string> idempotency_key;

    static constexpr auto json() {
      using R = Move;
      return json::record<R>(
                 "BatchOpMove",
                 json::field("entry_id", &R::entry_id).with_doc("the entry that is moved"),
                 json::field("expected_version", &R::expected_version)
                     .with_doc(detail::kExpectedVersionDoc),
                 json::field("new_parent_id", &R::new_parent_id)
                     .with_doc("the destination folder; null leaves the entry in its folder"),
                 json::field("new_name", &R::new_name)
                     .with_doc("the new name; null keeps the name"),
                 json::field("idempotency_key", &R::idempotency_key)
                     .with_doc(detail::kIdempotencyKeyDoc))
          .with_doc("op \"move\": renames an entry, moves it to another folder, or both.");
    }
    friend bool operator==(const Move&, const Move&) = default;
  };
  // Like DeleteEntry, with the id and key moved into the body. Deleting a folder is still one
  // operation with one result, although the change feed then has a row for each entry touched.
  struct Delete {
    Uuid entry_id;
    std::int64_t expected_version = 0;
    std::optional<std::string> idempotency_key;

    static constexpr auto json() {
      using R = Delete;
      return json::record<R>(
                 "BatchOpDelete",
                 json::field("entry_id", &R::entry_id).with_doc("the entry that is deleted"),
                 json::field("expected_version", &R::expected_version)
                     .with_doc(detail::kExpectedVersionDoc),
                 json::field("idempotency_key", &R::idempotency_key)
                     .with_doc(detail::kIdempotencyKeyDoc))
          .with_doc("op \"delete\": deletes an entry.");
    }
    friend bool operator==(const Delete&, const Delete&) = default;
  };

  // The "op" word of each alternative, in the order of the variant.
  static constexpr std::array<std::string_view, 3> kOps = {"create_folder", "move", "delete"};

  // The order has to match kOps: swapping Move and Delete here would still compile, and a move
  // would then be labelled "delete". A default-built BatchOp holds the first alternative, a
  // CreateFolder with an empty name.
  std::variant<CreateFolder, Move, Delete> op;

  // Uses the position of the held alternative as index: a Move is 1 and gives "move". The variant
  // must hold a value, because index() is otherwise variant_npos, far outside kOps.
  std::string_view op_word() const { return kOps[op.index()]; }
  // Equal only when both hold the same alternative with equal members, so a move and a delete of
  // one entry differ even with the same id, version and key.
  friend bool operator==(const BatchOp&, const BatchOp&) = default;
};

// Writes a BatchOp; the record writer finds it when a BatchOp stands in a list.
void write_field(std::string& out, const BatchOp& op);

// The body of "POST /v1/entries/batch": operations applied in one transaction, at most
// kMaxOps a request.
struct BatchCommit {
  // Also written out as 200 in the description in json(). With split, 450 operations become
  // requests of 200, 200 and 50. Each request is a transaction of its own, so a list longer than
  // this is not applied as one unit.
  static constexpr std::size_t kMaxOps = 200;

  // Order matters here, unlike in StatMany::ids: moving a file away to free its name has to come
  // before creating a folder with that name. That is why split keeps the sequence and does not
  // sort.
  std::vector<BatchOp> ops;

  // The requests that carry `ops` in order, kMaxOps a request and the last one holding the
  // rest; none for no operations.
  static std::vector<BatchCommit> split(std::vector<BatchOp> ops);

  static constexpr auto json() {
    using R = BatchCommit;
    return json::record<R>("BatchCommit",
                           json::field("ops", &R::ops)
                               .with_doc("the operations, in the order in which the service is "
                                         "to apply them"))
        .with_doc(
            "The body of \"POST /v1/entries/batch\": at most 200 operations, applied in "
            "one transaction; the answer holds one result per operation, in order.");
  }
  friend bool operator==(const BatchCommit&, const BatchCommit&) = default;
};

// ---------------------------------------------------------------------------------------
// Workspace administration (documented records that no call of the client carries)

// A deleted workspace that can still be restored.
struct DeletedWorkspace {
  Uuid id;
  std::string name;
  Timestamp deleted_at;
  // Absence must not be treated as a time already reached. A workspace deleted on 1 March would
  // normally show 8 March here, and one that is retained shows nothing.
  std::optional<Timestamp> purge_at;  // absent: retained, never purged

  static constexpr auto json() {
    using R = DeletedWorkspace;
    return json::record<R>(
               "DeletedWorkspace", json::field("id", &R::id).with_doc("the workspace's id"),
               json::field("name", &R::name).with_doc("the workspace's name"),
               json::field("deleted_at", &R::deleted_at).with_doc("when the workspace was deleted"),
               json::field("purge_at", &R::purge_at)
                   .with_doc("when the workspace will be deleted for good, normally 7 days after "
                             "deleted_at; null: retained (legal hold or retention)"))
        .with_doc("A deleted workspace that can still be restored.");
  }
  friend bool operator==(const DeletedWorkspace&, const DeletedWorkspace&) = default;
};

// The answer of "GET /v1/workspaces/deleted".
struct DeletedWorkspaceList {
  Status status = Status::Ok;
  // These records have no root_entry_id, so the tree of a deleted workspace cannot be listed from
  // this answer.
  std::vector<DeletedWorkspace> workspaces;

  static constexpr auto json() {
    using R = DeletedWorkspaceList;
    return json::record<R>("DeletedWorkspaceList",
                           json::field("status", &R::status).with_doc("the outcome word"),
                           json::field("workspaces", &R::workspaces)
                               .with_doc("the deleted workspaces that can still be restored"));
  }
  friend bool operator==(const DeletedWorkspaceList&, const DeletedWorkspaceList&) = default;
};

// The body that creates a workspace.
struct CreateWorkspace {
  std::string name;

  static constexpr auto json() {
    using R = CreateWorkspace;
    return json::record<R>("CreateWorkspace",
                           json::field("name", &R::name).with_doc("the workspace's name"))
        .with_doc("Creates a workspace.");
  }
  friend bool operator==(const CreateWorkspace&, const CreateWorkspace&) = default;
};

// The body that renames a workspace.
struct RenameWorkspace {
  // Same shape as CreateWorkspace, but a separate type, so a function that takes one body does not
  // accept the other by mistake.
  std::string name;

  static constexpr auto json() {
    using R = RenameWorkspace;
    return json::record<R>("RenameWorkspace",
                           json::field("name", &R::name).with_doc("the workspace's new name"))
        .with_doc("Renames a workspace.");
  }
  friend bool operator==(const RenameWorkspace&, const RenameWorkspace&) = default;
};

// The body of "PUT /v1/workspaces/{id}/search-settings".
struct SearchSettings {
  // Read and written with a plain field, unlike Workspace::content_search, where a missing key
  // stands for false: a body that changes the setting has to state the value.
  bool content_search = false;

  static constexpr auto json() {
    using R = SearchSettings;
    return json::record<R>("SearchSettings",
                           json::field("content_search", &R::content_search)
                               .with_doc("whether search also looks inside text files"))
        .with_doc(
            "Switches content search of one workspace on or off; turning it off deletes "
            "the index at once.");
  }
  friend bool operator==(const SearchSettings&, const SearchSettings&) = default;
};

// The body that restores an entry to one of its versions.
struct RestoreEntry {
  // Restoring does not turn the numbering back. With version 3 current and version 1 asked for,
  // the entry gets a new version above 3 with the content of 1. With version 4 deleted by
  // tombstone 5 and nothing set here, it gets the content of 4 under a number above 5.
  std::optional<std::int64_t> version;

  static constexpr auto json() {
    using R = RestoreEntry;
    return json::record<R>("RestoreEntry",
                           json::field("version", &R::version)
                               .with_doc("the per-entry version number to restore; without it "
                                         "a deleted entry gets the version it had before the "
                                         "delete"))
        .with_doc(
            "Restores an entry to one of its versions, as a new version with that "
            "version's content.");
  }
  friend bool operator==(const RestoreEntry&, const RestoreEntry&) = default;
};

}  // namespace vesk::types
