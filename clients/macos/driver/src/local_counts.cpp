#include "vesk/driver/local_counts.hpp"

#include <fmt/core.h>

#include "vesk/platform/file_manager.hpp"
#include "vesk/provider/shared.hpp"

namespace vesk::driver {

namespace {

constexpr std::string_view kCountsFile = "replica.json";
// Far more than counts and one reason ever take.
constexpr std::size_t kMaxCountsBytes = 64 * 1024;

}  // namespace

std::expected<void, std::string> save_local_counts(const LocalCounts& counts) {
  auto container = provider::VeskShared::container();
  if (!container) return std::unexpected(container.error().description);
  const auto file = *container / kCountsFile;
  if (auto written =
          platform::writeAtomically(file, types::json::write(counts), platform::Flush::Lazy);
      !written) {
    return std::unexpected(
        fmt::format("can't write {}: {}", file.string(), written.error().message()));
  }
  return {};
}

std::optional<LocalCounts> load_local_counts() {
  auto container = provider::VeskShared::container();
  if (!container) return std::nullopt;
  auto bytes = platform::readWholeFile(*container / kCountsFile, kMaxCountsBytes);
  if (!bytes) return std::nullopt;
  // The record reader would also take an array of the values: only an object is the file's.
  auto shape = types::json::read_value(*bytes);
  if (!shape || !shape->as_object()) return std::nullopt;
  auto counts = types::json::read<LocalCounts>(*bytes);
  if (!counts) return std::nullopt;
  return std::move(*counts);
}

}  // namespace vesk::driver
