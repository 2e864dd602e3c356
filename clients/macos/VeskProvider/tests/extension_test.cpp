// The extension's request handlers and its enumerators, driven as the framework drives them,
// over a substitute client.

#include "vesk/provider/extension.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "support/host_fixture.hpp"
#include "support/requests.hpp"
#include "vesk/provider/enumerator.hpp"
#include "vesk/testing/small_filesystem.hpp"

namespace vesk::provider {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using platform::CocoaErrorCode;
using platform::Error;
using platform::FileProviderErrorCode;
using platform::ItemFields;
using platform::ItemIdentifier;
using platform::ItemPtr;
using platform::ItemTemplate;
using platform::OptionSet;
using platform::UTType;

// Drives the extension's requests and enumerators against a fake client, then checks both the
// answer handed back and the calls the client recorded. Every test starts signed in, with the
// engine open, the domain registered and a small tree in place: the root holds f1 and d1, and d1
// holds f2. A test changes what the core would say through client->update() before it sends a
// request. Changes of state show up as publications, counted by the client's status reads, so
// tests take a baseline first and compare with it afterwards. The enumerator tests share this
// fixture and compare short logs such as "items:1", "page" or "anchor:12".
struct ExtensionTest : HostFixture, Requests {
  ExtensionTest() {
    // The extension is built before signIn() and addDomain() have run, so constructing it must
    // need neither.
    ext = std::make_shared<FileProviderExtension>(domain);
    signIn();
    client->update([](FakeClient& c) {
      Item root = folderItem("root", std::nullopt, "");
      root.isRoot = true;
      c.items = {{"root", root},
                 {"f1", fileItem("f1", "root", "a.txt")},
                 {"d1", folderItem("d1", "root", "docs")},
                 {"f2", fileItem("f2", "d1", "b.txt")}};
      // The child lists hold copies of the records. A test that changes a record in items leaves
      // these listings as they are, and has to edit childrenOf as well if the listing matters.
      c.childrenOf["root"] = {c.items["f1"], c.items["d1"]};
      c.childrenOf["d1"] = {c.items["f2"]};
    });
    addDomain(true);
    // Opens the client now, so that this opening belongs to the setup, and settle() runs what it
    // queued. Otherwise a late publication could slip into a test's first count.
    EXPECT_TRUE(EngineHost::client());
    settle();
  }

  // Can be called again for the same domain: the later hooks replace the earlier ones. The fetch
  // test uses this to take the temporary directory away from an extension that has already used
  // it.
  void addDomain(bool withTemporaryDirectory) {
    platform::FileProviderManager::add(
        domain, platform::DomainHooks{.enumeratorSignalled = nullptr,
                                      .errorResolved = nullptr,
                                      .temporaryDirectory = withTemporaryDirectory
                                                                ? std::optional(domainTemp)
                                                                : std::nullopt});
  }

  // Status reads so far once queued publications have run.
  std::size_t publications() {
    // Without settling first, a publication still in the queue would be missed here and counted by
    // the next call instead.
    settle();
    return client->count("status");
  }

