#pragma once

// A text that works as a credential (an agent grant's secret, a presigned URL). On the wire
// it is a plain JSON string; every text rendering of it (fmt, streams) shows a placeholder,
// so that a log line or an error text that formats a record's field cannot leak it. The
// value itself is reached only through reveal(), at the one place that sends it.

#include <fmt/format.h>

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "vesk/types/json.hpp"

namespace vesk::types {

class Secret {
 public:
  static constexpr std::string_view kPlaceholder = "<redacted>";

  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  const std::string& reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const Secret&, const Secret&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Secret&);

 private:
  std::string value_;
};

// The record layer's reader and writer find these by argument-dependent lookup.
bool read_field(json::Reader& r, Secret& v);
void write_field(std::string& out, const Secret& v);

}  // namespace vesk::types

template <>
struct fmt::formatter<vesk::types::Secret> : fmt::formatter<std::string_view> {
  auto format(const vesk::types::Secret&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vesk::types::Secret::kPlaceholder, ctx);
  }
};
