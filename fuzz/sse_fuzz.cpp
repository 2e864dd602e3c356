// Feeds arbitrary bytes to the server-sent events parser, once whole and once cut into
// pieces at places taken from the input. Both must give the same events (or both fail), and
// every event must be valid UTF-8 with a name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "vesk/core/sse.hpp"
#include "vesk/types/utf8.hpp"

namespace {

using vesk::core::sse::SseEvent;
using vesk::core::sse::SseParser;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  SseParser whole;
  auto all = whole.feed(text);

  // The first byte picks the piece lengths (1 to 16 bytes, cycling through its bits).
  SseParser pieces;
  std::vector<SseEvent> got;
  bool failed = false;
  const unsigned seed = size > 0 ? data[0] : 0;
  std::size_t pos = 0;
  for (unsigned i = 0; pos < text.size(); ++i) {
    std::size_t len = 1 + ((seed >> (i % 5)) & 15);
    auto r = pieces.feed(text.substr(pos, len));
    pos += len;
    if (!r) {
      failed = true;
      break;
    }
    got.insert(got.end(), r->begin(), r->end());
  }
  if (failed != !all.has_value()) std::abort();
  if (!all) return 0;
  if (got != *all) std::abort();
  for (const auto& e : got) {
    if (e.event.empty() || !vesk::types::utf8::valid(e.event) || !vesk::types::utf8::valid(e.data)) std::abort();
  }
  return 0;
}