  // Default member initialisers run before the constructor's body, so both members are ready when
  // it builds the extension from domain and registers domainTemp.
  const fs::path domainTemp = platform::testing::isolatedDirectory() / "domain-tmp";
  const platform::Domain domain{platform::DomainIdentifier{"ws"}, "Team"};
};

// ---------------------------------------------------------------------------------------
// Looking up and fetching

TEST_F(ExtensionTest, RootContainerIsTheWorkspacesRootNamedAfterTheWorkspace) {
  // The framework's name for the root is turned into the core's id "root" on the way in and back
  // again on the way out. The root is its own parent, and its name comes from the workspace, since
  // the record's own name is empty here.
  Answer a = lookUp(ItemIdentifier::rootContainer());
  ASSERT_FALSE(a.error);
  EXPECT_EQ(a.item->itemIdentifier(), ItemIdentifier::rootContainer());
  EXPECT_EQ(a.item->parentItemIdentifier(), ItemIdentifier::rootContainer());
  EXPECT_EQ(a.item->filename(), "Team");
  EXPECT_EQ(client->count("itemFor"), 1U);
  EXPECT_EQ(client->last("itemFor"), "itemFor(root)");

  // A second lookup on the same instance, so that the attach count below can tell once per
  // instance from once per request. A parent other than the root keeps its core id.
  Answer f = lookUp(ItemIdentifier{"f2"});
  EXPECT_EQ(f.item->parentItemIdentifier(), ItemIdentifier{"d1"});
  EXPECT_EQ(client->count("attach"), 1U) << "the workspace is attached once per instance";
}

// The core still returns a record for a deleted item, marked as deleted. A lookup turns that mark
// into NoSuchItem, while a fetch ignores it and answers with both the contents and the record.
TEST_F(ExtensionTest, ADeletedRecordIsNoItemButItsContentsStillFetch) {
  const fs::path cacheFile = platform::testing::isolatedDirectory() / "cached-gone";
  std::ofstream(cacheFile) << "old bytes";
  client->update([&](FakeClient& c) {
    Item gone = fileItem("gone", "root", "gone.txt");
    gone.deleted = true;
    c.items["gone"] = gone;
    c.fetchPath = cacheFile.string();
  });
  Answer a = lookUp(ItemIdentifier{"gone"});
  ASSERT_TRUE(a.error);
  EXPECT_EQ(*a.error, Error::fileProvider(FileProviderErrorCode::NoSuchItem));
  EXPECT_FALSE(a.item);

  Answer f = fetch(ItemIdentifier{"gone"});
  EXPECT_FALSE(f.error);
  EXPECT_EQ(recordOf(f.item).id, "gone");
}

TEST_F(ExtensionTest, FetchCopiesTheCurrentContentsToANewFileOfTheDomain) {
  const fs::path cacheFile = platform::testing::isolatedDirectory() / "cached-f1";
  std::ofstream(cacheFile) << "abc";
  client->update([&](FakeClient& c) { c.fetchPath = cacheFile.string(); });

  // Asks for version v0, which the record doesn't have. The "none" in the recorded call shows that
  // the requested version isn't passed to the core.
  Answer a = fetch(ItemIdentifier{"f1"}, platform::ItemVersion{platform::dataOf("v0"), {}});
  ASSERT_FALSE(a.error);
  ASSERT_TRUE(a.location);
  // The framework takes over the file it is given, so it must get a copy under a new name and
  // never the core's cached file.
  EXPECT_EQ(a.location->parent_path(), domainTemp);
  const std::string name = a.location->filename().string();
  // The name is a UUID in capitals: 32 hexadecimal digits and 4 dashes make 36 characters. A fresh
  // name for each fetch keeps two copies of one item from colliding.
  EXPECT_EQ(name.size(), 36U);
  EXPECT_EQ(name, fs::path(name).string());
  for (char c : name) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'A' && c <= 'F')) << name;
  std::ifstream in(*a.location);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");
  EXPECT_EQ(recordOf(a.item).name, "a.txt");
  // The whole list is searched, because a fetch also needs the item's record and other calls may
  // follow it.
  auto calls = client->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "fetch(f1,none)"), calls.end())
      << "the current contents, whatever version was asked for";
  EXPECT_TRUE(fs::exists(cacheFile)) << "the cache keeps its file";

  // A domain without a temporary directory: the process's.
  addDomain(false);
  // The same extension follows the new registration, so the directory is looked up for each fetch
  // and not remembered from the first one.
  Answer b = fetch(ItemIdentifier{"f1"});
  ASSERT_TRUE(b.location);
  EXPECT_EQ(b.location->parent_path(), fs::temp_directory_path());
  // The process's temporary directory isn't isolated per test, so the copy has to be removed by
  // hand.
  fs::remove(*b.location);
}

// The item moves on to a new version right after the core handed out the current bytes: the
// bytes go out under their own version, so that the new version's change is still seen as one.
TEST_F(ExtensionTest, FetchedBytesComeWithTheirOwnVersionWhenTheItemMovesOnMeanwhile) {
  const fs::path cacheFile = platform::testing::isolatedDirectory() / "cached-f1-v1";
  std::ofstream(cacheFile) << "first";
  client->update([&](FakeClient& c) {
    c.fetchPath = cacheFile.string();
    // Runs once the fake has handed out its path and moves the record from v1 to v2. An extension
    // that took the version from a record read after this point would label the old bytes as v2.
    c.afterFetch = [](FakeClient& c) {
      c.items["f1"].contentVersion = "v2";
      c.items["f1"].size = 6;
    };
  });

  Answer a = fetch(ItemIdentifier{"f1"});
  ASSERT_FALSE(a.error);
  ASSERT_TRUE(a.location);
  std::ifstream in(*a.location);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first");
  EXPECT_EQ(recordOf(a.item).contentVersion, "v1");
  // Shows that the hook really ran: the record is at v2 by now, so the v1 above can't come from an
  // item that never changed.
  EXPECT_EQ(recordOf(lookUp(ItemIdentifier{"f1"}).item).contentVersion, "v2");
  fs::remove(*a.location);
}

