// Feeds arbitrary bytes to the core's strict reader of every exported type (the first byte
// picks the type). The encoding has one form per value, so whatever the core accepts must
// write back to exactly the bytes it read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <tuple>

#include "vesk/ffi/codec.hpp"

namespace {

using namespace vesk::ffi;

using Types =
    std::tuple<ClientConfig, Item, Changes, ConflictRecord, PlanRecord, StatusRecord,
               WorkspaceRecord, AccountRecord, AccountSummary, PlanHold, SyncNotice, FfiError,
               std::vector<Item>, std::vector<std::string>, std::vector<std::uint64_t>,
               std::optional<std::string>, std::optional<std::int64_t>, std::string, bool>;

template <class T>
void check(std::span<const std::uint8_t> bytes) {
  auto value = read<T>(bytes);
  if (!value) return;
  auto again = write(*value);
  if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  constexpr std::size_t n = std::tuple_size_v<Types>;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t pick = data[0] % n;
    ((pick == I ? check<std::tuple_element_t<I, Types>>(bytes) : void()), ...);
  }
  (std::make_index_sequence<n>{});
  return 0;
}
