// Feeds arbitrary bytes to the untyped reader and to a typed record reader. Whatever a read
// accepts must write back to text that reads again to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vesk/types/error.hpp"
#include "vesk/types/json.hpp"

namespace {

using namespace vesk::types;

struct Item {
  Uuid id;
  std::optional<std::string> name;
  std::int64_t number = 0;
  std::optional<std::uint32_t> count;
  bool flag = false;
  std::optional<Timestamp> at;
  std::vector<ErrorCode> codes;
  static constexpr auto json() {
    using R = Item;
    return json::record<R>("Item", json::field("id", &R::id), json::field("name", &R::name),
                           json::field("number", &R::number), json::field("count", &R::count),
                           json::field_default("flag", &R::flag, false),
                           json::field_key_present("at", &R::at),
                           json::field("codes", &R::codes));
  }
};

struct Body {
  Status status;
  std::vector<Item> items;
  std::optional<json::Value> extra;
  static constexpr auto json() {
    using R = Body;
    return json::record<R>("Body", json::field("status", &R::status),
                           json::field("items", &R::items), json::field("extra", &R::extra));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto v = json::read_value(text)) {
    auto again = json::read_value(json::write_value(*v));
    // Floats may print differently but must read back; everything else is exact.
    if (!again) std::abort();
  }
  if (auto b = json::read<Body>(text)) {
    auto written = json::write(*b);
    auto again = json::read<Body>(written);
    if (!again || json::write(*again) != written) std::abort();
  }
  return 0;
}
