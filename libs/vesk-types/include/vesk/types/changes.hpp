/*
 * Holds the two records in which a client receives a workspace's change log, each with the table
 * that ties its members to JSON keys. A reader keeps one number, sends it as since, applies the
 * rows of the page in list order, then stores next_since and asks again while has_more is true.
 * The rows borrow EntryKind from the entry records and the page borrows Status from the error
 * records. Both records are plain values that compare member by member.
 */
#pragma once

// The change feed: one page of a workspace's change log and its rows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/types/error.hpp"
#include "vesk/types/fs.hpp"
#include "vesk/types/json.hpp"
#include "vesk/types/time.hpp"
#include "vesk/types/uuid.hpp"

namespace vesk::types {

// One entry changed by one commit.
struct Change {
  // A folder delete that touches the folder and two files gives three rows with one seq, so seq
  // alone does not identify a row.
  std::int64_t seq = 0;
  Uuid entry_id;
  // Held as text rather than as an enumeration so that an unknown word still reads; code that
  // branches on it needs a case for other words.
  std::string op;  // "create", "write", "move", "delete", "restore" or any other word
  Uuid version_id;
  std::int64_t version_number = 0;
  EntryKind kind = EntryKind::File;
  Uuid parent_id;
  std::string name;
  // The three author ids are separate optionals, so the presence of one says nothing about the
  // others.
  std::optional<Uuid> author_user_id;
  std::optional<Uuid> author_device_id;
  std::optional<Uuid> author_agent_session_id;
  Timestamp created_at;

  // Pairs each key with a pointer to its member. A new member needs a field here too, or it is
  // compared by operator== but not carried in JSON.
  static constexpr auto json() {
    using R = Change;
    return json::record<R>(
               "Change",
               json::field("seq", &R::seq)
                   .with_doc(
                       "change-log sequence number of the commit; all rows of one commit carry the "
                       "same value"),
               json::field("entry_id", &R::entry_id).with_doc("the entry that the commit changed"),
               json::field("op", &R::op)
                   .with_doc("what the commit did to the entry: \"create\", \"write\", \"move\", "
                             "\"delete\" or \"restore\""),
               json::field("version_id", &R::version_id)
                   .with_doc("id of the entry's version as of this change"),
               json::field("version_number", &R::version_number).with_doc("number of that version"),
               json::field("kind", &R::kind).with_doc("the entry's kind"),
               json::field("parent_id", &R::parent_id)
                   .with_doc("the entry's parent folder as of this change"),
               json::field("name", &R::name).with_doc("the entry's name as of this change"),
               json::field("author_user_id", &R::author_user_id)
                   .with_doc("the user who made the commit, when known"),
               json::field("author_device_id", &R::author_device_id)
                   .with_doc("the device from which the commit was made, when known"),
               json::field("author_agent_session_id", &R::author_agent_session_id)
                   .with_doc("the agent session that made the commit, when it was made through "
                             "one"),
               json::field("created_at", &R::created_at).with_doc("when the commit was made"))
        .with_doc(
            "One entry changed by one commit. A commit has one seq; a folder delete or "
            "restore has one row per entry touched, all with the same seq.");
  }
  friend bool operator==(const Change&, const Change&) = default;
};

// The answer of "GET /v1/workspaces/{id}/changes": one page of the log after `since`.
struct ChangesPage {
  Status status = Status::Ok;
  std::vector<Change> changes;
  // Asked with since 40 and given rows 41, 42 and 42, this is 42; with nothing newer it is 40
  // again, so it can be stored in both cases.
  std::int64_t next_since = 0;
  bool has_more = false;  // required: no default
  // Can be ahead of next_since while pages remain. Passing it back as since would skip the rows in
  // between.
  std::int64_t last_seq = 0;

  static constexpr auto json() {
    using R = ChangesPage;
    return json::record<R>(
               "ChangesPage", json::field("status", &R::status).with_doc("the answer's status"),
               json::field("changes", &R::changes)
                   .with_doc("the rows of this page, to be applied in list order"),
               json::field("next_since", &R::next_since)
                   .with_doc("the last seq in this page, or the since asked for when nothing "
                             "new followed it; pass it back as since"),
               json::field("has_more", &R::has_more)
                   .with_doc("more rows follow this page; ask again with since set to "
                             "next_since"),
               json::field("last_seq", &R::last_seq)
                   .with_doc("the workspace's latest seq at the time of the answer"))
        .with_doc(
            "The answer of the changes call. Pages end on a whole commit; keep next_since, "
            "pass it back as since and keep paging while has_more.");
  }
  friend bool operator==(const ChangesPage&, const ChangesPage&) = default;
};

}  // namespace vesk::types
