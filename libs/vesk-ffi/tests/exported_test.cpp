// The exported call machinery: the guard, argument lifting and the future protocol.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/call_status.hpp"
#include "support/manual_operation.hpp"
#include "vesk/ffi/call.hpp"
#include "vesk/ffi/codec.hpp"
#include "vesk/ffi/future.hpp"
#include "vesk/ffi/interface.hpp"

// Defined in c_dlopen.c; returns 0 or the number of the step that failed.
extern "C" int vesk_ffi_c_dlopen_check(const char* path);

namespace {

using namespace vesk::ffi;
using vesk::ffi::testing::ManualOperation;

// Passes the bytes on unchecked and without a count, so tests can also hand over ill-formed text.
FfiBuffer text_buffer(std::string_view s) {
  return buffer_from({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}
// Uses up the status's error buffer, so it is called once per failure. It suits code 2, whose
// buffer is plain text; code 1 carries an encoded FfiError instead.
std::string message_of(FfiCallStatus& status) {
  auto t = lift_text(status.error_buffer);
  return t ? *t : "<unreadable>";
}

// Records each callback call.
std::vector<std::pair<std::uint64_t, std::int8_t>> g_calls;
// A plain function, because the continuation is a C function pointer and cannot carry captures.
// The list has no lock, so it suits only futures that call back on the polling thread.
void record(std::uint64_t data, std::int8_t result) { g_calls.emplace_back(data, result); }

TEST(Exported, ContractAndChecksums) {
  EXPECT_EQ(ffi_vesk_ffi_contract_version(), 30U);
  // The index is the operation's position in kOperations, so an entry added before it shifts this
  // number.
  EXPECT_EQ(vesk_ffi_checksum_method_veskclient_anchor(),
            interface::checksum(interface::kOperations[7]));
  EXPECT_NE(vesk_ffi_checksum_method_veskclient_anchor(),
            vesk_ffi_checksum_method_veskclient_plan());
}

TEST(Exported, LiftingFailuresAreReportedByTheCompletion) {
  struct Case {
    std::string name;
    std::uint64_t future;
    std::string message;
  };
  // The futures are started while this table is built. In the first case, tag 0 already ends the
  // optional as absent, so the 9 is the one byte left over. In the second, 3 is odd, while object
  // handles are even.
  std::vector<Case> cases = {
      {"junk after an optional",
       vesk_ffi_fn_func_register_device(text_buffer("w"), text_buffer("a"), text_buffer("u"),
                                        text_buffer("t"), text_buffer("d"),
                                        buffer_from(std::vector<std::uint8_t>{0, 9})),
       "Failed to convert arg 'os_version':\njunk data left in buffer after lifting (count: 1)"},
      {"odd object handle", vesk_ffi_fn_method_veskclient_refresh_plan(3),
       "Failed to convert arg 'self':\nnot an object handle: 3"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_calls.clear();
    ffi_vesk_ffi_future_poll_buffer(c.future, record, 7);
    // 7 is the caller's own data handed back, and 0 means ready. A failed lift also counts as
    // ready; the failure itself waits for the completion.
    ASSERT_EQ(g_calls, (std::vector<std::pair<std::uint64_t, std::int8_t>>{{7, 0}}));
    auto status = fresh();
    FfiBuffer out = ffi_vesk_ffi_future_complete_buffer(c.future, &status);
    EXPECT_EQ(out.len, 0U);
    EXPECT_EQ(status.code, 2);
    EXPECT_EQ(message_of(status), c.message);
    // Completing hands out the result or error but leaves the future allocated, so a failed one
    // must be freed too.
    ffi_vesk_ffi_future_free_buffer(c.future);
  }
  // A flag argument arrives as an integer, and only 0 and 1 are accepted.
  EXPECT_EQ(lift_bool_arg("is_dir", 2).error().message,
            "Failed to convert arg 'is_dir':\nunexpected byte for Boolean");
}

// Text that is not well-formed UTF-8 is the caller's input refused, with the reason, for
// every operation that declares FfiError; those that declare none can only report a failure
// inside the core.
TEST(Exported, IllFormedTextIsRefusedAsInvalidInput) {
  // The letters fill bytes 0 to 2, and 0xC3 at byte 3 opens a two-byte character that never ends.
  const std::string bad = "caf\xC3";
  const FfiError invalid{FfiError::Kind::Invalid,
                         "web_url: text is not well-formed UTF-8 (at byte 3)"};
  struct Case {
    std::string name;
    std::uint64_t future;
    std::string field;
  };
  // The second case goes through lower, which puts a tag and a count in front of the text. The bad
  // byte then sits at offset 1 + 4 + 3 = 8 of the buffer, yet the message still says 3, since it
  // counts from the start of the text.
  const std::vector<Case> cases = {
      {"text on its own",
       vesk_ffi_fn_func_account_summary(text_buffer(bad), text_buffer("ua"), text_buffer("t")),
       "web_url"},
      {"text nested in an optional",
       vesk_ffi_fn_func_register_device(text_buffer("w"), text_buffer("a"), text_buffer("u"),
                                        text_buffer("t"), text_buffer("d"),
                                        lower(std::optional<std::string>(bad))),
       "os_version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_calls.clear();
    ffi_vesk_ffi_future_poll_buffer(c.future, record, 1);
    auto status = fresh();
    ffi_vesk_ffi_future_complete_buffer(c.future, &status);
    // Stops the test on any other code, because only code 1 leaves an encoded FfiError in the
    // buffer.
    ASSERT_EQ(status.code, 1);
    EXPECT_EQ(lift<FfiError>(status.error_buffer),
              (FfiError{FfiError::Kind::Invalid,
                        c.field + ": text is not well-formed UTF-8 (at byte 3)"}));
    ffi_vesk_ffi_future_free_buffer(c.future);
  }

  // A synchronous call refuses it the same way.
  auto sync = fresh();
  ClientConfig config;
  config.state_dir = bad;
  // A failed constructor returns 0, which is not an object handle. The message names the argument,
  // config, and not the field inside it that held the bad text.
  EXPECT_EQ(vesk_ffi_fn_constructor_veskclient_open(lower(config), text_buffer("t"), &sync), 0U);
  ASSERT_EQ(sync.code, 1);
  EXPECT_EQ(
      lift<FfiError>(sync.error_buffer),
      (FfiError{FfiError::Kind::Invalid, "config: text is not well-formed UTF-8 (at byte 3)"}));

  // sign_out declares no error.
  auto out = vesk_ffi_fn_func_sign_out(text_buffer(bad), text_buffer("ua"), text_buffer("t"));
  ffi_vesk_ffi_future_poll_i8(out, record, 2);
  auto undeclared = fresh();
  // With no declared error to carry it, the refusal becomes code 2 with the same message as bare
  // text, and the returned 0 means nothing by itself.
  EXPECT_EQ(ffi_vesk_ffi_future_complete_i8(out, &undeclared), 0);
  EXPECT_EQ(undeclared.code, 2);
  EXPECT_EQ(message_of(undeclared), invalid.message);
  ffi_vesk_ffi_future_free_i8(out);
}

TEST(Exported, SyncCallStatuses) {
  auto ok = fresh();
  // Code 0 with the value for success, code 1 with an encoded error for a declared failure, and
  // code 2 with text for an exception.
  EXPECT_EQ(sync_call<int>(&ok, []() -> CallResult<int> { return 5; }), 5);
  EXPECT_EQ(ok.code, 0);

  auto declared = fresh();
  sync_call<int>(&declared, []() -> CallResult<int> {
    return std::unexpected(FfiError{FfiError::Kind::NotFound, "gone"});
  });
  EXPECT_EQ(declared.code, 1);
  EXPECT_EQ(lift<FfiError>(declared.error_buffer), (FfiError{FfiError::Kind::NotFound, "gone"}));

  auto panic = fresh();
  // The exception must not unwind into a C caller, so the guard turns it into a status and returns
  // the zero value of the type.
  EXPECT_EQ(guarded<int>(&panic, []() -> int { throw std::runtime_error("boom"); }), 0);
  EXPECT_EQ(message_of(panic), "boom");
  auto unknown = fresh();
  // An int has no what() to quote, so a fixed text is reported.
  guarded<FfiBuffer>(&unknown, []() -> FfiBuffer { throw 42; });
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(message_of(unknown), "Unknown panic!");
}

// g++ 12 cannot see the second reference and takes the read after the first release for a
// use after free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
TEST(Exported, ObjectHandles) {
  // The new handle stands for one reference. Cloning adds a second and returns the same number,
  // and the release takes one away. Owned then takes over the remaining reference without adding
  // to the count, so the string is still alive inside the block and is destroyed at its end.
  auto h = new_handle<std::string>("x");
  EXPECT_EQ(h % 2, 0U);
  EXPECT_EQ(clone_handle<std::string>(h), h);
  release_handle<std::string>(h);
  {
    Owned<std::string> last(h);
    EXPECT_EQ(*last, "x");
  }  // released with its last reference
}
#pragma GCC diagnostic pop

TEST(Exported, CloneAndFreeRefuseHandlesThatNameNoObject) {
  struct Case {
    std::string name;
    std::uint64_t handle;
  };
  // One handle for each rule: 0 names nothing, and an odd number cannot come from new_handle.
  for (const Case& c : std::vector<Case>{{"zero", 0}, {"odd", 5}}) {
    SCOPED_TRACE(c.name);
    const std::string message =
        "Failed to convert arg 'self':\nnot an object handle: " + std::to_string(c.handle);
    using Clone = uint64_t (*)(uint64_t, FfiCallStatus*);
    using Free = void (*)(uint64_t, FfiCallStatus*);
    for (Clone clone :
         {vesk_ffi_fn_clone_veskclient, vesk_ffi_fn_clone_signin, vesk_ffi_fn_clone_synclistener}) {
      auto status = fresh();
      EXPECT_EQ(clone(c.handle, &status), 0U);
      EXPECT_EQ(status.code, 2);
      EXPECT_EQ(message_of(status), message);
    }
    for (Free free :
         {vesk_ffi_fn_free_veskclient, vesk_ffi_fn_free_signin, vesk_ffi_fn_free_synclistener}) {
      // Free returns nothing, so the status is the only place where its refusal can be seen.
      auto status = fresh();
      free(c.handle, &status);
      EXPECT_EQ(status.code, 2);
      EXPECT_EQ(message_of(status), message);
    }
  }
}

TEST(Exported, ANullStatusHearsOfNoFailure) {
  // Each of these fails; with nowhere to report it, the call only returns its zero value.
  EXPECT_EQ(vesk_ffi_fn_clone_veskclient(0, nullptr), 0U);
  vesk_ffi_fn_free_signin(0, nullptr);
  EXPECT_EQ(vesk_ffi_fn_method_veskclient_anchor(0, nullptr), 0);
  EXPECT_EQ(ffi_vesk_ffi_buffer_from_bytes(ForeignBytes{-1, nullptr}, nullptr).len, 0U);
  // Null data with capacity 4 is inconsistent, so there is nothing to release, and the refusal
  // goes unreported.
  ffi_vesk_ffi_buffer_free(FfiBuffer{4, 4, nullptr}, nullptr);
  EXPECT_EQ(sync_call<int>(nullptr,
                           []() -> CallResult<int> {
                             return std::unexpected(FfiError{FfiError::Kind::NotFound, "gone"});
                           }),
            0);

  // A future whose failure is never heard of still releases it; one cancelled reports
  // nothing either.
  auto failed = vesk_ffi_fn_method_veskclient_refresh_plan(0);
  // The lifting error has nowhere to go here. Completing does not free the future, so the free
  // below is still needed.
  EXPECT_EQ(ffi_vesk_ffi_future_complete_buffer(failed, nullptr).len, 0U);
  ffi_vesk_ffi_future_free_buffer(failed);
  ManualOperation<void> op;
  // Never polled and never finished, so this completion comes too early; with a status it would
  // give code 3.
  auto early = FfiFuture<void>::start(op.poll_fn());
  ffi_vesk_ffi_future_complete_void(early, nullptr);
  ffi_vesk_ffi_future_free_void(early);
}

TEST(Future, ACompletionOfTheWrongKindIsRefused) {
  ManualOperation<std::int8_t> op;
  // Finished before the future starts, so the first poll already finds the result.
  op.finish(std::int8_t{1});
  auto f = FfiFuture<std::int8_t>::start(op.poll_fn());
  g_calls.clear();
  ffi_vesk_ffi_future_poll_i8(f, record, 1);
  ASSERT_EQ(g_calls, (std::vector<std::pair<std::uint64_t, std::int8_t>>{{1, 0}}));

  auto wrong = fresh();
  // The future remembers its result type and checks it before touching the result, so an i8 is not
  // handed out as a buffer struct.
  FfiBuffer out = ffi_vesk_ffi_future_complete_buffer(f, &wrong);
  EXPECT_EQ(out.len, 0U);
  EXPECT_EQ(out.data, nullptr);
  EXPECT_EQ(wrong.code, 2);
  EXPECT_EQ(message_of(wrong), "future " + std::to_string(f) +
                                   " gives i8, not buffer: complete it with "
                                   "ffi_vesk_ffi_future_complete_i8");

  // The refusal took nothing: the right completion still gives the result.
  auto right = fresh();
  EXPECT_EQ(ffi_vesk_ffi_future_complete_i8(f, &right), 1);
  EXPECT_EQ(right.code, 0);
  // Free and cancel work through any kind's function.
  ffi_vesk_ffi_future_cancel_u8(f);
  ffi_vesk_ffi_future_free_buffer(f);

  auto none = fresh();
  ffi_vesk_ffi_future_complete_void(0, &none);
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(message_of(none), "not a future handle: 0");
  g_calls.clear();
  // The callback still runs, with 0 for ready, so a caller waiting on it goes on to the completion
  // and finds the error there.
  ffi_vesk_ffi_future_poll_void(0, record, 3);
  EXPECT_EQ(g_calls, (std::vector<std::pair<std::uint64_t, std::int8_t>>{{3, 0}}));
  ffi_vesk_ffi_future_free_void(0);
}

TEST(Future, FinishedDuringTheFirstPoll) {
  ManualOperation<std::uint64_t> op;
  op.finish(std::uint64_t{9});
  auto f = FfiFuture<std::uint64_t>::start(op.poll_fn());
  g_calls.clear();
  ffi_vesk_ffi_future_poll_u64(f, record, 1);
  EXPECT_EQ(g_calls, (std::vector<std::pair<std::uint64_t, std::int8_t>>{{1, 0}}));
  auto status = fresh();
  EXPECT_EQ(ffi_vesk_ffi_future_complete_u64(f, &status), 9U);
  EXPECT_EQ(status.code, 0);
  // The first completion moved the result out, so a second one gets the zero value and code 3, the
  // same code as for a cancelled or unfinished future.
  EXPECT_EQ(ffi_vesk_ffi_future_complete_u64(f, &status), 0U) << "handed out once";
  EXPECT_EQ(status.code, 3);
  ffi_vesk_ffi_future_free_u64(f);
}

TEST(Future, WakeThenPollAgain) {
  ManualOperation<FfiBuffer> op;
  auto f = FfiFuture<FfiBuffer>::start(op.poll_fn());
  g_calls.clear();
  // Nothing is ready yet, so the callback is kept for later instead of being called.
  ffi_vesk_ffi_future_poll_buffer(f, record, 1);
  EXPECT_TRUE(g_calls.empty());
  // Finishing calls the kept callback with 1, which only means poll again. The second poll sees
  // the result and reports 0, which gives {1, 1} and then {2, 0}.
  op.finish(lower_text("done"));
  ffi_vesk_ffi_future_poll_buffer(f, record, 2);
  EXPECT_EQ(g_calls, (std::vector<std::pair<std::uint64_t, std::int8_t>>{{1, 1}, {2, 0}}));
  auto status = fresh();
  EXPECT_EQ(lift_text(ffi_vesk_ffi_future_complete_buffer(f, &status)), "done");
  ffi_vesk_ffi_future_free_buffer(f);
}

TEST(Future, EarlyCompleteCancelAndFree) {
  {
    ManualOperation<void> op;
    auto f = FfiFuture<void>::start(op.poll_fn());
    auto status = fresh();
    // Completing does not poll or wait; without a result ready it reports code 3.
    ffi_vesk_ffi_future_complete_void(f, &status);
    EXPECT_EQ(status.code, 3) << "completed before it was ready";
    ffi_vesk_ffi_future_free_void(f);
  }
  {
    ManualOperation<void> op;
    auto f = FfiFuture<void>::start(op.poll_fn());
    g_calls.clear();
    ffi_vesk_ffi_future_poll_void(f, record, 4);
    // Cancelling calls the callback kept by poll 4 with 0, so its caller is not left waiting. A
    // later poll, here 5, is answered with 0 at once.
    ffi_vesk_ffi_future_cancel_void(f);
    ffi_vesk_ffi_future_poll_void(f, record, 5);
    EXPECT_EQ(g_calls, (std::vector<std::pair<std::uint64_t, std::int8_t>>{{4, 0}, {5, 0}}));
    auto status = fresh();
    // A cancelled future has no result, so code 3 is how the caller learns of the cancellation.
    ffi_vesk_ffi_future_complete_void(f, &status);
    EXPECT_EQ(status.code, 3);
    ffi_vesk_ffi_future_free_void(f);
    op.finish(std::monostate{});  // a wake-up after free reaches nothing
  }
  {
    // A finished buffer never completed is released with the future.
    ManualOperation<FfiBuffer> op;
    op.finish(lower_text("unclaimed"));
    auto f = FfiFuture<FfiBuffer>::start(op.poll_fn());
    g_calls.clear();
    ffi_vesk_ffi_future_poll_buffer(f, record, 1);
    ffi_vesk_ffi_future_free_buffer(f);
  }
}

TEST(Future, PanicInsideTheOperation) {
  auto f = FfiFuture<std::int8_t>::start(
      [](const Waker&) -> std::optional<Outcome<std::int8_t>> { throw std::runtime_error("x"); });
  // The exception is caught during this poll and kept, so the poll returns normally and the
  // completion reports it as code 2.
  ffi_vesk_ffi_future_poll_i8(f, record, 1);
  auto status = fresh();
  ffi_vesk_ffi_future_complete_i8(f, &status);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(message_of(status), "x");
  ffi_vesk_ffi_future_free_i8(f);
}

TEST(Exported, PlainCProgramLoadsTheSharedLibrary) {
  // Any other value in the failure output is the number of the step that failed.
  EXPECT_EQ(vesk_ffi_c_dlopen_check(VESK_FFI_SHARED), 0);
}

}  // namespace
