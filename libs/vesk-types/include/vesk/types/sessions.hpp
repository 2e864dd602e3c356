/*
 * Describes how changes are recorded in an agent session and how the session is later reported,
 * with three enumerations shared between the two sides. A recorded change answers with an id, and
 * later requests use that id to address the same change or to place something inside a folder it
 * created. The reporting records nest: a response or list holds sessions, and a response also
 * holds the merged changes. Each record's json() table supplies wire keys, order and description
 * texts to the schema templates, while the enumerations supply theirs through free functions found
 * by argument type.
 */
#pragma once

// Agent session records: recording a change in a running session and its answer, and the
// documented records of the session interface that the client neither sends nor reads.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/types/error.hpp"
#include "vesk/types/json.hpp"
#include "vesk/types/time.hpp"
#include "vesk/types/uuid.hpp"

namespace vesk::types {

// The operation of a session change.
enum class SessionOp : std::uint8_t { Create, Write, Move, Delete };

// Position must match the enumerator's value: Move is 2 and \"move\" is at index 2. With too few
// words the array would still compile and end in empty words, so extend both lists together.
inline constexpr std::array<std::string_view, 4> kSessionOpWords = {"create", "write", "move",
                                                                    "delete"};
// The argument's value is ignored; its type alone selects the overload. The returned span stays
// valid because the array has static storage.
constexpr std::span<const std::string_view> json_words(SessionOp) { return kSessionOpWords; }
constexpr std::string_view json_name(SessionOp) { return "SessionOp"; }
constexpr std::string_view json_doc(SessionOp) { return "The operation of a session change."; }

// Outcome of a session change once it has landed.
enum class ChangeResult : std::uint8_t { Applied, Branched, NameConflict, NotFound, Invalid, Held };

// The order follows the enumerators, so NameConflict (2) pairs with \"name_conflict\". The words
// use underscores where the enumerators use capitals, so one cannot be derived from the other by
// lowercasing alone.
inline constexpr std::array<std::string_view, 6> kChangeResultWords = {
    "applied", "branched", "name_conflict", "not_found", "invalid", "held"};
constexpr std::span<const std::string_view> json_words(ChangeResult) { return kChangeResultWords; }
constexpr std::string_view json_name(ChangeResult) { return "ChangeResult"; }
constexpr std::string_view json_doc(ChangeResult) {
  return "Outcome of a session change once it has landed.";
}

// State of an agent session.
enum class SessionStatus : std::uint8_t { Running, Landing, Landed, NeedsReview, Discarded };

// Also in enumerator order: NeedsReview is 3 and \"needs_review\" is at index 3. Reordering either
// list alone would pair states with the wrong words.
inline constexpr std::array<std::string_view, 5> kSessionStatusWords = {
    "running", "landing", "landed", "needs_review", "discarded"};
constexpr std::span<const std::string_view> json_words(SessionStatus) {
  return kSessionStatusWords;
}
constexpr std::string_view json_name(SessionStatus) { return "SessionStatus"; }
constexpr std::string_view json_doc(SessionStatus) { return "State of an agent session."; }

// The body of POST /v1/agent-sessions/{id}/changes: a folder create, a move or rename, or a
// delete. `client_key` is left out when absent; every other absent field is written as null.
struct RecordChange {
  // Defaults to Create (value 0), so a move or delete has to set this explicitly. Write belongs to
  // the shared enumeration, but file content comes in as an upload and not through this body.
  SessionOp op{};
  // The target is named either here or in change_id, depending on whether it is on the main line
  // or came from this session. Deleting a main-line entry sets entry_id and base_version; deleting
  // a folder made in the session sets change_id.
  std::optional<Uuid> entry_id;
  std::optional<Uuid> change_id;
  std::optional<std::int64_t> base_version;
  std::optional<Uuid> parent_id;
  // Takes the id of the change that created the folder. To create \"b\" inside a new folder \"a\",
  // first record the create of \"a\", then send the change_id from that answer here with the name
  // \"b\".
  std::optional<Uuid> parent_change_id;
  std::optional<std::string> name;
  std::optional<std::string> kind;
  // A retry has to repeat the key of the first attempt; with a new key it no longer matches the
  // change already made.
  std::optional<std::string> client_key;

