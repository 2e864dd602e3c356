// Reading a 10 MB change-feed page of 50,000 rows into typed records: our reader beside
// nlohmann-json (parse to a document, then extract the same fields) in the same run.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>

#include "vesk/types/error.hpp"
#include "vesk/types/json.hpp"

namespace {

using namespace vesk::types;

enum class Kind : std::uint8_t { File, Dir };
inline constexpr std::array<std::string_view, 2> kKindWords = {"file", "dir"};
constexpr std::span<const std::string_view> json_words(Kind) { return kKindWords; }

struct Row {
  std::int64_t seq;
  Uuid entry_id;
  std::string op;
  Uuid version_id;
  std::int64_t version_number;
  Kind kind;
  Uuid parent_id;
  std::string name;
  std::optional<Uuid> author_user_id;
  std::optional<Uuid> author_device_id;
  std::optional<Uuid> author_agent_session_id;
  Timestamp created_at;
  static constexpr auto json() {
    using R = Row;
    return json::record<R>(
        "Change", json::field("seq", &R::seq), json::field("entry_id", &R::entry_id),
        json::field("op", &R::op), json::field("version_id", &R::version_id),
        json::field("version_number", &R::version_number), json::field("kind", &R::kind),
        json::field("parent_id", &R::parent_id), json::field("name", &R::name),
        json::field("author_user_id", &R::author_user_id),
        json::field("author_device_id", &R::author_device_id),
        json::field("author_agent_session_id", &R::author_agent_session_id),
        json::field("created_at", &R::created_at));
  }
};

struct Page {
  Status status;
  std::vector<Row> changes;
  std::int64_t next_since;
  bool has_more;
  std::int64_t last_seq;
  static constexpr auto json() {
    using R = Page;
    return json::record<R>("ChangesPage", json::field("status", &R::status),
                           json::field("changes", &R::changes),
                           json::field("next_since", &R::next_since),
                           json::field("has_more", &R::has_more),
                           json::field("last_seq", &R::last_seq));
  }
};

const std::string& body() {
  static const std::string text = [] {
    std::mt19937_64 rng(7);
    auto id = [&] {
      Uuid u;
      for (auto& b : u.bytes) b = static_cast<std::uint8_t>(rng());
      return u.to_string();
    };
    static const char* kOps[] = {"create", "write", "move", "delete", "restore"};
    std::string s = R"({"status":"ok","changes":[)";
    for (int i = 0; i < 50'000; ++i) {
      if (i) s += ',';
      s += fmt::format(
          R"({{"seq":{},"entry_id":"{}","op":"{}","version_id":"{}","version_number":{},)"
          R"("kind":"{}","parent_id":"{}","name":"report-{} final.txt",)"
          R"("author_user_id":{},"author_device_id":null,"author_agent_session_id":null,)"
          R"("created_at":"2026-11-{:02}T{:02}:{:02}:{:02}.{:06}Z"}})",
          1000 + i, id(), kOps[i % 5], id(), 1 + i % 40, i % 7 ? "file" : "dir", id(), i,
          i % 3 ? "\"" + id() + "\"" : std::string("null"), 1 + i % 28, i % 24, i % 60,
          (i * 7) % 60, i % 1'000'000);
    }
    s += R"(],"next_since":51000,"has_more":true,"last_seq":99999})";
    return s;
  }();
  return text;
}

void BM_VeskReader(benchmark::State& state) {
  const auto& b = body();
  for (auto _ : state) {
    auto page = json::read<Page>(b);
    if (!page || page->changes.size() != 50'000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
  state.counters["body_MB"] = static_cast<double>(b.size()) / 1e6;
}

Uuid uuid_of(const nlohmann::json& j) { return *Uuid::parse(j.get_ref<const std::string&>()); }
std::optional<Uuid> opt_uuid_of(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  return uuid_of(j);
}

void BM_NlohmannParseThenExtract(benchmark::State& state) {
  const auto& b = body();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(b);
    Page page;
    page.status = *json::from_word<Status>(doc.at("status").get_ref<const std::string&>());
    page.next_since = doc.at("next_since").get<std::int64_t>();
    page.has_more = doc.at("has_more").get<bool>();
    page.last_seq = doc.at("last_seq").get<std::int64_t>();
    const auto& changes = doc.at("changes");
    page.changes.reserve(changes.size());
    for (const auto& c : changes) {
      Row r;
      r.seq = c.at("seq").get<std::int64_t>();
      r.entry_id = uuid_of(c.at("entry_id"));
      r.op = c.at("op").get<std::string>();
      r.version_id = uuid_of(c.at("version_id"));
      r.version_number = c.at("version_number").get<std::int64_t>();
      r.kind = *json::from_word<Kind>(c.at("kind").get_ref<const std::string&>());
      r.parent_id = uuid_of(c.at("parent_id"));
      r.name = c.at("name").get<std::string>();
      r.author_user_id = opt_uuid_of(c.at("author_user_id"));
      r.author_device_id = opt_uuid_of(c.at("author_device_id"));
      r.author_agent_session_id = opt_uuid_of(c.at("author_agent_session_id"));
      r.created_at = *Timestamp::parse(c.at("created_at").get_ref<const std::string&>());
      page.changes.push_back(std::move(r));
    }
    if (page.changes.size() != 50'000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

void BM_VeskUntyped(benchmark::State& state) {
  const auto& b = body();
  for (auto _ : state) {
    auto v = json::read_value(b);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

BENCHMARK(BM_VeskReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseThenExtract)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VeskUntyped)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