// No copy nobody would take (its record lookup failed) is left behind.
TEST_F(ExtensionTest, FetchLeavesNoCopyWhenTheRecordLookupFails) {
  const fs::path cacheFile = platform::testing::isolatedDirectory() / "cached-f9";
  std::ofstream(cacheFile) << "abc";
  // Starts without the folder, so that anything found in it afterwards was left by this fetch.
  fs::remove_all(domainTemp);
  client->update([&](FakeClient& c) { c.fetchPath = cacheFile.string(); });

  Answer a = fetch(ItemIdentifier{"f9"});  // no record for f9
  ASSERT_TRUE(a.error);
  EXPECT_EQ(*a.error, Error::fileProvider(FileProviderErrorCode::NoSuchItem));
  EXPECT_FALSE(a.location);
  // The folder may or may not have been created along the way. Its existence is tested first
  // because is_empty() throws for a missing path.
  EXPECT_TRUE(!fs::exists(domainTemp) || fs::is_empty(domainTemp));
}

// A copy cut short by a full disk leaves nothing in the domain's temporary folder, neither
// the part written nor an empty file; a copy that fits goes through the same way.
TEST_F(ExtensionTest, AFetchThatRunsOutOfSpaceLeavesNoPartialCopy) {
  // The domain's temporary folder becomes a filesystem of 64 KiB. The file below has 1 MiB,
  // sixteen times as much, so the copy is bound to fail partway.
  vesk::testing::SmallFilesystem small(domainTemp, 64 * 1024);
  // Not every machine can mount such a filesystem; the test is then skipped with the reason, and
  // not counted as a failure.
  if (!small.mounted()) GTEST_SKIP() << small.why_not();
  const fs::path big = platform::testing::isolatedDirectory() / "cached-big";
  std::ofstream(big, std::ios::binary) << std::string(1 << 20, 'x');
  client->update([&](FakeClient& c) { c.fetchPath = big.string(); });

  Answer a = fetch(ItemIdentifier{"f1"});
  ASSERT_TRUE(a.error);
  EXPECT_FALSE(a.location);
  // The streamed path is evaluated only when the check fails, which means the folder has an entry
  // for the iterator to point at.
  EXPECT_TRUE(fs::is_empty(domainTemp)) << fs::directory_iterator(domainTemp)->path();

  const fs::path small_file = platform::testing::isolatedDirectory() / "cached-small";
  std::ofstream(small_file, std::ios::binary) << "fits";
  client->update([&](FakeClient& c) { c.fetchPath = small_file.string(); });
  // The same item and the same small filesystem, now with four bytes: the failed fetch has neither
  // used up the space nor left the extension unable to copy.
  Answer b = fetch(ItemIdentifier{"f1"});
  ASSERT_FALSE(b.error);
  ASSERT_TRUE(b.location);
  EXPECT_EQ(b.location->parent_path(), domainTemp);
}

// ---------------------------------------------------------------------------------------
// Creating

TEST_F(ExtensionTest, CreateMayAlreadyExistAnswersWithTheExistingItemOfTheSameKind) {
  // Taken before the first create, so that the checks below see only what these requests publish.
  const auto before = publications();
  Answer same = create(itemTemplate(ItemIdentifier::rootContainer(), "a.txt", std::nullopt),
                       std::nullopt, true);
  // The last argument says that the item may already exist. Without a content type the template
  // counts as a file, and the root has a file a.txt, so f1 is the answer and the core isn't asked
  // to create anything.
  ASSERT_FALSE(same.error);
  EXPECT_EQ(recordOf(same.item).id, "f1");
  EXPECT_EQ(client->count("create"), 0U);
  EXPECT_EQ(publications(), before) << "nothing created, nothing published";

  // A file named like an existing folder is created; the core decides about the name.
  Answer other = create(itemTemplate(ItemIdentifier::rootContainer(), "docs", UTType::plainText()),
                        std::nullopt, true);
  // The name matches d1, but d1 is a folder and the template is a file. Answering with d1 would
  // give the framework an item of the wrong kind, so the request goes on to the core as an
  // ordinary create.
  ASSERT_FALSE(other.error);
  EXPECT_EQ(client->count("create"), 1U);
  EXPECT_EQ(publications(), before + 1);

  // Names compare under canonical equivalence: a decomposed é finds the precomposed one.
  client->update(
      [](FakeClient& c) { c.childrenOf["d1"].push_back(fileItem("f3", "d1", "caf\xC3\xA9.txt")); });
  // The template spells é as e followed by U+0301 (bytes CC 81), the record as U+00E9 (bytes C3
  // A9). A comparison of bytes would miss the match and create a second file that looks the same.
  // The record is only in d1's child list, so that listing is where the match is found.
  Answer composed = create(itemTemplate(ItemIdentifier{"d1"}, "cafe\xCC\x81.txt", std::nullopt),
                           std::nullopt, true);
  EXPECT_EQ(recordOf(composed.item).id, "f3");
  EXPECT_EQ(client->count("create"), 1U);
}

