// Emptying an engine's cache between rounds, so that the next fetch downloads again. Needs the
// engine's internal headers (libs/vesk-core/src) on the include path.
#pragma once

#include <cstdlib>
#include <filesystem>

#include "engine/inner.hpp"

namespace vesk::bench {

// Forgets every cached body and what was hydrated.
inline void empty_cache(core::engine::Inner& inner) {
  auto r = inner.db.tx([](core::state::Connection& c) -> core::Result<void> {
    if (auto d = c.execute("delete from cache_objects"); !d) return std::unexpected(d.error());
    if (auto d = c.execute("update entries set hydrated_version = null, hydrated_sha256 = null");
        !d) {
      return std::unexpected(d.error());
    }
    return {};
  });
  if (!r) std::abort();
  std::filesystem::remove_all(inner.cache.root() / "objects");
}

}  // namespace vesk::bench
