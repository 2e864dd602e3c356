/*
 * Builds the text of a log filter from a configured value, or from a fallback when that value is
 * absent or blank, and pins the driver target to errors.
 */
#include "vesk/domain/log_filter.hpp"

#include "vesk/domain/text.hpp"

namespace vesk::domain::log_filter {

std::string log_filter_spec(std::optional<std::string_view> value, std::string_view fallback) {
  std::string_view filter = value ? text::trim(*value) : std::string_view{};
  if (filter.empty()) filter = fallback;

  std::string out;
  std::size_t start = 0;
  while (start <= filter.size()) {
    std::size_t comma = filter.find(',', start);
    if (comma == std::string_view::npos) comma = filter.size();
    const std::string_view piece = text::trim(filter.substr(start, comma - start));
    start = comma + 1;
    // A prefix test, so `kDriverTarget::sub=trace` is dropped too and the directive appended last
    // is the one left for the driver.
    if (piece.empty() || piece.starts_with(kDriverTarget)) continue;
    out.append(piece).append(",");
  }
  out.append(kDriverTarget).append("=error");
  return out;
}

}  // namespace vesk::domain::log_filter
