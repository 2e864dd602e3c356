// Random values of every exported type, written by the core and read by the extension's
// side, written back by the extension and read by the core: the same value and the same
// bytes come out.

#include <gtest/gtest.h>

#include <random>

#include "vesk/ffi/codec.hpp"
#include "vesk/provider/ffi_records.hpp"

namespace {

namespace ffi = vesk::ffi;
namespace provider = vesk::provider;
namespace wire = vesk::wire;

// Fills a value of any exported type with random content. Containers and records call fill again
// for their parts, down to texts, bools and numbers, and all draws come from the one generator, so
// their order decides the values.
struct Gen {
  std::mt19937_64 rng;

  // Gives 0 to n - 1; n must not be 0.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng() % n); }

  void fill(std::string& s) {
    // Pieces of one to four UTF-8 bytes, with quotes, a backslash and a newline. The NUL needs its
    // explicit length, since a view of a plain literal would end before it. Every piece is well
    // formed, so the reader's repair never alters a text and the bytes can be compared.
    static const std::string_view kPieces[] = {"a",
                                               "Z",
                                               "0",
                                               " ",
                                               "/",
                                               "\"",
                                               "\\",
                                               "\n",
                                               "\xC3\xA9",
                                               "\xE2\x82\xAC",
                                               "\xF0\x9F\x98\x80",
                                               std::string_view("\0", 1)};
    s.clear();
    for (std::size_t n = below(12); n > 0; --n) s += kPieces[below(std::size(kPieces))];
  }
  void fill(bool& b) { b = rng() & 1; }
  // About one value in four is forced to the minimum, which plain random draws would practically
  // never hit.
  void fill(std::int64_t& v) {
    v = below(4) == 0 ? std::numeric_limits<std::int64_t>::min() : static_cast<std::int64_t>(rng());
  }
  void fill(std::uint64_t& v) { v = below(4) == 0 ? ~std::uint64_t{0} : rng(); }
  template <class T>
  void fill(std::optional<T>& v) {
    // Absent about one time in three.
    if (below(3) == 0) {
      v.reset();
    } else {
      fill(v.emplace());
    }
  }
  template <class T>
  void fill(std::vector<T>& v) {
    // Zero to three elements, so empty sequences come up often.
    v.resize(below(4));
    for (auto& e : v) fill(e);
  }
  // The core's two cases count from 0 here. The bound is written by hand, so a new case is not
  // drawn until it is raised; the same holds for the nine error kinds below.
  void fill(ffi::PlanHold& h) { h = static_cast<ffi::PlanHold>(below(2)); }
  void fill(ffi::FfiError& e) {
    e.kind = static_cast<ffi::FfiError::Kind>(below(9));
    fill(e.message);
  }
  void fill(ffi::SyncNotice& n) {
    using S = wire::SyncNotice;
    // The case is drawn at run time but emplace needs it at compile time; with_index passes it on
    // as a constant, and the fields of that case are then filled one by one.
    wire::with_index<wire::case_count<S>>(below(wire::case_count<S>), [&](auto c) {
      auto& alt = n.value.template emplace<c()>();
      return wire::each_field(std::get<c()>(S::cases).fields, alt, [&](const auto&, auto& m) {
        fill(m);
        return true;
      });
    });
  }
  template <class R>
  requires requires { wire::schema_t<R>::fields; }
  // Chosen for types whose schema lists fields. It walks that schema, so a field added there gets
  // random values without a change here.
  void fill(R& r) {
    wire::each_record_field(r, [&](const auto&, auto& m) {
      fill(m);
      return true;
    });
  }
};

// Core writes, the extension lifts and lowers, the core lifts: equal values, equal bytes.
template <class CoreT, class Converter>
void roundTrip(Gen& gen, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    CoreT value{};
    gen.fill(value);
    auto bytes = ffi::write(value);
    auto native = Converter::lift(ffi::lower(value));
    // A failed ASSERT leaves only this function, so the types after it are still tried.
    ASSERT_TRUE(native) << provider::errorDescription(native.error());
    // Hashing the same value twice must give the same number.
    EXPECT_EQ(provider::hashValue(*native), provider::hashValue(*native));
    provider::Writer again;
    Converter::write(*native, again);
    // Comparing the bytes as well pins the extension's writer to the core's own encoding, not just
    // to something the core can read.
    ASSERT_EQ(again, bytes);
    auto back = ffi::lift<CoreT>(Converter::lower(*native));
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(*back, value);
  }
}