TEST_F(ExtensionTest, CreateSendsContentsForFilesOnlyAndRemovesTheEmptyFileItWrote) {
  const fs::path contents = platform::testing::isolatedDirectory() / "new-contents";
  std::ofstream(contents) << "hello";

  // Contents are passed along for a folder too, and must be dropped: the recorded call for "sub"
  // ends in "none".
  Answer folder = create(itemTemplate(ItemIdentifier{"d1"}, "sub", UTType::folder()), contents);
  ASSERT_FALSE(folder.error);
  EXPECT_TRUE(recordOf(folder.item).isDir);
  Answer file =
      create(itemTemplate(ItemIdentifier::rootContainer(), "n.txt", std::nullopt), contents);
  ASSERT_FALSE(file.error);
  // Contents that came with the request go to the core under their own path, with no copy in
  // between.
  EXPECT_EQ(client->createdContents, contents.string());

  // Without contents: the path of a new empty file, gone once the core has taken it.
  Answer empty = create(itemTemplate(ItemIdentifier::rootContainer(), "e.txt", std::nullopt));
  ASSERT_FALSE(empty.error);
  ASSERT_TRUE(client->createdContents);
  // The fake notes during the call whether the file exists. By the time the test can look, the
  // file is gone again, so the check after the call can't tell whether it was ever there.
  EXPECT_TRUE(client->createdContentsExisted);
  EXPECT_EQ(fs::path(*client->createdContents).parent_path(), fs::temp_directory_path());
  EXPECT_FALSE(fs::exists(*client->createdContents));

  auto calls = client->calls();
  // The fields are the workspace, the parent, the name, whether it is a folder, and the contents.
  // The root container appears as the core's id "root", and an empty file still counts as a path.
  for (const char* expected : {"create(ws,d1,sub,true,none)", "create(ws,root,n.txt,false,path)",
                               "create(ws,root,e.txt,false,path)"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), expected), calls.end()) << expected;
  }

  // Also when the core refuses the new file.
  client->update([](FakeClient& c) {
    c.failures.emplace("create", FfiError{FfiError::Kind::NameTaken, "taken"});
  });
  Answer refused = create(itemTemplate(ItemIdentifier::rootContainer(), "a.txt", std::nullopt));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(*refused.error, Error::fileProvider(FileProviderErrorCode::FilenameCollision));
  EXPECT_FALSE(fs::exists(*client->createdContents));
}

TEST_F(ExtensionTest, SymbolicLinksAndAliasesAreRefused) {
  // Both types are turned down before the core hears of them, as the create count of 0 below
  // shows. The error carries a text of its own because the framework can show it to the user.
  for (const UTType& type : {UTType::symbolicLink(), UTType::aliasFile()}) {
    Answer a = create(itemTemplate(ItemIdentifier::rootContainer(), "link", type));
    ASSERT_TRUE(a.error);
    EXPECT_TRUE(a.error->is(CocoaErrorCode::FeatureUnsupported));
    EXPECT_EQ(a.error->localizedDescription(), "Vesk doesn't store symbolic links yet");
  }
  EXPECT_EQ(client->count("create"), 0U);
}

// ---------------------------------------------------------------------------------------
// Modifying

