// Hydration: the path of a file's content in the content cache, served from the device when
// it is there (the unsynced local body, or a cached body with the current server digest) and
// downloaded otherwise, whole or in chunks; and the download of one given version.
//
// Moves no journal state. A download holds a transfer slot from before its first request
// until it returns. Install and record run under the cache lock, with the database lock taken
// inside it for the one transaction; the trim afterwards takes the cache lock again. Every
// path handed out is spared by eviction for a while, so that the caller can copy the body
// before a trim (its own or another's) removes it.

#include <filesystem>
#include <utility>

#include "engine/inner.hpp"
#include "vesk/core/chunked.hpp"

namespace vesk::core::engine {
namespace {

namespace fs = std::filesystem;

// What one download attempt produced: the service's answer and the checked body.
struct Downloaded {
  types::DownloadResponse response;
  cache::Staged staged;
};

runtime::Task<Result<Downloaded>> download_attempt(Engine engine, Id entry_id,
                                                   types::DownloadRequest request) {
  auto response = co_await engine.inner()->api.download(entry_id, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto staged = co_await engine.stage_download(*response);
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  co_return Downloaded{std::move(*response), std::move(*staged)};
}

// The body of a past version: already cached (its path), or downloaded.
struct VersionBody {
  std::optional<fs::path> cached;
  std::optional<Downloaded> downloaded;
};

runtime::Task<Result<VersionBody>> version_attempt(Engine engine, Id entry_id,
                                                   std::int64_t version) {
  auto response = co_await engine.inner()->api.download(entry_id, {version, std::nullopt});
  if (!response) co_return std::unexpected(std::move(response.error()));
  const auto& inner = *engine.inner();
  auto cached =
      inner.db.read([&](state::Connection& c) { return inner.cache.present(c, response->sha256); });
  if (!cached) co_return std::unexpected(std::move(cached.error()));
  if (*cached) co_return VersionBody{std::move(**cached), std::nullopt};
  auto staged = co_await engine.stage_download(*response);
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  co_return VersionBody{std::nullopt, Downloaded{std::move(*response), std::move(*staged)}};
}

// Installs the body under the cache lock and records it in one transaction with `record`,
// which runs after the body's own row is registered. The body is handed out before the lock
// is given back, so that no trim can take it before the caller has it.
template <class Record>
runtime::Task<Result<fs::path>> install_and_record(std::shared_ptr<Inner> inner,
                                                   cache::Staged staged, Record record) {
  auto held = co_await inner->cache.lock_async();
  if (!held) co_return std::unexpected(CoreError::Invalid{"the download was given up"});
  // (Lambdas with captures go into co_await as named values: g++ 12 destroys the captures
  // of a temporary one twice.)
  auto work = [inner, held = std::move(*held), staged = std::move(staged),
               record = std::move(record)]() -> Result<fs::path> {
    auto path = inner->cache.install(staged);
    if (!path) return path;
    auto recorded = inner->db.tx([&](state::Connection& c) -> Result<void> {
      if (auto r = cache::register_object(c, staged.sha256(), staged.size()); !r) return r;
      return record(c, staged);
    });
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    inner->cache.hand_out(staged.sha256());
    return path;
  };
  co_return co_await runtime::run_blocking(std::move(work));
}

runtime::Task<Result<fs::path>> hydrate_in(Engine engine, Id id) {
  const auto inner = engine.inner();
  auto found = engine.entry(id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::unexpected(CoreError::NotFound{fmt::format("entry {}", id)});
  const EntryMeta entry = std::move(**found);
  if (entry.kind == types::EntryKind::Dir) {
    co_return std::unexpected(CoreError::Invalid{fmt::format("{} is a folder", entry.name)});
  }

  // Unsynced local content wins, whatever the service holds by now.
  if (entry.local_sha256) {
    auto path = inner->db.read(
        [&](state::Connection& c) { return inner->cache.present(c, *entry.local_sha256); });
    if (!path) co_return std::unexpected(std::move(path.error()));
    if (!*path) {
      co_return std::unexpected(
          CoreError::Integrity{fmt::format("unsynced content of {} is missing", entry.name)});
    }
    inner->cache.hand_out(*entry.local_sha256);
    co_return std::move(**path);
  }

  // The current server content, when some cached body has its digest.
  if (entry.version_number && entry.sha256) {
    auto path = inner->db.tx([&](state::Connection& c) -> Result<std::optional<fs::path>> {
      auto p = inner->cache.present(c, *entry.sha256);
      if (!p || !*p) return p;
      if (auto r = meta::set_hydrated(c, entry.id, *entry.version_number, *entry.sha256); !r) {
        return std::unexpected(std::move(r.error()));
      }
      return p;
    });
    if (!path) co_return std::unexpected(std::move(path.error()));
    if (*path) {
      inner->cache.hand_out(*entry.sha256);
      co_return std::move(**path);
    }
  }

  if (entry.local_only) {
    co_return std::unexpected(
        CoreError::NotFound{fmt::format("{} has no content yet", entry.name)});
  }

  auto slot = co_await inner->transfers.slot();
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  auto attempt = [engine, entry_id = entry.id] {
    return download_attempt(engine, entry_id, {std::nullopt, std::nullopt});
  };
  auto got = co_await inner->transfers.retry("download", std::move(attempt));
  if (!got) co_return std::unexpected(std::move(got.error()));

  auto response = std::move(got->response);
  auto record = [entry_id = entry.id, response](state::Connection& c,
                                                const cache::Staged& staged) -> Result<void> {
    if (auto r = meta::set_server_version(c, entry_id, response.version_number, response.version_id,
                                          meta::Content{response.size, response.sha256});
        !r) {
      return r;
    }
    if (auto r = meta::set_hydrated(c, entry_id, response.version_number, staged.sha256()); !r) {
      return r;
    }
    if (auto r = chunked::remember(c, staged.sha256(), chunked::locations(response)); !r) {
      return r;
    }
    return chunked::remember_manifest(c, staged.sha256(), chunked::manifest_of(response));
  };
  auto path = co_await install_and_record(inner, std::move(got->staged), std::move(record));
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_await engine.evict_quietly();
  co_return std::move(*path);
}

runtime::Task<Result<fs::path>> fetch_version_in(Engine engine, Id id, std::int64_t version) {
  const auto inner = engine.inner();
  auto resolved = engine.resolve_id(id);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));

  auto slot = co_await inner->transfers.slot();
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  auto attempt = [engine, entry_id = *resolved, version] {
    return version_attempt(engine, entry_id, version);
  };
  auto got = co_await inner->transfers.retry("download version", std::move(attempt));
  if (!got) co_return std::unexpected(std::move(got.error()));

  if (got->cached) {
    // Nothing installed or recorded, no trim: the lookup has refreshed the body's last access.
    inner->cache.hand_out(got->cached->filename().string());
    co_return std::move(*got->cached);
  }
  // A past version changes nothing the entry holds: only the body and where its chunks lie.
  auto locations = chunked::locations(got->downloaded->response);
  auto record = [locations = std::move(locations)](state::Connection& c,
                                                   const cache::Staged& staged) {
    return chunked::remember(c, staged.sha256(), locations);
  };
  auto path =
      co_await install_and_record(inner, std::move(got->downloaded->staged), std::move(record));
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_await engine.evict_quietly();
  co_return std::move(*path);
}

runtime::Task<Result<cache::Staged>> stage_download_in(Engine engine,
                                                       types::DownloadResponse response) {
  if (response.size < 0) co_return std::unexpected(CoreError::Unexpected{"negative size"});
  if (!response.request) co_return co_await engine.assemble(std::move(response));
  const auto& inner = *engine.inner();
  auto send = [api = inner.api, request = std::move(*response.request)](http::Sink sink) {
    return api.storage(request, std::nullopt, std::move(sink));
  };
  co_return co_await inner.cache.stage_response(
      std::move(send), static_cast<std::uint64_t>(response.size), std::move(response.sha256));
}

}  // namespace

runtime::Task<Result<std::filesystem::path>> Engine::hydrate(Id id) const {
  return hydrate_in(*this, id);
}

runtime::Task<Result<std::filesystem::path>> Engine::fetch_version(Id id,
                                                                   std::int64_t version) const {
  return fetch_version_in(*this, id, version);
}

runtime::Task<Result<cache::Staged>> Engine::stage_download(
    types::DownloadResponse response) const {
  return stage_download_in(*this, std::move(response));
}

}  // namespace vesk::core::engine
