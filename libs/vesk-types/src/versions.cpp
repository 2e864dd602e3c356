#include "vesk/types/versions.hpp"

namespace vesk::types {

// Array forms and the "with N elements" of their errors follow the number of fields.
static_assert(decltype(DownloadResponse::json())::size == 10);
static_assert(decltype(ChunkDownload::json())::size == 4);
static_assert(decltype(VersionItem::json())::size == 14);

}  // namespace vesk::types
