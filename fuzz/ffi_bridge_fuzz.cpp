// Feeds arbitrary bytes to the extension's lenient reader of every exported type (the first
// byte picks the type), through the whole-buffer lift. It must never read past the end or
// reserve what the bytes cannot back; whatever it accepts writes back to bytes that read
// again to the same value, and the core's strict reader accepts them too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <tuple>

#include "vesk/ffi/codec.hpp"
#include "vesk/provider/ffi_records.hpp"

namespace {

using namespace vesk::provider;
namespace ffi = vesk::ffi;

// Each extension converter with the core's type for the same value.
template <class C, class CoreT>
struct Pair {
  using Converter = C;
  using Core = CoreT;
};
using Types =
    std::tuple<Pair<FfiConverterTypeClientConfig, ffi::ClientConfig>,
               Pair<FfiConverterTypeItem, ffi::Item>, Pair<FfiConverterTypeChanges, ffi::Changes>,
               Pair<FfiConverterTypeConflictRecord, ffi::ConflictRecord>,
               Pair<FfiConverterTypePlanRecord, ffi::PlanRecord>,
               Pair<FfiConverterTypeStatusRecord, ffi::StatusRecord>,
               Pair<FfiConverterTypeWorkspaceRecord, ffi::WorkspaceRecord>,
               Pair<FfiConverterTypeAccountRecord, ffi::AccountRecord>,
               Pair<FfiConverterTypeAccountSummary, ffi::AccountSummary>,
               Pair<FfiConverterTypePlanHold, ffi::PlanHold>,
               Pair<FfiConverterTypeSyncNotice, ffi::SyncNotice>,
               Pair<FfiConverterTypeFfiError, ffi::FfiError>,
               Pair<FfiConverterSequenceTypeItem, std::vector<ffi::Item>>,
               Pair<FfiConverterSequenceString, std::vector<std::string>>,
               Pair<FfiConverterSequenceUInt64, std::vector<std::uint64_t>>,
               Pair<FfiConverterOptionString, std::optional<std::string>>,
               Pair<FfiConverterOptionInt64, std::optional<std::int64_t>>>;

template <class P>
void check(std::span<const std::uint8_t> bytes) {
  using C = typename P::Converter;
  auto value = C::lift(ffiBufferFrom(bytes));
  if (!value) return;
  Writer written;
  C::write(*value, written);
  Reader reader{written};
  auto again = C::read(reader);
  if (!again || !(*again == *value) || reader.remaining() != 0) std::abort();
  if (!ffi::read<typename P::Core>(written)) std::abort();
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