TEST_F(ExtensionTest, ModifySendsOnlyWhatReallyChangesInOneCall) {
  const auto before = publications();
  // Only a date: the current record, nothing sent, nothing published.
  Answer dated =
      modify(edited(ItemIdentifier{"f2"}, ItemIdentifier{"d1"}, "b.txt"), ItemFields::LastUsedDate);
  // The core has no field for this date, so there is nothing to send. The request still succeeds,
  // with the item as it stands.
  ASSERT_FALSE(dated.error);
  EXPECT_EQ(client->count("modify"), 0U);
  EXPECT_EQ(publications(), before);

  const fs::path contents = platform::testing::isolatedDirectory() / "edited";
  std::ofstream(contents) << "new";
  const auto all =
      OptionSet(ItemFields::Filename) | ItemFields::ParentItemIdentifier | ItemFields::Contents;
  // Each case names the edited item, the fields said to have changed, the contents and the call
  // expected from them. The call lists the id, the base version, the new parent, the new name and
  // the contents, with "none" for whatever stays as it is. Moving f1 from the root to d1 as c.txt
  // with new contents gives "modify(f1,m1,d1,c.txt,path)".
  struct Case {
    std::shared_ptr<ItemTemplate> item;
    OptionSet<ItemFields> fields;
    std::optional<fs::path> contents;
    const char* call;
  } cases[] = {
      // The same name and the same parent: nothing new, but the call is made.
      {edited(ItemIdentifier{"f2"}, ItemIdentifier{"d1"}, "b.txt"),
       OptionSet(ItemFields::Filename) | ItemFields::ParentItemIdentifier, std::nullopt,
       "modify(f2,m1,none,none,none)"},
      {edited(ItemIdentifier{"f2"}, ItemIdentifier::rootContainer(), "b.txt"),
       ItemFields::ParentItemIdentifier, std::nullopt, "modify(f2,m1,root,none,none)"},
      {edited(ItemIdentifier{"f2"}, ItemIdentifier{"d1"}, "b.txt"), ItemFields::Contents,
       std::nullopt, "modify(f2,m1,none,none,none)"},
      {edited(ItemIdentifier{"f1"}, ItemIdentifier{"d1"}, "c.txt"), all, contents,
       "modify(f1,m1,d1,c.txt,path)"},
      // The contents location without the contents field is not sent.
      {edited(ItemIdentifier{"f1"}, ItemIdentifier::rootContainer(), "a.txt"), ItemFields::Filename,
       contents, "modify(f1,m1,none,none,none)"},
  };
  for (const auto& c : cases) {
    // Counted anew for each case, to show that a move, a rename and new contents travel in one
    // call. Separate calls could leave the item half changed if a later one failed.
    const auto modifies = client->count("modify");
    Answer a = modify(c.item, c.fields, c.contents);
    ASSERT_FALSE(a.error);
    EXPECT_EQ(client->count("modify"), modifies + 1) << c.call;
    EXPECT_EQ(client->last("modify"), c.call);
    // The records start at m1, so m2 can only come from the modify call's own answer.
    EXPECT_EQ(recordOf(a.item).metadataVersion, "m2") << "the record the call returned";
  }
  // Five cases make five publications, including the calls that carried no change. The count is
  // polled until it gets there.
  EXPECT_TRUE(eventually([&] { return publications() == before + std::size(cases); }));

  // The base version is the metadata version's text; broken UTF-8 is repaired.
  Answer a = modify(edited(ItemIdentifier{"f1"}, ItemIdentifier::rootContainer(), "z.txt"),
                    ItemFields::Filename, std::nullopt, "m\xFF");
  ASSERT_FALSE(a.error);
  // The lone byte FF isn't valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. The request goes
  // out with that text as its base version and isn't refused locally.
  EXPECT_EQ(client->last("modify"), "modify(f1,m\xEF\xBF\xBD,none,z.txt,none)");
}

// ---------------------------------------------------------------------------------------
// Deleting

TEST_F(ExtensionTest, TheRootCantBeDeleted) {
  // The root can be named in two ways, by the framework's container identifier and by the core's
  // own id. Checking for only one of them would let the other through to the core.
  for (const auto& id : {ItemIdentifier::rootContainer(), ItemIdentifier{"root"}}) {
    auto error = remove(id);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(CocoaErrorCode::FileWriteNoPermission));
    EXPECT_EQ(error->localizedDescription(), "Remove the workspace from the Vesk app");
  }
  EXPECT_EQ(client->count("delete"), 0U);

  // An ordinary item in contrast: the delete goes out with the base version m1, returns no error
  // and publishes once.
  const auto before = publications();
  EXPECT_FALSE(remove(ItemIdentifier{"f1"}));
  EXPECT_EQ(client->last("delete"), "delete(f1,m1)");
  EXPECT_EQ(publications(), before + 1);
}

TEST_F(ExtensionTest, WithoutSettingsEveryRequestFailsNotAuthenticatedWithOneLogLine) {
  // Drops the open client first. With it still in place, the request could be served without the
  // settings being read at all.
  EngineHost::reset();
  fs::remove(*VeskShared::container() / "settings.json");
  ::testing::internal::CaptureStderr();
  // Stderr is captured around this one request, so the single newline counted below stands for a
  // single log line from it.
  Answer a = lookUp(ItemIdentifier{"f1"});
  std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.error);
  EXPECT_EQ(*a.error, Error::fileProvider(FileProviderErrorCode::NotAuthenticated));
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_NE(logged.find("error [sh.vesk.desktop.provider:provider] Error Domain="
                        "NSFileProviderErrorDomain Code=-1000"),
            std::string::npos)
      << logged;
  // With no settings there is nothing to open a client with, so the failed request must not have
  // tried.
  EXPECT_EQ(*opens, 1) << "only the fixture's opening";
}

// ---------------------------------------------------------------------------------------
// Enumerator

using EnumeratorTest = ExtensionTest;