TEST(Property, EveryExportedTypeCrossesBothWays) {
  // The fixed seed makes every run draw the same values, so a failure repeats. The types share the
  // generator, so adding or moving a line below changes the values of those after it.
  Gen gen{std::mt19937_64(20240611)};
  constexpr int kRounds = 300;
  roundTrip<ffi::ClientConfig, provider::FfiConverterTypeClientConfig>(gen, kRounds);
  roundTrip<ffi::Item, provider::FfiConverterTypeItem>(gen, kRounds);
  roundTrip<ffi::Changes, provider::FfiConverterTypeChanges>(gen, kRounds);
  roundTrip<ffi::ConflictRecord, provider::FfiConverterTypeConflictRecord>(gen, kRounds);
  roundTrip<ffi::PlanRecord, provider::FfiConverterTypePlanRecord>(gen, kRounds);
  roundTrip<ffi::StatusRecord, provider::FfiConverterTypeStatusRecord>(gen, kRounds);
  roundTrip<ffi::WorkspaceRecord, provider::FfiConverterTypeWorkspaceRecord>(gen, kRounds);
  roundTrip<ffi::AccountRecord, provider::FfiConverterTypeAccountRecord>(gen, kRounds);
  roundTrip<ffi::AccountSummary, provider::FfiConverterTypeAccountSummary>(gen, kRounds);
  roundTrip<ffi::PlanHold, provider::FfiConverterTypePlanHold>(gen, kRounds);
  roundTrip<ffi::SyncNotice, provider::FfiConverterTypeSyncNotice>(gen, kRounds);
  roundTrip<ffi::FfiError, provider::FfiConverterTypeFfiError>(gen, kRounds);
  roundTrip<std::vector<ffi::Item>, provider::FfiConverterSequenceTypeItem>(gen, kRounds);
  roundTrip<std::vector<std::string>, provider::FfiConverterSequenceString>(gen, kRounds);
  roundTrip<std::vector<std::uint64_t>, provider::FfiConverterSequenceUInt64>(gen, kRounds);
  roundTrip<std::vector<ffi::WorkspaceRecord>, provider::FfiConverterSequenceTypeWorkspaceRecord>(
      gen, kRounds);
  roundTrip<std::optional<std::string>, provider::FfiConverterOptionString>(gen, kRounds);
  roundTrip<std::optional<std::int64_t>, provider::FfiConverterOptionInt64>(gen, kRounds);
  roundTrip<std::optional<ffi::PlanHold>, provider::FfiConverterOptionTypePlanHold>(gen, kRounds);
}

// Named fields land where their names say, not only in the same order of kinds.
TEST(Property, FieldsKeepTheirMeaningAcrossTheSides) {
  // The texts all differ, so two swapped fields show. The round trip above cannot see a swap,
  // because writing back would undo it.
  ffi::Item item{"id", "parent", "ws", "name", true, false,
                 42,   "cv",     "mv", false,  true, ffi::PlanHold::NoActivePlan};
  auto native = provider::FfiConverterTypeItem_lift(ffi::lower(item));
  ASSERT_TRUE(native);
  EXPECT_EQ(*native, (provider::Item{"id", "parent", "ws", "name", true, false, 42, "cv", "mv",
                                     false, true, provider::PlanHold::noActivePlan}));
  // The same check in the other direction, from the extension's config to the core's.
  auto config = ffi::lift<ffi::ClientConfig>(provider::FfiConverterTypeClientConfig_lower(
      {"/state", "https://web", "https://api", "VeskDesktop/1.0 (macOS 14.5)", 1 << 30, ""}));
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, (ffi::ClientConfig{"/state", "https://web", "https://api",
                                        "VeskDesktop/1.0 (macOS 14.5)", 1 << 30, ""}));
}

}  // namespace
