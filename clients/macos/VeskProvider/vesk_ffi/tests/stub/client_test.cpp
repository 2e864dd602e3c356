// The client, sign-in and free-function proxies over the stand-in core: what each call hands
// the core (one cloned handle, the arguments' bytes), and what it makes of answers the real
// core does not give (odd status codes, unreadable results, failures of calls that declare
// none).

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <functional>

#include "stub_core.hpp"
#include "vesk/provider/ffi_client.hpp"

namespace {

using namespace vesk::provider;
using Bytes = std::vector<std::uint8_t>;

// Runs a coroutine to its end from plain test code. The calling thread blocks in get(), so the
// coroutine has to make progress on the executor's own threads; an exception that leaves the
// coroutine is rethrown here by the future.
template <class T>
T await(asio::awaitable<T> call) {
  return asio::co_spawn(sharedConcurrentExecutor(), std::move(call), asio::use_future).get();
}

// Serialises with the converter itself, so a comparison with these bytes does not pin the byte
// layout. The expectations that spell out single bytes do that.
template <class C, class T>
Bytes encoded(const T& value) {
  Writer writer;
  C::write(value, writer);
  return writer;
}
// A text passed as a whole argument or result is its bare bytes. Only a text nested in something
// else, such as an optional, has a count in front.
Bytes textBytes(std::string_view text) { return {text.begin(), text.end()}; }

// The stand-in's answers: a result, a scalar result, a failed status.
stub::Outcome ok(Bytes result = {}) {
  stub::Outcome outcome;
  outcome.result = std::move(result);
  return outcome;
}
stub::Outcome okScalar(std::int64_t value) {
  stub::Outcome outcome;
  outcome.scalar = value;
  return outcome;
}
// The code goes into the call status, and the error bytes become its error buffer. They are left
// as given, so a test can supply bytes that do not decode.
stub::Outcome failed(std::int8_t code, Bytes error = {}) {
  stub::Outcome outcome;
  outcome.code = code;
  outcome.error = std::move(error);
  return outcome;
}

// Sets a plain success first, so that the constructor hands out a new handle. That outcome stays
// in force until the next stub::answer, so a test sets its own afterwards.
std::shared_ptr<VeskClient> openClient() {
  stub::answer({});
  return VeskClient::open(ClientConfig{"/state", "http://web", "http://api", "Agent/1", 1, ""},
                          "token")
      .value();
}

const PlanRecord kPlan{"active", "Pro", std::nullopt, 0, "pro", std::nullopt, "http://web/b"};
const Item kItem{"i", "p", "w", "a.txt", false, false, 3, "v1", "v1", false, false, std::nullopt};

class NoticeSink : public SyncListener {
 public:
  void notice(const SyncNotice&) override {}
};

// The core is expected to take over the handle of each method call, so a proxy passes a clone and
// keeps its own. With the baseline at 0, opening gives 1, the clone 2 and the consuming call 1
// again; a leaked clone would leave 2, a missing one 0.
TEST(ClientProxy, EachCallClonesTheHandleOnceAndTheCoreConsumesTheClone) {
  // The counter is shared by the whole process, so the test compares with its starting value and
  // not with 0.
  const auto baseline = stub::live_references();
  auto client = openClient();
  const std::uint64_t own = client->handle();
  EXPECT_EQ(stub::live_references(), baseline + 1);

  // The exported name is given without its "method_veskclient_" prefix. The callback makes one
  // proxy call and checks its result itself; the loop below checks the handles.
  struct Case {
    std::string exported;
    stub::Outcome outcome;
    std::function<void(VeskClient&)> call;
  };
  const std::vector<Case> cases{
      {"acknowledge_conflict", {}, [](auto& c) { EXPECT_TRUE(c.acknowledgeConflict("j")); }},
      {"all_items", ok(encoded<FfiConverterSequenceTypeItem>(std::vector<Item>{kItem})),
       [](auto& c) { EXPECT_EQ(c.allItems("w").value(), std::vector<Item>{kItem}); }},
      {"anchor", okScalar(42), [](auto& c) { EXPECT_EQ(c.anchor().value(), 42); }},
      {"attach", ok(encoded<FfiConverterTypeWorkspaceRecord>(WorkspaceRecord{"w", "Docs", "r"})),
       [](auto& c) {
         EXPECT_EQ(await(c.attach("w")).value(), (WorkspaceRecord{"w", "Docs", "r"}));
       }},
      {"changes", ok(encoded<FfiConverterTypeChanges>(Changes{{}, {"gone"}, 9})),
       [](auto& c) {
         EXPECT_EQ(c.changes("w", 7).value().removed, std::vector<std::string>{"gone"});
       }},
      {"children", ok(encoded<FfiConverterSequenceTypeItem>(std::vector<Item>{})),
       [](auto& c) { EXPECT_TRUE(await(c.children("p")).value().empty()); }},
      {"conflicts",
       ok(encoded<FfiConverterSequenceTypeConflictRecord>(std::vector<ConflictRecord>{})),
       [](auto& c) { EXPECT_TRUE(c.conflicts().value().empty()); }},
      {"create", ok(encoded<FfiConverterTypeItem>(kItem)),
       [](auto& c) {
         EXPECT_EQ(await(c.create("w", "p", "a.txt", false, "/src")).value(), kItem);
       }},
      {"delete_with_base", {}, [](auto& c) { EXPECT_TRUE(await(c.delete_("i", "v1"))); }},
      {"fetch", ok(textBytes("/cache/x")),
       [](auto& c) { EXPECT_EQ(await(c.fetch("i", std::nullopt)).value(), "/cache/x"); }},
      {"is_paused", okScalar(1), [](auto& c) { EXPECT_TRUE(c.isPaused()); }},
      {"item_for", ok(encoded<FfiConverterTypeItem>(kItem)),
       [](auto& c) { EXPECT_EQ(await(c.itemFor("i")).value(), kItem); }},
      {"modify", ok(encoded<FfiConverterTypeItem>(kItem)),
       [](auto& c) {
         EXPECT_EQ(await(c.modify("i", "v1", std::nullopt, "b.txt", std::nullopt)).value(), kItem);
       }},
      {"pause", {}, [](auto& c) { await(c.pause()); }},
      {"plan", ok(encoded<FfiConverterTypePlanRecord>(kPlan)),
       [](auto& c) { EXPECT_EQ(c.plan().value(), kPlan); }},
      {"pull", {}, [](auto& c) { EXPECT_TRUE(await(c.pull("w"))); }},
      {"queue_counts", ok(encoded<FfiConverterSequenceUInt64>(std::vector<std::uint64_t>{1, 2})),
       [](auto& c) {
         EXPECT_EQ(c.queueCounts().value(), (std::vector<std::uint64_t>{1, 2}));
       }},
      {"refresh_plan", ok(encoded<FfiConverterTypePlanRecord>(kPlan)),
       [](auto& c) { EXPECT_EQ(await(c.refreshPlan()).value(), kPlan); }},
      {"resume", {}, [](auto& c) { EXPECT_TRUE(c.resume()); }},
      {"retry_held_changes", {}, [](auto& c) { EXPECT_TRUE(c.retryHeldChanges()); }},
      {"start_sync", {}, [](auto& c) { EXPECT_TRUE(c.startSync(std::make_shared<NoticeSink>())); }},
      {"status",
       ok(encoded<FfiConverterTypeStatusRecord>(StatusRecord{1, 0, {}, 5, 10, false, kPlan})),
       [](auto& c) { EXPECT_EQ(c.status().value().cacheBytes, 5u); }},
      {"sync_now", {}, [](auto& c) { c.syncNow(); }},
  };
  // Guards the table against a row dropped by accident. A new row needs this number raised as
  // well.
  ASSERT_EQ(cases.size(), 23u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exported);
    // Each new answer also starts a fresh call list, so the indices below count from this point.
    stub::answer(c.outcome);
    c.call(*client);
    auto calls = stub::calls();
    // A synchronous call leaves two entries, the clone and the method; an asynchronous one adds
    // the completion and the freeing of its future. Two is therefore the common minimum, and the
    // assertion stops before a missing entry is indexed.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "clone_veskclient");
    EXPECT_EQ(calls[0].handle, own);
    EXPECT_EQ(calls[1].name, "method_veskclient_" + c.exported);
    EXPECT_NE(calls[1].handle, own) << "the call gets the clone, not the instance's handle";
    // Searches the whole list, because a second clone could come after the two entries checked
    // above.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const auto& call) { return call.name == "clone_veskclient"; }),
              1);
    EXPECT_EQ(stub::live_references(), baseline + 1) << "the core consumed the clone";
  }

  // Clears the calls of the last row, so that the release by the destructor is the only entry.
  stub::answer({});
  client.reset();
  auto calls = stub::calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "free_veskclient");
  EXPECT_EQ(calls[0].handle, own);
  EXPECT_EQ(stub::live_references(), baseline);
}