  static constexpr auto json() {
    using R = RecordChange;
    // The table order is the wire order. The other optional fields use json::field and appear as
    // null when absent; client_key uses field_omit_absent, so its key disappears altogether.
    // Swapping one helper for the other changes the body that is sent.
    return json::record<R>(
               "RecordChange", json::field("op", &R::op).with_doc("What the change does."),
               json::field("entry_id", &R::entry_id)
                   .with_doc("Target of a move or delete when it is an entry of the main "
                             "line."),
               json::field("change_id", &R::change_id)
                   .with_doc("Target of a move or delete when it is something this session "
                             "created or already changed (the `id` of a `SessionChange`)."),
               json::field("base_version", &R::base_version)
                   .with_doc("With `entry_id`: the version number the agent's copy came from."),
               json::field("parent_id", &R::parent_id)
                   .with_doc("Destination folder of a create or move when it is on the main "
                             "line."),
               json::field("parent_change_id", &R::parent_change_id)
                   .with_doc("Destination folder of a create or move when it is a folder "
                             "created in this session."),
               json::field("name", &R::name)
                   .with_doc("Name of the created entry, or the new name of a move or rename."),
               json::field("kind", &R::kind)
                   .with_doc("For creates only \"dir\" (files arrive as uploads)."),
               json::field_omit_absent("client_key", &R::client_key)
                   .with_doc("For creates: a retry with the same key returns the change made "
                             "the first time; 1 to 255 characters."))
        .with_doc(
            "Records a folder create, a move or rename, or a delete in an agent session; "
            "file content arrives as an upload that carries `agent_session_id`.");
  }
};

// The answer of POST /v1/agent-sessions/{id}/changes.
struct ChangeResponse {
  // The braces give the enumeration a defined zero value; without them a default-initialised
  // response would hold an indeterminate one.
  Status status{};
  std::optional<ErrorCode> code;
  std::optional<std::string> message;
  // An absent id does not by itself mean failure: deleting something the session had created
  // leaves no change to point at. Judge the outcome by status, and check this before using it as a
  // later target.
  std::optional<Uuid> change_id;

  static constexpr auto json() {
    using R = ChangeResponse;
    // The optional code becomes a choice between null and a reference to the ErrorCode schema, and
    // its description is put on the reference.
    return json::record<R>(
        "ChangeResponse", json::field("status", &R::status).with_doc("Coarse outcome."),
        json::field("code", &R::code).with_doc("Detailed error code."),
        json::field("message", &R::message).with_doc("Human-readable explanation."),
        json::field("change_id", &R::change_id)
            .with_doc("The id of the recorded change; absent when a delete dropped something "
                      "the session had created."));
  }
};

// ---------------------------------------------------------------------------------------
// Schema only.

// The body of POST /v1/agent-sessions.
struct StartSession {
  Uuid workspace_id;
  std::string agent_name;
  std::optional<std::string> command;
  std::optional<std::string> task;

  static constexpr auto json() {
    using R = StartSession;
    // The length limits are given in the texts only; the members are ordinary strings, and
    // building the record checks nothing. The Uuid member is what gives workspace_id the \"uuid\"
    // format in its schema.
    return json::record<R>(
        "StartSession",
        json::field("workspace_id", &R::workspace_id).with_doc("The workspace the agent works in."),
        json::field("agent_name", &R::agent_name)
            .with_doc("The agent as people will read it, such as \"my-script\"; 1 to 200 "
                      "characters."),
        json::field("command", &R::command)
            .with_doc("The command line that was run, for the record; up to 2,000 characters."),
        json::field("task", &R::task)
            .with_doc("What the agent was asked to do; up to 2,000 characters."));
  }
};

// One session as reported to readers, used both on its own in SessionResponse and as the element
// type of SessionList, so a change to its fields alters both answers.
struct AgentSession {
  Uuid id;
  Uuid workspace_id;
  // The person and the device are each an id with a separate name, and all four are optional
  // independently. Code that shows a name cannot assume one because the id is present.
  std::optional<Uuid> user_id;
  std::optional<std::string> user_name;
  std::optional<Uuid> device_id;
  std::optional<std::string> device_name;
  std::string agent_name;
  std::optional<std::string> command;
  std::optional<std::string> task;
  std::int64_t base_seq = 0;
  SessionStatus status{};
  // The total that the next three counts divide up. With 5 changes, 3 applied, 1 branched and 0
  // unapplied, 5 - 3 - 1 - 0 = 1 change has not landed yet.
  std::int64_t change_count = 0;
  std::int64_t applied_count = 0;
  std::int64_t branched_count = 0;
  std::int64_t unapplied_count = 0;
  Timestamp created_at;
  std::optional<Timestamp> landed_at;
  std::optional<Timestamp> ended_at;

