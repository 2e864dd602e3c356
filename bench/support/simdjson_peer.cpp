/*
 * Reads one change-feed page into ChangesPage along two simdjson routes, so that both do the same
 * work for the same result. The constructor stores the body and the parsers, and each read starts
 * again from that stored body. Both routes walk the page's top-level fields and hand the fields of
 * each change to one shared filler, passing it small readers for their own value type. Keys that
 * neither knows are passed over, and a simdjson error ends the process.
 */
#include "simdjson_peer.hpp"

#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace vesk::bench {
namespace {

using types::ChangesPage;
using types::Status;
using types::Timestamp;
using types::Uuid;
namespace json = types::json;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "simdjson peer: %s\n", what);
  std::abort();
}

// Turns a simdjson result into its plain value, aborting on a missing value or a wrong type, so
// the readers need no error paths.
template <class T>
T got(simdjson::simdjson_result<T>&& r) {
  T v;
  if (std::move(r).get(v) != simdjson::SUCCESS) die("a value did not read");
  return v;
}

template <class T, class E>
T must(std::expected<T, E> v) {
  if (!v) die("a field did not read");
  return std::move(*v);
}

// One field of a change from either interface: `text(v)`, `integer(v)` and `is_null(v)` read
// its value.
template <class Value, class Text, class Integer, class IsNull>
void fill_field(types::Change& r, std::string_view k, Value& v, Text text, Integer integer,
                IsNull is_null) {
  auto uuid = [&] { return must(Uuid::parse(text(v))); };
  // Only the three author fields go through this, so only they may be null; a null in another UUID
  // field aborts in `text`. The null test comes first because On-Demand consumes the value when it
  // reads the string.
  auto opt_uuid = [&]() -> std::optional<Uuid> {
    if (is_null(v)) return std::nullopt;
    return uuid();
  };
  if (k == "seq") r.seq = integer(v);
  else if (k == "entry_id") r.entry_id = uuid();
  else if (k == "op") r.op = text(v);
  else if (k == "version_id") r.version_id = uuid();
  else if (k == "version_number") r.version_number = integer(v);
  else if (k == "kind") r.kind = *json::from_word<types::EntryKind>(text(v));
  else if (k == "parent_id") r.parent_id = uuid();
  else if (k == "name") r.name = text(v);
  else if (k == "author_user_id") r.author_user_id = opt_uuid();
  else if (k == "author_device_id") r.author_device_id = opt_uuid();
  else if (k == "author_agent_session_id") r.author_agent_session_id = opt_uuid();
  else if (k == "created_at") r.created_at = must(Timestamp::parse(text(v)));
}

}  // namespace

struct SimdjsonPages::Parsers {
  // simdjson may read past the end of the JSON, so the body is held with padding behind it.
  simdjson::padded_string body;
  simdjson::dom::parser dom;
  simdjson::ondemand::parser on_demand;
};

SimdjsonPages::SimdjsonPages(std::string_view body)
    : parsers_(std::make_unique<Parsers>()) {
  parsers_->body = simdjson::padded_string(body);
}

SimdjsonPages::~SimdjsonPages() = default;

ChangesPage SimdjsonPages::dom() {
  using simdjson::dom::element;
  // The whole document is parsed here, before any field is looked at. The elements point into the
  // parser's own memory and hold only until its next parse.
  const element doc = got(parsers_->dom.parse(parsers_->body));
  auto text = [](const element& v) { return got(v.get_string()); };
  auto integer = [](const element& v) { return got(v.get_int64()); };
  auto is_null = [](const element& v) { return v.is_null(); };
  ChangesPage page;
  for (auto field : got(doc.get_object())) {
    const std::string_view k = field.key;
    if (k == "status") {
      page.status = *json::from_word<Status>(text(field.value));
    } else if (k == "next_since") {
      page.next_since = integer(field.value);
    } else if (k == "has_more") {
      page.has_more = got(field.value.get_bool());
    } else if (k == "last_seq") {
      page.last_seq = integer(field.value);
    } else if (k == "changes") {
      const auto list = got(field.value.get_array());
      // The DOM already knows the array's length, so the changes are allocated once.
      page.changes.reserve(list.size());
      for (element c : list) {
        auto& r = page.changes.emplace_back();
        for (auto f : got(c.get_object())) fill_field(r, f.key, f.value, text, integer, is_null);
      }
    }
  }
  return page;
}

// Parses while walking: each value must be read before the loop moves on, since the document is a
// single forward pass.
ChangesPage SimdjsonPages::on_demand() {
  using simdjson::ondemand::value;
  simdjson::ondemand::document doc;
  if (parsers_->on_demand.iterate(parsers_->body).get(doc) != simdjson::SUCCESS) {
    die("the document did not read");
  }
  auto text = [](value& v) { return got(v.get_string()); };
  auto integer = [](value& v) { return got(v.get_int64()); };
  auto is_null = [](value& v) { return got(v.is_null()); };
  ChangesPage page;
  for (auto field : got(doc.get_object())) {
    // The key has to be taken before the value, because asking for the value moves the parser past
    // the key.
    const std::string_view k = got(field.unescaped_key());
    value v = got(field.value());
    if (k == "status") {
      page.status = *json::from_word<Status>(text(v));
    } else if (k == "next_since") {
      page.next_since = integer(v);
    } else if (k == "has_more") {
      page.has_more = got(v.get_bool());
    } else if (k == "last_seq") {
      page.last_seq = integer(v);
    } else if (k == "changes") {
      // No reserve here: counting the elements would take an extra scan of the array.
      for (auto c : got(v.get_array())) {
        auto& r = page.changes.emplace_back();
        for (auto f : got(c.get_object())) {
          const std::string_view fk = got(f.unescaped_key());
          value fv = got(f.value());
          fill_field(r, fk, fv, text, integer, is_null);
        }
      }
    }
  }
  return page;
}

}  // namespace vesk::bench