TEST_F(EnumeratorTest, ListsTheContainersItemsWithoutDeletedOnes) {
  // The trash is an empty listing, not an error. In these logs "items:N" is a batch of N items,
  // "page" ends the listing, and "page:more" says that another page follows.
  Observed trash = listAll(ext, ItemIdentifier::trashContainer());
  EXPECT_EQ(trash.calls, (std::vector<std::string>{"items:0", "page"}));

  client->update([](FakeClient& c) {
    Item gone = fileItem("gone", "d1", "gone.txt");
    gone.deleted = true;
    // The deleted record goes in front of the live one, so that a listing which merely took the
    // first entry would show the wrong item.
    c.childrenOf["d1"].insert(c.childrenOf["d1"].begin(), gone);
    c.all = {c.items["root"], c.items["f1"], gone, c.items["d1"], c.items["f2"]};
  });
  Observed folder = listAll(ext, ItemIdentifier{"d1"});
  EXPECT_EQ(folder.calls, (std::vector<std::string>{"items:1", "page"}));
  EXPECT_EQ(idsOf(folder.items), (std::vector<std::string>{"f2"}));

  Observed root = listAll(ext, ItemIdentifier::rootContainer());
  EXPECT_EQ(idsOf(root.items), (std::vector<std::string>{"f1", "d1"}));

  // The working set is read from the core's flat list of the whole workspace, and not folder by
  // folder. The root is one of its items, under the container identifier, whereas the root's own
  // listing holds just its children.
  Observed workingSet = listAll(ext, ItemIdentifier::workingSet());
  EXPECT_EQ(idsOf(workingSet.items),
            (std::vector<std::string>{ItemIdentifier::rootContainer().rawValue, "f1", "d1", "f2"}));
  // Items deep in the tree keep their real parent here, which lets the framework place them
  // without listing that folder.
  EXPECT_EQ(workingSet.items[3]->parentItemIdentifier(), ItemIdentifier{"d1"});
  EXPECT_EQ(client->count("allItems"), 1U);

  client->update([](FakeClient& c) {
    c.failures.emplace("children", FfiError{FfiError::Kind::Invalid, "not an id: x"});
  });
  Observed bad = listAll(ext, ItemIdentifier{"x"});
  // An error from the core reaches the observer already translated: Invalid arrives as a Cocoa
  // error.
  ASSERT_TRUE(bad.error);
  EXPECT_TRUE(bad.error->is(CocoaErrorCode::FileWriteUnknown));
}

TEST_F(EnumeratorTest, ListsALargeContainerAThousandItemsAPage) {
  client->update([](FakeClient& c) {
    auto& kids = c.childrenOf["d1"];
    kids.clear();
    // Marks k999 and k1999 as deleted, so 2498 of the 2500 records remain to be listed.
    for (int i = 0; i < 2500; ++i) {
      kids.push_back(fileItem(fmt::format("k{}", i), "d1", fmt::format("k{}.txt", i)));
      kids.back().deleted = i % 1000 == 999;  // left out, but still counted to a page
    }
  });
  auto enumerator = *ext->enumerator(ItemIdentifier{"d1"}, {});
  // Each page gets a recorder of its own but the same enumerator, since the enumerator keeps the
  // listing between pages.
  auto page = [&](platform::Page from) {
    auto recorder = std::make_shared<Recorder>();
    enumerator->enumerateItems(recorder, std::move(from));
    return recorder->wait();
  };
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> ids;
  // These bytes were never given out by the enumerator, and such a page starts at the beginning.
  Observed seen = page(platform::dataOf("any page"));
  // Three pages are expected. The limit of ten ends the loop if the enumerator kept announcing
  // another page.
  for (int guard = 0; guard < 10; ++guard) {
    calls.push_back(seen.calls);
    auto more = idsOf(seen.items);
    ids.insert(ids.end(), more.begin(), more.end());
    if (!seen.next) break;
    seen = page(*seen.next);
  }
  // Pages are cut by records, not by the items that are left: 1000, 1000 and 500 records, less one
  // deleted record in each of the first two, give 999, 999 and 500 items.
  EXPECT_EQ(calls,
            (std::vector<std::vector<std::string>>{
                {"items:999", "page:more"}, {"items:999", "page:more"}, {"items:500", "page"}}));
  ASSERT_EQ(ids.size(), 2498U);
  EXPECT_EQ(ids.front(), "k0");
  // Positions 0 to 998 hold k0 to k998. With k999 left out, k1000 moves up to position 999, so
  // nothing is lost or repeated where two pages meet.
  EXPECT_EQ(ids[999], "k1000");
  EXPECT_EQ(ids.back(), "k2499");
  EXPECT_EQ(client->count("children"), 1U) << "the core is asked once per listing";

  // A page of a listing the enumerator no longer keeps, or one it never gave, lists afresh.
  Observed first = page(platform::dataOf("any page"));
  ASSERT_TRUE(first.next);
  // Makes the enumerator let go of the listing that first.next points into.
  enumerator->invalidate();
  for (const auto& stale : {*first.next, platform::dataOf("1:1000")}) {
    Observed again = page(stale);
    EXPECT_EQ(again.calls, (std::vector<std::string>{"items:999", "page:more"}));
    EXPECT_EQ(idsOf(again.items).front(), "k0");
  }
  // One listing for the loop above, one for the page before invalidate(), and one for each of the
  // two stale pages.
  EXPECT_EQ(client->count("children"), 4U);
}