  static constexpr auto json() {
    using R = AgentSession;
    // The counters and base_seq are signed 64-bit members, so their schemas are integers of format
    // int64 without a minimum; an unsigned member would add a minimum of 0.
    return json::record<R>(
        "AgentSession", json::field("id", &R::id).with_doc("The session."),
        json::field("workspace_id", &R::workspace_id).with_doc("The workspace."),
        json::field("user_id", &R::user_id).with_doc("Id of the person who ran it."),
        json::field("user_name", &R::user_name)
            .with_doc("That person as named in the organisation."),
        json::field("device_id", &R::device_id).with_doc("Id of the device it ran on."),
        json::field("device_name", &R::device_name)
            .with_doc("The device's name (desktop app or command-line tool)."),
        json::field("agent_name", &R::agent_name)
            .with_doc("The agent as people will read it; 1 to 200 characters."),
        json::field("command", &R::command)
            .with_doc("The command line that was run; up to 2,000 characters."),
        json::field("task", &R::task)
            .with_doc("What the agent was asked to do; up to 2,000 characters."),
        json::field("base_seq", &R::base_seq)
            .with_doc("The workspace's change-log sequence number when the session started."),
        json::field("status", &R::status).with_doc("The session's state."),
        json::field("change_count", &R::change_count).with_doc("Changes recorded in the session."),
        json::field("applied_count", &R::applied_count)
            .with_doc("Of those, after landing: on the main line."),
        json::field("branched_count", &R::branched_count)
            .with_doc("Of those, after landing: kept as a branch for review."),
        json::field("unapplied_count", &R::unapplied_count)
            .with_doc("Of those, after landing: neither (name taken, target gone); the rest "
                      "have not landed yet."),
        json::field("created_at", &R::created_at).with_doc("Creation time."),
        json::field("landed_at", &R::landed_at).with_doc("Landing time."),
        json::field("ended_at", &R::ended_at).with_doc("End time."));
  }
};

// One entry's change in a session: the latest operation merged with the earlier ones.
struct SessionChange {
  Uuid id;
  // This is the merged operation, not necessarily the last one requested: a write followed by a
  // rename stays Write, and the rename shows up as a present name.
  SessionOp op{};
  std::optional<Uuid> entry_id;
  std::optional<std::string> path;
  std::optional<std::int64_t> base_version;
  std::optional<Uuid> parent_id;
  std::optional<Uuid> parent_change_id;
  std::optional<std::string> name;
  std::optional<std::string> kind;
  std::optional<std::int64_t> size;
  // Absent until the change has landed, which keeps \"no outcome yet\" apart from Applied, the
  // enumerator with value 0. Replacing the optional with a plain value would make an unlanded
  // change look applied.
  std::optional<ChangeResult> result;
  std::optional<Uuid> result_entry_id;
  std::optional<Uuid> result_version_id;
  std::optional<Uuid> result_conflict_id;
  Timestamp updated_at;

  static constexpr auto json() {
    using R = SessionChange;
    // Two enumerations are referenced here in different ways: op is a plain reference, while
    // result, being optional, becomes a choice between null and a reference.
    return json::record<R>(
               "SessionChange",
               json::field("id", &R::id)
                   .with_doc("Address of this change (the `change_id` of later calls)."),
               json::field("op", &R::op).with_doc("The merged operation."),
               json::field("entry_id", &R::entry_id)
                   .with_doc("The main-line entry changed; absent for something created in the "
                             "session."),
               json::field("path", &R::path)
                   .with_doc("Where the change puts the entry in the session's view of the "
                             "workspace, such as \"docs/a.md\"."),
               json::field("base_version", &R::base_version)
                   .with_doc("The version the agent's copy was derived from."),
               json::field("parent_id", &R::parent_id)
                   .with_doc("Destination folder: a main-line entry, or a folder created in "
                             "this session."),
               json::field("parent_change_id", &R::parent_change_id)
                   .with_doc("Destination folder when it was created in this session."),
               json::field("name", &R::name).with_doc("New name (create or rename)."),
               json::field("kind", &R::kind).with_doc("\"file\" or \"dir\" (creates)."),
               json::field("size", &R::size)
                   .with_doc("Size of the staged content (creates of files, writes)."),
               json::field("result", &R::result).with_doc("Set once landed."),
               json::field("result_entry_id", &R::result_entry_id)
                   .with_doc("Entry id of the landed result."),
               json::field("result_version_id", &R::result_version_id)
                   .with_doc("Version id of the landed result."),
               json::field("result_conflict_id", &R::result_conflict_id)
                   .with_doc("Conflict id of the landed result."),
               json::field("updated_at", &R::updated_at).with_doc("Time of the row's last update."))
        .with_doc(
            "One entry's change in a session, holding the latest operation merged with "
            "the earlier ones (a write followed by a rename is one \"write\" row that "
            "carries a `name`).");
  }
};

// Combines one session with its changes. Gathering its schemas gives SessionResponse, Status,
// AgentSession and SessionChange, followed by SessionStatus, SessionOp and ChangeResult.
struct SessionResponse {
  Status status{};
  AgentSession session;
  // A vector and not an optional, so a session without changes is an empty list rather than an
  // absent one.
  std::vector<SessionChange> changes;

  static constexpr auto json() {
    using R = SessionResponse;
    return json::record<R>("SessionResponse", json::field("status", &R::status),
                           json::field("session", &R::session), json::field("changes", &R::changes))
        .with_doc("A session and its changes.");
  }
};

// One page of sessions without their changes. Gathered together with SessionResponse it repeats
// Status, AgentSession and SessionStatus in the collection; the OpenAPI document keeps the first
// schema of each name.
struct SessionList {
  Status status{};
  std::vector<AgentSession> sessions;
  // The end of the list is marked by absence, so a reader should test whether a value is present
  // and not whether sessions is empty.
  std::optional<std::string> next_cursor;

  static constexpr auto json() {
    using R = SessionList;
    return json::record<R>(
        "SessionList", json::field("status", &R::status), json::field("sessions", &R::sessions),
        json::field("next_cursor", &R::next_cursor)
            .with_doc("Passed as `cursor` to get the next page; absent on the last page."));
  }
};

}  // namespace vesk::types
