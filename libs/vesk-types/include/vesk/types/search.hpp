/*
 * Models a search as a request record and a page record, with nested records for the individual
 * results. Each record keeps its members and its wire description side by side: json() returns a
 * table of keys, member pointers and texts, which the schema templates expand at compile time.
 * Paging links the two ends, since the cursor that a page hands out goes back into the next query.
 * The records hold plain values and check no limits themselves; the limits are stated in the
 * description texts.
 */
#pragma once

// Search: the filters of a search and the pages of results (documented records that no call
// of the client carries).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/types/error.hpp"
#include "vesk/types/fs.hpp"
#include "vesk/types/json.hpp"
#include "vesk/types/uuid.hpp"

namespace vesk::types {

// The search filters; each field is one query parameter of the same name.
struct SearchQuery {
  std::string q;
  std::optional<std::string> kind;
  std::optional<Uuid> under;
  // A present 0 differs from an absent bound, so test whether the optional holds a value rather
  // than whether the number is zero.
  std::optional<std::int64_t> min_size;
  std::optional<std::int64_t> max_size;
  // Because this is a string, equality compares spelling and not instants: 2024-01-01T00:00:00Z
  // and 2024-01-01T01:00:00+01:00 are the same moment but make two queries unequal.
  std::optional<std::string> modified_after;   // RFC 3339 text, held as text
  std::optional<std::string> modified_before;  // RFC 3339 text, held as text
  std::optional<Uuid> author;
  std::optional<std::string> by;
  std::optional<std::string> cursor;
  std::optional<std::int64_t> limit;

  static constexpr auto json() {
    using R = SearchQuery;
    // The key literals are the wire names and are independent of the member names, so renaming a
    // member leaves the wire unchanged while editing a literal changes it. The schema builder
    // evaluates this table as a constant, so whatever is added here must be usable in a constant
    // expression.
    return json::record<R>(
               "SearchQuery",
               json::field("q", &R::q)
                   .with_doc(
                       "the query: 1 to 200 characters and at most 8 words; each word is matched "
                       "anywhere in an entry's name, ignoring case; with a \"/\" its last part is "
                       "matched against names and the whole query against paths"),
               json::field("kind", &R::kind)
                   .with_doc("only entries of this kind: \"file\" or "
                             "\"dir\""),
               json::field("under", &R::under)
                   .with_doc("only entries inside this folder, at any depth"),
               json::field("min_size", &R::min_size)
                   .with_doc("smallest size in bytes; a condition on files"),
               json::field("max_size", &R::max_size)
                   .with_doc("largest size in bytes; a condition on files"),
               json::field("modified_after", &R::modified_after)
                   .with_doc("only entries changed at or after this RFC 3339 time"),
               json::field("modified_before", &R::modified_before)
                   .with_doc("only entries changed before this RFC 3339 time"),
               json::field("author", &R::author)
                   .with_doc("only entries whose current version was made by this user"),
               json::field("by", &R::by)
                   .with_doc(
                       "\"agent\": only entries whose current version came from an agent session; "
                       "\"person\": only entries whose current version did not"),
               json::field("cursor", &R::cursor)
                   .with_doc("the next_cursor of the previous page; absent for the first page"),
               json::field("limit", &R::limit)
                   .with_doc("the largest number of results on one page, 1 to 200; 50 when "
                             "absent"))
        .with_doc("The search filters, given as query parameters of the same names.");
  }
  // Compares member by member; an absent optional is unequal to a present one, even one that holds
  // an empty string or zero.
  friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
};

// What the query matched.
enum class SearchMatch : std::uint8_t { Name, Path, Content };

// Index equals enumerator value: Name 0, Path 1, Content 2. Inserting an enumerator in the middle
// means inserting its word at the same place.
inline constexpr std::array<std::string_view, 3> kSearchMatchWords = {"name", "path", "content"};
constexpr std::span<const std::string_view> json_words(SearchMatch) { return kSearchMatchWords; }
// There is no json_doc for this enumeration, which is allowed: the schema builder tests for it and
// passes an empty text when it is missing.
constexpr std::string_view json_name(SearchMatch) { return "SearchMatch"; }

// One result: the entry, where it is, and how it matched.
struct SearchHit {
  Entry entry;
  std::string path;
  std::string workspace_name;
  SearchMatch match = SearchMatch::Name;

  static constexpr auto json() {
    using R = SearchHit;
    // The match field becomes a reference to the SearchMatch schema, and its text here describes
    // the field, not the enumeration.
    return json::record<R>(
               "SearchHit", json::field("entry", &R::entry).with_doc("the entry"),
               json::field("path", &R::path)
                   .with_doc("the entry's path inside its workspace, built from the current "
                             "names of the entry and its ancestors, as \"docs/plan.md\""),
               json::field("workspace_name", &R::workspace_name)
                   .with_doc("the name of the workspace the entry lies in"),
               json::field("match", &R::match)
                   .with_doc("how the entry matched: its name, its path, or the words of a text "
                             "file's content (only where the workspace's content_search is on)"))
        .with_doc("One search result.");
  }
  // Defaulted, so it depends on Entry being comparable; if Entry lost its operator==, this one
  // would be deleted.
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// The answer of both search paths: one page of results.
struct SearchPage {
  Status status = Status::Ok;
  std::vector<SearchHit> results;
  // Page until this is absent, not until a page looks short: with a limit of 50, a page of 12
  // results can still carry a cursor.
  std::optional<std::string> next_cursor;

  static constexpr auto json() {
    using R = SearchPage;
    // Collecting schemas looks through the vector, so SearchHit is found as a referenced record.
    // Gathering SearchPage yields SearchPage, Status, SearchHit, then Entry and SearchMatch: the
    // direct references of a record come first, and what those bring follows.
    return json::record<R>(
               "SearchPage",
               json::field("status", &R::status).with_doc("the coarse outcome of the request"),
               json::field("results", &R::results).with_doc("the results of this page, best first"),
               json::field("next_cursor", &R::next_cursor)
                   .with_doc("the position of the next page, passed back as cursor; absent when "
                             "no page follows (a page may hold fewer than limit results and "
                             "still have one)"))
        .with_doc("One page of search results.");
  }
  friend bool operator==(const SearchPage&, const SearchPage&) = default;
};

}  // namespace vesk::types