// Reading accepts one optional sign and then digits up to the end of the text. Anything else gives
// -1, a negative position like any other, which the enumerator then treats as expired. The largest
// 64-bit value, 9223372036854775807, is still read as itself, and the next number up is out of
// range and gives -1.
TEST(EnumeratorAnchor, DecimalTextOfTheFeedPosition) {
  struct Case {
    std::string_view text;
    std::int64_t position;
  } cases[] = {
      {"42", 42},
      {"0", 0},
      {"+12", 12},
      {"-3", -3},
      {"", -1},
      {"+", -1},
      {"-", -1},
      {"12 ", -1},
      {" 12", -1},
      {"1a", -1},
      {"abc", -1},
      {"+-1", -1},
      {"--1", -1},
      {"++1", -1},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", -1},
      {"\xFF", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Enumerator::position(platform::dataOf(c.text)), c.position) << c.text;
  }
  // Writing adds no plus sign, so "+12" is read as 12 but written back as "12".
  EXPECT_EQ(platform::textOf(Enumerator::anchor(42)), "42");
  EXPECT_EQ(platform::textOf(Enumerator::anchor(-7)), "-7");
}

TEST_F(EnumeratorTest, ChangesFromAnExpiredAnchorAreRefusedWithoutReadingThem) {
  client->update([](FakeClient& c) {
    c.currentAnchor = 12;
    c.changesAnswer = Changes{{}, {}, 12};
  });
  // The current position is 12. The first four anchors are negative or unreadable, and 13 lies
  // ahead of anything the core has given out. Expiry tells the framework to list everything again
  // instead of relying on changes.
  for (std::string_view anchor : {"-1", "abc", "", "12 ", "13"}) {
    Observed seen = changesFrom(ext, ItemIdentifier::workingSet(), anchor);
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"error:-1002"})) << anchor;
    EXPECT_EQ(*seen.error, Error::fileProvider(FileProviderErrorCode::SyncAnchorExpired));
  }
  // The anchor is judged before any work is done, so a useless one costs neither a pull nor a read
  // of the changes.
  EXPECT_EQ(client->count("changes"), 0U);
  EXPECT_EQ(client->count("pull"), 0U);

  // An anchor equal to the current position is still good. There are no changes, so the observer
  // only gets the finish, and the core receives the plain number 12.
  Observed current = changesFrom(ext, ItemIdentifier::workingSet(), "+12");
  EXPECT_EQ(current.calls, (std::vector<std::string>{"anchor:12"}));
  EXPECT_EQ(client->last("changes"), "changes(ws,12)");
}

TEST_F(EnumeratorTest, WorkingSetChangesPullFirstAndReportRemovedIds) {
  client->update([](FakeClient& c) {
    c.currentAnchor = 20;
    Item gone = fileItem("gone", "d1", "gone.txt");
    gone.deleted = true;
    Item rootGone = c.items["root"];
    rootGone.deleted = true;
    // Holds the changed records, the ids that are gone altogether, and the new position. Records
    // marked as deleted must move from the updates to the deletions: of the three records here one
    // is an update, and the other two join r1.
    c.changesAnswer = Changes{{c.items["f2"], gone, rootGone}, {"r1"}, 25};
  });
  Observed seen = changesFrom(ext, ItemIdentifier::workingSet(), "5");
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"update:1", "delete:3", "anchor:25"}));
  EXPECT_EQ(idsOf(seen.items), (std::vector<std::string>{"f2"}));
  // The records marked as deleted come first, followed by the bare ids. The deleted root is
  // reported under the container identifier, the only name by which the framework knows it.
  EXPECT_EQ(seen.deleted,
            (std::vector<ItemIdentifier>{ItemIdentifier{"gone"}, ItemIdentifier::rootContainer(),
                                         ItemIdentifier{"r1"}}));
  auto calls = client->calls();
  auto pull = std::find(calls.begin(), calls.end(), "pull(ws)");
  auto changes = std::find(calls.begin(), calls.end(), "changes(ws,5)");
  ASSERT_NE(pull, calls.end());
  // Both iterators point into the same copy of the call list, so the smaller one is the earlier
  // call. Reading the changes before the pull would miss whatever the pull brings in.
  EXPECT_LT(pull, changes);

  // A failed pull reports nothing.
  client->update([](FakeClient& c) {
    c.failures.emplace("pull", FfiError{FfiError::Kind::Offline, "unreachable"});
  });
  Observed failed = changesFrom(ext, ItemIdentifier::workingSet(), "5");
  // The error is the only thing reported. An anchor after a failed pull would tell the framework
  // that it is up to date.
  EXPECT_EQ(failed.calls, (std::vector<std::string>{"error:-1004"}));
}

