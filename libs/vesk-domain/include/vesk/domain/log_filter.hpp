#pragma once

// The filter text of the structured logging facility: comma-separated directives, each a
// level or "target=level".

#include <optional>
#include <string>
#include <string_view>

namespace vesk::domain::log_filter {

// The target under which the service's PostgreSQL driver reports its connection options; it
// is always held at the error level.
inline constexpr std::string_view kDriverTarget = "sqlx::postgres::notice";

// The configured value when it holds more than white space, else the default; its directives
// trimmed, empty ones and any for the driver's target dropped, then "{driver target}=error"
// appended, joined by "," without spaces.
std::string log_filter_spec(std::optional<std::string_view> value, std::string_view fallback);

}  // namespace vesk::domain::log_filter
