// Reading a 10 MB change-feed page of 50,000 rows into typed records: our reader beside
// nlohmann-json (parse to a document, then extract the same fields) in the same run.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>

#include "vesk/types/changes.hpp"
#include "vesk/types/json.hpp"

namespace {

using namespace vesk::types;

using Row = Change;
using Page = ChangesPage;
using Kind = EntryKind;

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
