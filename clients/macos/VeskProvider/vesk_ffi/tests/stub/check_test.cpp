// The bridge over a stand-in core: the first-use check of the interface, the call status of
// a call, the handle maps and the listener table's slots.

#include <gtest/gtest.h>

#include <cstdio>

#include "stub_core.hpp"
#include "vesk/provider/ffi_call.hpp"
#include "vesk/provider/ffi_listener.hpp"

namespace {

using namespace vesk::provider;
using Bytes = std::vector<std::uint8_t>;

// Holds the raw characters with no length prefix, the form in which an error message crosses.
FfiBuffer bufferOf(std::string_view text) {
  return ffiBufferFrom({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}
// Copies the text out and leaves the buffer alive; the caller still has to deallocate it.
std::string textOf(const FfiBuffer& buffer) {
  auto bytes = bufferBytes(buffer);
  return {bytes.begin(), bytes.end()};
}

// The check's result and what it asked the core, then the stop of the process (if any).
void reportAndEnsure() {
  // Printed before the process stops, because a death test can only match what the child wrote to
  // stderr.
  auto result = initializationResult();
  std::fprintf(stderr, "result=%d checksums=%d registrations=%d\n", static_cast<int>(result),
               stub::checksum_calls.load(), stub::registrations.load());
  ensureVeskFfiInitialized();
}

class InterfaceCheckDeathTest : public testing::Test {
 protected:
  // A fresh process for each case: the check runs once per process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The version is compared first, so a mismatch ends the check with no checksum asked and no table
// registered. The stub is changed inside the death statement, in the child process, and the other
// tests keep a matching core.
TEST_F(InterfaceCheckDeathTest, OtherContractVersionStopsBeforeAnyChecksum) {
  EXPECT_DEATH(
      {
        stub::contract_version = 29;
        reportAndEnsure();
      },
      "result=1 checksums=0 registrations=0\n(.|\n)*different interface contract versions: "
      "clean the project's build");
}

TEST_F(InterfaceCheckDeathTest, FirstDifferentChecksumEndsTheCheck) {
  // The eighth checksum (method_veskclient_anchor) differs: the 25 after it are not asked.
  EXPECT_DEATH(
      {
        stub::wrong_checksum = 7;
        reportAndEnsure();
      },
      "result=2 checksums=8 registrations=0\n(.|\n)*a checksum differs");
}

// Copying bytes into a core buffer runs the check by itself, with no explicit call to
// ensureVeskFfiInitialized.
TEST_F(InterfaceCheckDeathTest, CheckStopsTheFirstBufferCopy) {
  EXPECT_DEATH(
      {
        stub::wrong_checksum = 32;
        bufferOf("x");
      },
      "a checksum differs");
}

TEST(InterfaceCheck, MatchingCoreRegistersTheListenerTableOnce) {
  ensureVeskFfiInitialized();
  // The second call must find the work done, or the registrations below would count 2.
  ensureVeskFfiInitialized();
  EXPECT_EQ(initializationResult(), InitializationResult::ok);
  EXPECT_EQ(stub::checksum_calls, 34);
  EXPECT_EQ(stub::registrations, 1);
  EXPECT_EQ(stub::registered.load(), CallbackInterfaceSyncListener::vtable());
}

// ---------------------------------------------------------------------------------------
// Call status

// A call whose core sets `code` and `message` and returns 42.
auto callSetting(std::int8_t code, std::optional<FfiBuffer> error) {
  // The buffer's descriptor is captured, not its bytes, so each of these callables is good for one
  // call: a second would hand over a buffer that has already been freed.
  return [code, error](FfiCallStatus* status) {
    status->code = code;
    if (error) status->error_buffer = *error;
    return 42;
  };
}

TEST(MakeFfiCall, StatusCodes) {
  // The count covers the whole process, so the test compares with its value at the start instead
  // of 0.
  const int before = stub::live_buffers;
  EXPECT_EQ(makeFfiCall(callSetting(0, std::nullopt)), 42);

  // Code 1 with the error's lift: the core's FfiError as it came.
  FfiError notFound{FfiError::Kind::NotFound, "no such item"};
  auto declared =
      makeFfiCall(callSetting(1, FfiConverterTypeFfiError::lower(notFound)), liftFfiError);
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error(), CallError(notFound));

  // Case index 12 of a nine-case error.
  Writer bad;
  // The declared error cannot be read, so the result is the lift's own failure in place of an
  // FfiError.
  writeInt<std::int32_t>(bad, 12);
  FfiConverterString::write("x", bad);
  auto unreadable = makeFfiCall(callSetting(1, ffiBufferFrom(bad)), liftFfiError);
  EXPECT_EQ(unreadable.error(),
            CallError(InternalFailure{FfiInternalError::unexpectedEnumCase, {}}));

  // Code 1 from a call that declares no error.
  auto undeclared = makeFfiCall(callSetting(1, bufferOf("zz")));
  // With no lift function passed, the content of the buffer cannot be interpreted and is dropped,
  // but the buffer is still freed.
  EXPECT_EQ(undeclared.error(),
            CallError(InternalFailure{FfiInternalError::unexpectedCallError, {}}));

  // Code 2: the message as it came, or the default text for an empty one.
  auto panic = makeFfiCall(callSetting(2, bufferOf("Failed to convert arg 'id':\nboom")));
  EXPECT_EQ(panic.error(), CallError(InternalFailure{FfiInternalError::corePanic,
                                                     "Failed to convert arg 'id':\nboom"}));
  // The core sets no message here, which must read the same as an empty one.
  auto silent = makeFfiCall(callSetting(2, std::nullopt));
  EXPECT_EQ(silent.error(), CallError(InternalFailure{FfiInternalError::corePanic,
                                                      std::string(kDefaultPanicMessage)}));
  EXPECT_EQ(describe(silent.error()), kDefaultPanicMessage);
  EXPECT_EQ(stub::live_buffers, before) << "every error buffer is handed back";

  // A code outside 0 to 3 leaves the buffer alone.
  FfiBuffer kept = bufferOf("left");
  auto odd = makeFfiCall(callSetting(7, kept));
  EXPECT_EQ(odd.error(),
            CallError(InternalFailure{FfiInternalError::unexpectedCallStatusCode, {}}));
  // One buffer more than at the start: the call did not free it, so the test does.
  EXPECT_EQ(stub::live_buffers, before + 1);
  ffiBufferDeallocate(kept);

  // A void call.
  auto none = makeFfiCall([](FfiCallStatus*) {});
  EXPECT_TRUE(none);
}

TEST(MakeFfiCallDeathTest, CancelledAndUndeclaredFailuresStop) {
  // Code 3 stops inside makeFfiCall itself. The other two come back as failures, and it is orFatal
  // that ends the process with their description.
  EXPECT_DEATH((void)makeFfiCall(callSetting(3, std::nullopt)), "Cancellation not supported yet");
  EXPECT_DEATH(orFatal(makeFfiCall(callSetting(2, bufferOf("core broke")))), "core broke");
  EXPECT_DEATH(orFatal(makeFfiCall(callSetting(1, bufferOf("zz")))),
               "CALL_ERROR but no errorClass specified");
}

// ---------------------------------------------------------------------------------------
// Handle maps

TEST(HandleMap, OddHandlesNeverReused) {
  // Handles go up by two from 1, so they stay odd. The core's are even, as 40 in the proxy test
  // below, and the lowest bit tells which side owns an object.
  HandleMap<std::string> map;
  EXPECT_EQ(map.insert("a"), 1U);
  EXPECT_EQ(map.insert("b"), 3U);
  // A clone is an entry of its own for the same value, so 5 must still work when 1 is removed.
  EXPECT_EQ(map.clone(1), FfiResult<std::uint64_t>(5U));
  EXPECT_EQ(map.get(1), FfiResult<std::string>("a"));
  EXPECT_EQ(map.get(5), FfiResult<std::string>("a"));
  EXPECT_EQ(map.remove(1), FfiResult<std::string>("a"));
  const auto stale = std::unexpected(FfiInternalError::unexpectedStaleHandle);
  EXPECT_EQ(map.remove(1), FfiResult<std::string>(stale));
  EXPECT_EQ(map.get(1), FfiResult<std::string>(stale));
  EXPECT_EQ(map.clone(1), FfiResult<std::uint64_t>(stale));
  // The counter goes on from 5 to 7; reusing 1 would let a stale handle reach the wrong object.
  EXPECT_EQ(map.insert("c"), 7U) << "a removed handle is not handed out again";
}

// ---------------------------------------------------------------------------------------
// Listener table

struct Recorder : SyncListener {
  std::vector<SyncNotice> notices;
  bool fail = false;
  void notice(const SyncNotice& n) override {
    // Throws before recording, so a failed delivery leaves notices empty.
    if (fail) throw std::runtime_error("listener broke");
    notices.push_back(n);
  }
};

const VTableCallbackInterfaceSyncListener& table() {
  // Must come first, since the stub has no table to return until the registration has run. Going
  // through the registered pointer enters the slots the way the core does.
  ensureVeskFfiInitialized();
  return *stub::registered.load();
}

// Slot 2 as the core calls it: the status it leaves.
FfiCallStatus deliver(std::uint64_t handle, FfiBuffer notice) {
  // Starts as success with an empty buffer, so a non-zero code or a text can only come from the
  // slot. The notice buffer is given away with the call and must not be used afterwards.
  FfiCallStatus status{0, FfiBuffer{0, 0, nullptr}};
  table().notice(handle, notice, nullptr, &status);
  return status;
}

SyncNotice changed(std::string id) { return SyncNotice{SyncNotice::changed{std::move(id)}}; }

TEST(ListenerTable, DeliversToEachHandle) {
  auto listener = std::make_shared<Recorder>();
  auto a = FfiConverterTypeSyncListener::lower(listener);
  auto b = FfiConverterTypeSyncListener::lower(listener);
  EXPECT_EQ(a % 2, 1U);
  // The next odd number, although it is the same listener.
  EXPECT_EQ(b, a + 2) << "lowering twice gives two entries";

  EXPECT_EQ(deliver(a, FfiConverterTypeSyncNotice::lower(changed("w1"))).code, 0);
  // Ends only the first entry; b still reaches the listener.
  table().free(a);
  EXPECT_EQ(deliver(b, FfiConverterTypeSyncNotice::lower(changed("w2"))).code, 0);
  EXPECT_EQ(listener->notices, (std::vector<SyncNotice>{changed("w1"), changed("w2")}));

  auto c = table().clone(b);
  EXPECT_EQ(c % 2, 1U);
  // The clone c must outlive the handle it was made from.
  table().free(b);
  EXPECT_EQ(deliver(c, FfiConverterTypeSyncNotice::lower(changed("w3"))).code, 0);
  EXPECT_EQ(listener->notices.size(), 3U);
  table().free(c);
}

TEST(ListenerTable, FailuresInTheNoticeSlotBecomeStatusTwo) {
  const int before = stub::live_buffers;
  auto listener = std::make_shared<Recorder>();
  auto handle = FfiConverterTypeSyncListener::lower(listener);

  struct Case {
    std::string name;
    std::uint64_t handle;
    Bytes notice;
    bool listenerFails;
    std::string text;
  };
  Writer good;
  FfiConverterTypeSyncNotice::write(changed("w"), good);
  Writer caseSeven;
  writeInt<std::int32_t>(caseSeven, 7);
  // handle + 1000 is odd but has no entry, which the map reports like a removed handle. In the
  // second case the handle is good and reading the notice fails, and in the third both are good
  // and the listener itself throws.
  const std::vector<Case> cases = {
      {"freed handle", handle + 1000, good, false, "unexpectedStaleHandle"},
      {"case index 7", handle, caseSeven, false, "unexpectedEnumCase"},
      {"listener throws", handle, good, true, "listener broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    listener->fail = c.listenerFails;
    // A fresh buffer for each case, because the slot takes the one it is given even when it fails.
    auto status = deliver(c.handle, ffiBufferFrom(c.notice));
    EXPECT_EQ(status.code, 2);
    EXPECT_EQ(textOf(status.error_buffer), c.text);
    // The error text now belongs to the caller; left alive, it would upset the count checked
    // below.
    ffiBufferDeallocate(status.error_buffer);
  }
  EXPECT_TRUE(listener->notices.empty());
  EXPECT_EQ(stub::live_buffers, before) << "no notice buffer is lost";
  table().free(handle);
}

TEST(ListenerTable, FreeingAMissingHandlePrintsOnce) {
  auto handle = FfiConverterTypeSyncListener::lower(std::make_shared<Recorder>());
  testing::internal::CaptureStdout();
  table().free(handle);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  // The second free finds no entry, prints a message and carries on, unlike a clone of a missing
  // handle, which stops the process.
  table().free(handle);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("missing when freeing"), std::string::npos);
}

TEST(ListenerTable, LiftingTakesTheHandleOut) {
  auto listener = std::make_shared<Recorder>();
  auto handle = FfiConverterTypeSyncListener::lower(listener);
  // An odd handle gives back the very listener that was lowered and removes its entry, so a handle
  // can be lifted only once.
  EXPECT_EQ(FfiConverterTypeSyncListener::lift(handle).value(), listener);
  EXPECT_EQ(FfiConverterTypeSyncListener::lift(handle).error(),
            FfiInternalError::unexpectedStaleHandle);
}

// The names of the calls the stand-in got since `stub::answer`, with their handles.
std::vector<std::pair<std::string, std::uint64_t>> callNames() {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& call : stub::calls()) out.emplace_back(call.name, call.handle);
  return out;
}

TEST(ListenerProxy, AnEvenHandleBecomesAProxyOfTheCoresListener) {
  stub::answer({});
  {
    auto lifted = FfiConverterTypeSyncListener::lift(40);
    ASSERT_TRUE(lifted);
    // Lowering asks the core for another reference, and the stub answers with the same number. The
    // even result shows that the proxy was not put in the extension's own map.
    EXPECT_EQ(FfiConverterTypeSyncListener::lower(*lifted), 40U) << "a clone, not a map entry";
    (*lifted)->notice(changed("w"));
    auto calls = stub::calls();
    // One clone for the lowering, one the proxy makes for its own call, and then the notice.
    ASSERT_EQ(calls.size(), 3U);
    Writer notice;
    FfiConverterTypeSyncNotice::write(changed("w"), notice);
    EXPECT_EQ(calls[2].args, std::vector<Bytes>{notice});
  }
  // Only one free follows, for the proxy's own handle at the end of the block. The lowered clone
  // was handed to the caller, and the one made for the notice goes with that call.
  EXPECT_EQ(callNames(), (std::vector<std::pair<std::string, std::uint64_t>>{
                             {"clone_synclistener", 40},
                             {"clone_synclistener", 40},
                             {"method_synclistener_notice", 40},
                             {"free_synclistener", 40},
                         }));

  stub::answer({});
  { SyncListenerImpl none{SyncListenerImpl::NoHandle{}}; }
  // A proxy built without a handle has nothing to release, so its destructor must not call the
  // core.
  EXPECT_TRUE(stub::calls().empty());
}

// A notice declares no failure: one reported by the core stops the process.
void failedProxyNotice() {
  stub::Outcome broke;
  // Code 2 is the core's own failure, and the bytes spell its message, "gone", which the death
  // test below looks for.
  broke.code = 2;
  broke.error = Bytes{'g', 'o', 'n', 'e'};
  stub::answer(broke);
  SyncListenerImpl(SyncListenerImpl::UnsafeFromHandle{}, 40).notice(changed("w"));
}

TEST(ListenerProxyDeathTest, AFailedNoticeStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(failedProxyNotice(), "gone");
}

TEST(ListenerTableDeathTest, CloningAMissingHandleStops) {
  // The clone slot takes only a handle and returns only a handle, with no status through which to
  // report a missing entry.
  EXPECT_DEATH(table().clone(999999), "SyncListener handle 999999 was missing when cloning");
}

}  // namespace
