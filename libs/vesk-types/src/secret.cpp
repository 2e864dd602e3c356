/*
 * Streaming a secret prints a fixed placeholder, while the JSON writer emits the revealed text, so
 * serialized output carries the real value.
 */
#include "vesk/types/secret.hpp"

#include <ostream>

namespace vesk::types {

std::ostream& operator<<(std::ostream& os, const Secret&) { return os << Secret::kPlaceholder; }

bool read_field(json::Reader& r, Secret& v) {
  std::string text;
  if (!r.read_text(text)) return false;
  v = Secret(std::move(text));
  return true;
}

void write_field(std::string& out, const Secret& v) { json::write_string(out, v.reveal()); }

}  // namespace vesk::types