TEST(ClientProxy, ArgumentsAsTheyCross) {
  auto client = openClient();

  // No version: the single byte 0; a version: tag 1 and the i64.
  stub::answer(ok(textBytes("/x")));
  // The call at index 0 is the clone, so the method with its arguments is at index 1.
  ASSERT_TRUE(await(client->fetch("i", std::nullopt)));
  EXPECT_EQ(stub::calls()[1].args, (std::vector<Bytes>{textBytes("i"), Bytes{0}}));
  stub::answer(ok(textBytes("/x")));
  // 10,000,000,000 is 0x2540BE400, which as eight bytes with the highest first is 00 00 00 02 54
  // 0B E4 00. It does not fit in 32 bits, so a version cut to an i32 would show here.
  ASSERT_TRUE(await(client->fetch("i", 10'000'000'000)));
  EXPECT_EQ(stub::calls()[1].args[1], (Bytes{1, 0, 0, 0, 2, 0x54, 0x0B, 0xE4, 0}));

  // A folder without contents: is_dir 1 directly, contents the single byte 0.
  stub::answer(ok(encoded<FfiConverterTypeItem>(kItem)));
  ASSERT_TRUE(await(client->create("w", "p", "docs", true, std::nullopt)));
  auto create = stub::calls()[1];
  EXPECT_EQ(create.args,
            (std::vector<Bytes>{textBytes("w"), textBytes("p"), textBytes("docs"), Bytes{0}}));
  EXPECT_EQ(create.scalars, std::vector<std::int64_t>{1});

  // Present optional texts carry their i32 byte count.
  stub::answer(ok(encoded<FfiConverterTypeItem>(kItem)));
  // Covers the three states of an optional text: "p2" is tag 1, count 2 and two bytes, an absent
  // name is the byte 0, and an empty text is tag 1 with count 0. The last two must stay different,
  // since empty is a value and absent is not.
  ASSERT_TRUE(await(client->modify("i", "v3", "p2", std::nullopt, "")));
  EXPECT_EQ(stub::calls()[1].args,
            (std::vector<Bytes>{textBytes("i"), textBytes("v3"), Bytes{1, 0, 0, 0, 2, 'p', '2'},
                                Bytes{0}, Bytes{1, 0, 0, 0, 0}}));

  stub::answer(ok(encoded<FfiConverterTypeChanges>(Changes{{}, {}, 0})));
  // A negative number shows that the sign survives the crossing.
  ASSERT_TRUE(client->changes("w", -5));
  EXPECT_EQ(stub::calls()[1].scalars, std::vector<std::int64_t>{-5});

  // The extension's listener crosses as an odd handle of the listener map.
  stub::answer({});
  ASSERT_TRUE(client->startSync(std::make_shared<NoticeSink>()));
  const auto listener = static_cast<std::uint64_t>(stub::calls()[1].scalars.at(0));
  EXPECT_EQ(listener % 2, 1u);
  EXPECT_TRUE(FfiConverterTypeSyncListener::lift(listener)) << "the handle is in the map";

  // The configuration and the token of open.
  const ClientConfig config{"/s", "w", "a", "UA", 7, ""};
  stub::answer({});
  ASSERT_TRUE(VeskClient::open(config, "tok"));
  // The constructor has no instance to clone, so its own call comes first, at index 0.
  auto open = stub::calls()[0];
  EXPECT_EQ(open.name, "constructor_veskclient_open");
  EXPECT_EQ(open.args,
            (std::vector<Bytes>{encoded<FfiConverterTypeClientConfig>(config), textBytes("tok")}));
}

TEST(ClientProxy, FailuresReachTheCallerAsValues) {
  auto client = openClient();
  const FfiError notFound{FfiError::Kind::NotFound, "no item x"};
  // An error buffer whose case number, 12, is not one the binding knows, followed by a text as a
  // message would be.
  Bytes badCase;
  writeInt<std::int32_t>(badCase, 12);
  FfiConverterString::write("x", badCase);

  struct Case {
    std::string what;
    stub::Outcome outcome;
    CallError expected;
  };
  // The status code decides how the error buffer is read: 1 means an encoded FfiError, 2 a bare
  // message text, and 7 has no meaning. The last row succeeds in the core with code 0 and fails
  // only while the result is decoded, because one byte remains after the record.
  const std::vector<Case> cases{
      {"declared error", failed(1, encoded<FfiConverterTypeFfiError>(notFound)), notFound},
      {"unknown error case", failed(1, badCase),
       InternalFailure{FfiInternalError::unexpectedEnumCase, {}}},
      {"core failure", failed(2, textBytes("Failed to convert arg 'id':\nbad")),
       InternalFailure{FfiInternalError::corePanic, "Failed to convert arg 'id':\nbad"}},
      {"odd status code", failed(7),
       InternalFailure{FfiInternalError::unexpectedCallStatusCode, {}}},
      {"result with a byte left over", ok([] {
         auto bytes = encoded<FfiConverterTypePlanRecord>(kPlan);
         bytes.push_back(0);
         return bytes;
       }()),
       InternalFailure{FfiInternalError::incompleteData, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stub::answer(c.outcome);
    EXPECT_EQ(client->plan().error(), c.expected);

    // The same answer is set again to clear the synchronous call from the list, so that exactly
    // four entries can be expected below.
    stub::answer(c.outcome);
    auto asynchronous = await(client->refreshPlan());
    EXPECT_EQ(asynchronous.error(), c.expected);
    auto calls = stub::calls();
    // Starting a future has no status, so the failure appears only at completion. The future must
    // still be freed after that, or each failed call would leak one.
    ASSERT_EQ(calls.size(), 4u) << "clone, start, complete, free";
    EXPECT_EQ(calls[2].name, "future_complete");
    EXPECT_EQ(calls[3].name, "future_free");
    EXPECT_EQ(calls[3].handle, calls[2].handle);
  }

  // open's declared error.
  stub::answer(failed(1, encoded<FfiConverterTypeFfiError>(notFound)));
  EXPECT_EQ(VeskClient::open(ClientConfig{}, "t").error(), CallError(notFound));
}

// Such an instance holds no reference, so its destructor must not hand the core a handle to free.
TEST(ClientProxy, NoHandleInstancesReleaseNothing) {
  stub::answer({});
  { VeskClient client{VeskClient::NoHandle{}}; }
  { SignIn signIn{SignIn::NoHandle{}}; }
  EXPECT_TRUE(stub::calls().empty());
}

TEST(SignInProxy, ClonesForEachCallAndFreesItsHandleOnce) {
  const auto baseline = stub::live_references();
  stub::answer({});
  // The sign-in object is created when the future completes, not when it starts; from then on the
  // proxy owns one reference.
  auto signIn = await(startSignIn("http://web", "UA/1")).value();
  const std::uint64_t own = signIn->handle();
  EXPECT_EQ(stub::calls()[0].args,
            (std::vector<Bytes>{textBytes("http://web"), textBytes("UA/1")}));
  EXPECT_EQ(stub::live_references(), baseline + 1);

  stub::answer(ok(textBytes("ABCD-EFGH")));
  EXPECT_EQ(signIn->code(), "ABCD-EFGH");
  stub::answer(ok(textBytes("http://web/device")));
  EXPECT_EQ(signIn->url(), "http://web/device");
  stub::answer(ok(textBytes("the-session")));
  EXPECT_EQ(await(signIn->wait()).value(), "the-session");
  // The list holds only the calls of wait(), because each answer above started a new one.
  auto calls = stub::calls();
  EXPECT_EQ(calls[0].name, "clone_signin");
  EXPECT_EQ(calls[0].handle, own);
  EXPECT_EQ(calls[1].name, "method_signin_wait");
  // Three method calls have made three clones and all were consumed, so only the proxy's own
  // reference is left.
  EXPECT_EQ(stub::live_references(), baseline + 1);

  // The core's message unchanged.
  const FfiError denied{FfiError::Kind::NotSignedIn, "sign-in was denied in the browser"};
  stub::answer(failed(1, encoded<FfiConverterTypeFfiError>(denied)));
  EXPECT_EQ(await(signIn->wait()).error(), CallError(denied));

  stub::answer({});
  signIn.reset();
  calls = stub::calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "free_signin");
  EXPECT_EQ(calls[0].handle, own);
  EXPECT_EQ(stub::live_references(), baseline);
}

// Free functions have no instance and make no clone, so their own call is at index 0 and not at 1
// as for methods.
TEST(FreeFunctionProxies, ArgumentsAndResults) {
  // The optional OS version: the single byte 0, or tag, count and bytes.
  const AccountRecord account{"u", "o", "d"};
  stub::answer(ok(encoded<FfiConverterTypeAccountRecord>(account)));
  EXPECT_EQ(await(registerDevice("w", "a", "UA", "tok", "Mac", std::nullopt)).value(), account);
  EXPECT_EQ(stub::calls()[0].args.back(), Bytes{0});
  stub::answer(ok(encoded<FfiConverterTypeAccountRecord>(account)));
  ASSERT_TRUE(await(registerDevice("w", "a", "UA", "tok", "Mac", "14.2")));
  EXPECT_EQ(stub::calls()[0].args,
            (std::vector<Bytes>{textBytes("w"), textBytes("a"), textBytes("UA"), textBytes("tok"),
                                textBytes("Mac"), Bytes{1, 0, 0, 0, 4, '1', '4', '.', '2'}}));

  stub::answer(
      ok(encoded<FfiConverterSequenceTypeWorkspaceRecord>(std::vector<WorkspaceRecord>{})));
  EXPECT_TRUE(await(listWorkspaces("w", "a", "UA", "tok")).value().empty());

  const AccountSummary summary{"ada@example.com", std::nullopt, "Org"};
  stub::answer(ok(encoded<FfiConverterTypeAccountSummary>(summary)));
  EXPECT_EQ(await(accountSummary("w", "UA", "tok")).value(), summary);

  // signOut: false for 0, true for any other byte.
  for (std::int8_t byte : {0, 1, 2}) {
    stub::answer(okScalar(byte));
    EXPECT_EQ(await(signOut("w", "UA", "tok")), byte != 0);
  }
  // Only the last round of the loop is in the list. It runs from the start of the call to the
  // release of its future.
  auto calls = stub::calls();
  EXPECT_EQ(calls[0].name, "func_sign_out");
  EXPECT_EQ(calls.back().name, "future_free");

  const FfiError offline{FfiError::Kind::Offline, "can't reach w"};
  stub::answer(failed(1, encoded<FfiConverterTypeFfiError>(offline)));
  // On failure the completion returns handle 0 and creates no object, so the caller must get the
  // error and no proxy built around that 0.
  EXPECT_EQ(await(startSignIn("w", "UA")).error(), CallError(offline));
}

// Calls that declare no error stop the process on any failure.
TEST(ClientProxyDeathTest, UndeclaredFailuresStop) {
  // This style runs the binary again for each death test instead of continuing in a fork, which
  // matters because the executor's threads would not exist in a forked child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The client is opened inside the statement, so it lives only in the process that dies. The text
  // is a pattern looked for in what that process writes to stderr.
  EXPECT_DEATH(
      {
        auto client = openClient();
        stub::answer(failed(1, textBytes("x")));
        (void)client->isPaused();
      },
      "CALL_ERROR but no errorClass specified");
  EXPECT_DEATH(
      {
        auto client = openClient();
        stub::answer(failed(2, textBytes("sync broke")));
        client->syncNow();
      },
      "sync broke");
  // Here the failure arises inside a coroutine on the shared executor, and it must end the process
  // there too.
  EXPECT_DEATH(
      {
        auto client = openClient();
        stub::answer(failed(2, textBytes("pause broke")));
        await(client->pause());
      },
      "pause broke");
  EXPECT_DEATH(
      {
        stub::answer(failed(2, textBytes("no code")));
        (void)SignIn(SignIn::UnsafeFromHandle{}, 5).code();
      },
      "no code");
  EXPECT_DEATH(
      {
        stub::answer(failed(2, textBytes("sign-out broke")));
        (void)await(signOut("w", "UA", "tok"));
      },
      "sign-out broke");
}

}  // namespace
