// Reading a change-feed page of 50,000 rows (about 20 MB) into typed records (ChangesPage),
// once with ASCII file names and once with non-ASCII ones: our reader beside its peers, each
// reading the same document into the same records (UUIDs, timestamps and kinds parsed by the same
// functions, every field matched by its key whatever the order), in turn round by round
// (support/rounds.hpp):
//   - nlohmann-json parsed to a document, then the fields taken from it;
//   - nlohmann-json's SAX interface, the records filled as the events come;
//   - simdjson's DOM and its On-Demand interface, each with one parser kept across rounds (as
//     they are meant to be used), reading a padded copy of the document made beforehand (not
//     timed); see support/simdjson_peer.hpp.
// Each peer's page is checked once to equal ours before the timing. The CPU time is this
// thread's.
//
//   ./build/release/bench/json_bench          (VESK_BENCH_ROUNDS=15)

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>

#include "support/rounds.hpp"
#include "vesk/types/changes.hpp"
#include "vesk/types/json.hpp"

#ifdef VESK_HAVE_SIMDJSON
#include "support/simdjson_peer.hpp"
#endif

namespace {

using namespace vesk::types;

using Row = Change;
using Page = ChangesPage;
using Kind = EntryKind;

// Used twice: make_body writes this many rows, and compare refuses to time anything unless our
// reader returns exactly as many.
constexpr std::size_t kRows = 50'000;

// Builds the document from a constant seed, so the body is the same in each round and each run.
// The two variants draw the same ids and differ only in the names: "Отчёт 会議" takes 17 bytes in
// UTF-8 against 6 for "report", which adds 11 bytes a row, 0.55 MB over 50,000 rows.
std::string make_body(bool non_ascii) {
  std::mt19937_64 rng(7);
  // Each byte is the low 8 bits of its own draw. No version or variant bits are set, so
  // Uuid::parse has to accept ids without them.
  auto id = [&] {
    Uuid u;
    for (auto& b : u.bytes) b = static_cast<std::uint8_t>(rng());
    return u.to_string();
  };
  static const char* kOps[] = {"create", "write", "move", "delete", "restore"};
  std::string s = R"({"status":"ok","changes":[)";
  for (std::size_t i = 0; i < kRows; ++i) {
    if (i) s += ',';
    // Doubled braces are fmt's escape for a literal one. The remainders keep the date valid for
    // any i: row 1 gets seq 1001, op "write", version 2, kind "file" and
    // 2026-11-02T01:01:07.000001Z. The author brings its own quotes in the argument, because on
    // every third row, from row 0, it is a bare null instead.
    s += fmt::format(
        R"({{"seq":{},"entry_id":"{}","op":"{}","version_id":"{}","version_number":{},)"
        R"("kind":"{}","parent_id":"{}","name":"{}-{} final.txt",)"
        R"("author_user_id":{},"author_device_id":null,"author_agent_session_id":null,)"
        R"("created_at":"2026-11-{:02}T{:02}:{:02}:{:02}.{:06}Z"}})",
        1000 + i, id(), kOps[i % 5], id(), 1 + i % 40, i % 7 ? "file" : "dir", id(),
        non_ascii ? "Отчёт 会議" : "report", i, i % 3 ? "\"" + id() + "\"" : std::string("null"),
        1 + i % 28, i % 24, i % 60, (i * 7) % 60, i % 1'000'000);
  }
  // These totals are constants, not derived from kRows. The last row has seq 1000 + 49,999 =
  // 50,999, just below next_since.
  s += R"(],"next_since":51000,"has_more":true,"last_seq":99999})";
  return s;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Unwraps a parse result by moving the value out, and ends the process on an error, so a peer
// can't go on with a field it failed to read.
template <class T, class E>
T must(std::expected<T, E> v) {
  if (!v) die("a field did not read");
  return std::move(*v);
}

// Its result is what compare measures the peers' pages against, so a failure here ends the run
// with the reader's own message.
Page read_ours(std::string_view body) {
  auto page = json::read<Page>(body);
  if (!page) die(page.error().to_string().c_str());
  return std::move(*page);
}

// --- nlohmann-json, document ---------------------------------------------------------------

Uuid uuid_of(const nlohmann::json& j) { return must(Uuid::parse(j.get_ref<const std::string&>())); }
// Only a JSON null becomes an empty optional. A string that is no UUID still ends the run, and any
// other type makes get_ref throw.
std::optional<Uuid> opt_uuid_of(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  return uuid_of(j);
}

// Malformed text makes parse throw, and nothing here catches it. Keys without a branch are skipped
// at both levels.
Page read_nlohmann_dom(std::string_view body) {
  auto doc = nlohmann::json::parse(body);
  Page page;
  for (const auto& [key, v] : doc.items()) {
    if (key == "status") {
      page.status = *json::from_word<Status>(v.get_ref<const std::string&>());
    } else if (key == "next_since") {
      page.next_since = v.get<std::int64_t>();
    } else if (key == "has_more") {
      page.has_more = v.get<bool>();
    } else if (key == "last_seq") {
      page.last_seq = v.get<std::int64_t>();
    } else if (key == "changes") {
      // The finished document knows the length of the list, so the rows are allocated once; the
      // SAX reader has to grow its vector instead.
      page.changes.reserve(v.size());
      for (const auto& c : v) {
        Row& r = page.changes.emplace_back();
        for (const auto& [k, f] : c.items()) {
          if (k == "seq") r.seq = f.get<std::int64_t>();
          else if (k == "entry_id") r.entry_id = uuid_of(f);
          else if (k == "op") r.op = f.get_ref<const std::string&>();
          else if (k == "version_id") r.version_id = uuid_of(f);
          else if (k == "version_number") r.version_number = f.get<std::int64_t>();
          else if (k == "kind") r.kind = *json::from_word<Kind>(f.get_ref<const std::string&>());
          else if (k == "parent_id") r.parent_id = uuid_of(f);
          else if (k == "name") r.name = f.get_ref<const std::string&>();
          else if (k == "author_user_id") r.author_user_id = opt_uuid_of(f);
          else if (k == "author_device_id") r.author_device_id = opt_uuid_of(f);
          else if (k == "author_agent_session_id") r.author_agent_session_id = opt_uuid_of(f);
          else if (k == "created_at")
            r.created_at = must(Timestamp::parse(f.get_ref<const std::string&>()));
        }
      }
    }
  }
  return page;
}

// --- nlohmann-json, SAX --------------------------------------------------------------------

// Depth 1 is the page, 2 its list of changes, 3 a change.
class PageSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  Page page;

  // Null matters only for the three optional authors of a change; under any other key it is passed
  // over.
  bool null() override {
    if (depth_ == 3) {
      if (key_ == "author_user_id") row().author_user_id.reset();
      else if (key_ == "author_device_id") row().author_device_id.reset();
      else if (key_ == "author_agent_session_id") row().author_agent_session_id.reset();
    }
    return true;
  }
  bool boolean(bool v) override {
    if (depth_ == 1 && key_ == "has_more") page.has_more = v;
    return true;
  }
  // nlohmann reports negative integers here and the others through number_unsigned. Both end in
  // integer(), so the sign doesn't decide which fields can be filled.
  bool number_integer(number_integer_t v) override { return integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    return integer(static_cast<std::int64_t>(v));
  }
  // Returning false stops the parse and makes sax_parse return false. No field is a fraction, and
  // an integer too large for 64 bits arrives here as well.
  bool number_float(number_float_t, const string_t&) override { return false; }
  // The parser lets the handler take the string, so op and name are moved out of it, where the
  // document reader has to copy them.
  bool string(string_t& v) override {
    if (depth_ == 1) {
      if (key_ == "status") page.status = *json::from_word<Status>(v);
      return true;
    }
    if (depth_ != 3) return true;
    Row& r = row();
    if (key_ == "entry_id") r.entry_id = must(Uuid::parse(v));
    else if (key_ == "op") r.op = std::move(v);
    else if (key_ == "version_id") r.version_id = must(Uuid::parse(v));
    else if (key_ == "kind") r.kind = *json::from_word<Kind>(v);
    else if (key_ == "parent_id") r.parent_id = must(Uuid::parse(v));
    else if (key_ == "name") r.name = std::move(v);
    else if (key_ == "author_user_id") r.author_user_id = must(Uuid::parse(v));
    else if (key_ == "author_device_id") r.author_device_id = must(Uuid::parse(v));
    else if (key_ == "author_agent_session_id") r.author_agent_session_id = must(Uuid::parse(v));
    else if (key_ == "created_at") r.created_at = must(Timestamp::parse(v));
    return true;
  }
  bool binary(binary_t&) override { return false; }
  // Depth alone marks a change: the page object makes it 1, its list 2, an object in that list 3,
  // and there a row is added. The key isn't consulted, so this relies on "changes" being the
  // page's only list of objects.
  bool start_object(std::size_t) override {
    if (++depth_ == 3) page.changes.emplace_back();
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // The swap takes the key without a copy and hands the old buffer back to the parser. After a
  // list closes, key_ still holds the last key of its last row; that does no harm, since a new key
  // precedes the next value of the page.
  bool key(string_t& k) override {
    key_.swap(k);
    return true;
  }
  // Syntax errors end as a false from sax_parse, not as an exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Valid only at depth 3, where start_object has already added the row; on an empty list back()
  // would be undefined.
  Row& row() { return page.changes.back(); }
  bool integer(std::int64_t v) {
    if (depth_ == 1) {
      if (key_ == "next_since") page.next_since = v;
      else if (key_ == "last_seq") page.last_seq = v;
    } else if (depth_ == 3) {
      if (key_ == "seq") row().seq = v;
      else if (key_ == "version_number") row().version_number = v;
    }
    return true;
  }
  int depth_ = 0;
  std::string key_;
};

// Needs a new PageSax for each document, since nothing clears its rows or its depth.
Page read_nlohmann_sax(std::string_view body) {
  PageSax sax;
  if (!nlohmann::json::sax_parse(body, &sax)) die("nlohmann SAX failed");
  // A member isn't moved implicitly on return; without std::move all the rows would be copied
  // within the timed work.
  return std::move(sax.page);
}

void compare(bool non_ascii, int rounds) {
  const std::string body = make_body(non_ascii);
  const Page expected = read_ours(body);
  if (expected.changes.size() != kRows) die("our page is short");
  auto check = [&](const char* who, const Page& page) {
    if (page != expected) die(fmt::format("{} read another page", who).c_str());
  };
  check("nlohmann DOM", read_nlohmann_dom(body));
  check("nlohmann SAX", read_nlohmann_sax(body));
  // The lambdas hold body by reference, so it must outlive compare_sides. Each page is also
  // destroyed before its lambda returns, so freeing the rows is part of every side's work.
  std::vector<vesk::bench::Side> sides = {
      {"ours", [&] { benchmark::DoNotOptimize(read_ours(body)); }},
      {"nlohmann DOM", [&] { benchmark::DoNotOptimize(read_nlohmann_dom(body)); }},
      {"nlohmann SAX", [&] { benchmark::DoNotOptimize(read_nlohmann_sax(body)); }},
  };
#ifdef VESK_HAVE_SIMDJSON
  // Declared at function scope, not in an inner block, because the lambdas below refer to it until
  // compare_sides returns.
  vesk::bench::SimdjsonPages simdjson(body);
  check("simdjson DOM", simdjson.dom());
  check("simdjson On-Demand", simdjson.on_demand());
  sides.push_back({"simdjson DOM", [&] { benchmark::DoNotOptimize(simdjson.dom()); }});
  sides.push_back(
      {"simdjson On-Demand", [&] { benchmark::DoNotOptimize(simdjson.on_demand()); }});
#else
  std::printf("(built without simdjson: its peers are left out)\n");
#endif
  vesk::bench::compare_sides(
      {fmt::format("change-feed page of {} rows, {:.1f} MB, {} names, into ChangesPage", kRows,
                   static_cast<double>(body.size()) / 1e6, non_ascii ? "non-ASCII" : "ASCII"),
       rounds, body.size(), CLOCK_THREAD_CPUTIME_ID},
      sides);
}

}  // namespace

int main() {
  const char* rounds_env = std::getenv("VESK_BENCH_ROUNDS");
  const int rounds = rounds_env ? std::atoi(rounds_env) : 15;
  for (bool non_ascii : {false, true}) compare(non_ascii, rounds);
  return 0;
}