TEST_F(EnumeratorTest, ChangesCutShortByAPageSayMoreIsComing) {
  // The core gave its first page of changes: its anchor lies short of the current one.
  client->update([](FakeClient& c) {
    c.currentAnchor = 30;
    c.changesAnswer = Changes{{c.items["f2"]}, {}, 20};
  });
  // The answer ends at 20 while the core stands at 30, so the finish is marked with "+more" and
  // the framework asks again from 20. This holds for folders as well as for the working set.
  for (auto container : {ItemIdentifier::workingSet(), ItemIdentifier{"d1"}}) {
    Observed cut = changesFrom(ext, container, "5");
    EXPECT_EQ(cut.calls, (std::vector<std::string>{"update:1", "anchor:20+more"}));
  }
  // The last page ends at the current anchor.
  client->update([](FakeClient& c) { c.changesAnswer = Changes{{c.items["f2"]}, {}, 30}; });
  // Continues from the anchor the cut answer gave. The answer now reaches 30, the current
  // position, and the mark is gone.
  Observed last = changesFrom(ext, ItemIdentifier::workingSet(), "20");
  EXPECT_EQ(last.calls, (std::vector<std::string>{"update:1", "anchor:30"}));
}

TEST_F(EnumeratorTest, FolderChangesAreNarrowedToTheFolder) {
  client->update([](FakeClient& c) {
    c.currentAnchor = 9;
    Item moved = fileItem("moved", "elsewhere", "m.txt");
    Item gone = fileItem("gone", "d1", "gone.txt");
    gone.deleted = true;
    Item goneElsewhere = fileItem("gone2", "elsewhere", "g.txt");
    goneElsewhere.deleted = true;
    // Only f2 and gone have d1 as their parent. The two records from elsewhere are left out, the
    // deleted one included, and so is r1: it is a bare id, with no parent to tell which folder it
    // was in.
    c.changesAnswer = Changes{{c.items["f2"], moved, gone, goneElsewhere}, {"r1"}, 9};
  });
  Observed seen = changesFrom(ext, ItemIdentifier{"d1"}, "1");
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"update:1", "delete:1", "anchor:9"}));
  EXPECT_EQ(idsOf(seen.items), (std::vector<std::string>{"f2"}));
  EXPECT_EQ(seen.deleted, (std::vector<ItemIdentifier>{ItemIdentifier{"gone"}}));
  // A folder reads the changes the core already has; pulling is left to the working set.
  EXPECT_EQ(client->count("pull"), 0U);

  // Nothing in the root: no update or delete calls, the finish all the same.
  Observed root = changesFrom(ext, ItemIdentifier::rootContainer(), "1");
  // The new anchor has to be delivered even when nothing concerns this folder. Without a finish
  // the framework would go on waiting for an answer.
  EXPECT_EQ(root.calls, (std::vector<std::string>{"anchor:9"}));
}

TEST_F(EnumeratorTest, CurrentAnchorIsTheCoresPositionOrZero) {
  client->update([](FakeClient& c) { c.currentAnchor = 42; });
  auto enumerator = *ext->enumerator(ItemIdentifier::workingSet(), {});
  std::optional<platform::SyncAnchor> got;
  // The callback writes to a local variable, and nothing here waits for it. The check below
  // therefore passes only if the answer comes before the call returns.
  enumerator->currentSyncAnchor([&](std::optional<platform::SyncAnchor> a) { got = a; });
  EXPECT_EQ(got, platform::dataOf("42")) << "answered before returning";

  EngineHost::reset();
  fs::remove(*VeskShared::container() / "settings.json");
  // The same enumerator is asked again after the client has gone. It answers "0", a position that
  // can be read, and not an empty value or the 42 from before.
  enumerator->currentSyncAnchor([&](std::optional<platform::SyncAnchor> a) { got = a; });
  EXPECT_EQ(got, platform::dataOf("0"));
}

}  // namespace
}  // namespace vesk::provider
