// The extension over the core itself, through its C interface, against the fake service on
// loopback: the host opens the client from the shared settings and session, starts sync, and
// the framework's requests and enumerations reach the service and come back.

#include <gtest/gtest.h>

#include <fstream>

#include "support/host_fixture.hpp"
#include "support/requests.hpp"
#include "vesk/provider/enumerator.hpp"
#include "vesk/testing/fake_service.hpp"
#include "vesk/types/uuid.hpp"

namespace vesk::provider {
namespace {

using namespace testing;
using platform::FileProviderErrorCode;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct CoreTest : ::testing::Test, Requests {
  CoreTest() {
    (void)platform::testing::isolatedDirectory();
    EngineHost::reset();  // the core's own client, opened through the proxy
    platform::FileProviderManager::removeAll();
    auto started = vesk::testing::FakeService::start();
    if (!started) std::abort();
    fake = std::move(*started);
    fake->add_session("session-token");
    workspace = fake->add_workspace("Team");
    file = fake->add_file(workspace.root_entry_id, "a.txt", "hello");
    folder = fake->add_folder(workspace.root_entry_id, "docs");

    // A state directory of its own for each test: a user id never used before.
    static int serial = 0;
    const std::string user = fmt::format("0190f5a2-7c1e-7a3b-9c4d-{:012x}", ++serial);
    EXPECT_TRUE(VeskShared::saveSettings(VeskShared::Settings{fake->base_url(), fake->base_url(),
                                                              user, std::nullopt, std::nullopt}));
    EXPECT_TRUE(VeskShared::saveSession("session-token"));
    std::error_code ignored;
    fs::remove(*VeskShared::container() / "status.json", ignored);

    const std::string id = workspace.id.to_string();
    platform::FileProviderManager::add(
        platform::Domain{platform::DomainIdentifier{id}, "Team"},
        platform::DomainHooks{
            .enumeratorSignalled = [signals = signals](const ItemIdentifier&) { ++*signals; },
            .errorResolved = nullptr,
            .temporaryDirectory = platform::testing::isolatedDirectory() / ("tmp-" + user)});
    ext = std::make_shared<FileProviderExtension>(
        platform::Domain{platform::DomainIdentifier{id}, "Team"});
  }
  ~CoreTest() override {
    EngineHost::waitForQueuedWork();
    platform::FileProviderManager::waitUntilIdle();
    EngineHost::reset();
  }

  // The service's content of the entry, or none.
  std::optional<std::string> remote(const types::Uuid& parent, std::string_view name) const {
    auto entry = fake->child(parent, name);
    if (!entry) return std::nullopt;
    return fake->content(entry->id);
  }

  // The working set once the folders' listings (from the service) have brought the
  // workspace into the cache, as the system's first look at a new domain does.
  Observed mirrored(std::size_t count) {
    Observed all;
    EXPECT_TRUE(eventually([&] {
      (void)listAll(ext, ItemIdentifier::rootContainer());
      (void)listAll(ext, ItemIdentifier{folder.id.to_string()});
      all = listAll(ext, ItemIdentifier::workingSet());
      return !all.error && all.items.size() == count;
    }));
    return all;
  }

  std::unique_ptr<vesk::testing::FakeService> fake;
  types::Workspace workspace;
  types::Entry file;
  types::Entry folder;
  std::shared_ptr<std::atomic<int>> signals = std::make_shared<std::atomic<int>>(0);
};

TEST_F(CoreTest, EnumeratesTheWorkspaceAndFetchesContents) {
  Observed all = mirrored(2);  // the core leaves the root out
  auto ids = idsOf(all.items);
  for (const auto& expected : {file.id.to_string(), folder.id.to_string()}) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), expected), ids.end()) << expected;
  }

  Observed root = listAll(ext, ItemIdentifier::rootContainer());
  EXPECT_EQ(root.items.size(), 2U);
  Answer rootItem = lookUp(ItemIdentifier::rootContainer());
  ASSERT_FALSE(rootItem.error);
  EXPECT_EQ(rootItem.item->filename(), "Team");

  Answer fetched = fetch(ItemIdentifier{file.id.to_string()});
  ASSERT_FALSE(fetched.error) << fetched.error->code;
  EXPECT_EQ(readAll(*fetched.location), "hello");
  EXPECT_EQ(fetched.item->filename(), "a.txt");
  EXPECT_EQ(fetched.item->documentSize(), 5);

  Answer missing = lookUp(ItemIdentifier{"0190f5a2-7c1e-7a3b-9c4d-ffffffffffff"});
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(missing.error->is(FileProviderErrorCode::NoSuchItem));

  // The status of the opened client reaches the host application.
  EXPECT_TRUE(eventually([] {
    auto s = VeskShared::loadStatus();
    return s && s->state == "ok";
  }));
}

TEST_F(CoreTest, LocalChangesReachTheServiceAndRemoteChangesComeBackFromTheAnchor) {
  // The anchor the system keeps, from the listing it made first.
  auto enumerator = *ext->enumerator(ItemIdentifier::workingSet(), {});
  std::optional<platform::SyncAnchor> anchor;
  (void)mirrored(2);
  enumerator->currentSyncAnchor([&](std::optional<platform::SyncAnchor> a) { anchor = a; });
  ASSERT_TRUE(anchor);

  // A new file, then a rename, go up.
  const fs::path contents = platform::testing::isolatedDirectory() / "new-contents";
  std::ofstream(contents) << "brand new";
  Answer created =
      create(itemTemplate(ItemIdentifier::rootContainer(), "new.txt", std::nullopt), contents);
  ASSERT_FALSE(created.error) << created.error->code;
  EXPECT_TRUE(
      eventually([&] { return remote(workspace.root_entry_id, "new.txt") == "brand new"; }));

  Answer current = lookUp(created.item->itemIdentifier());
  ASSERT_FALSE(current.error);
  auto renamed =
      edited(current.item->itemIdentifier(), ItemIdentifier{folder.id.to_string()}, "moved.txt");
  Answer moved =
      modify(renamed, OptionSet(ItemFields::Filename) | ItemFields::ParentItemIdentifier,
             std::nullopt, platform::textOf(current.item->itemVersion().metadataVersion));
  ASSERT_FALSE(moved.error) << moved.error->code;
  EXPECT_TRUE(eventually([&] { return remote(folder.id, "moved.txt") == "brand new"; }));

  // New contents of the existing file, on the version the system last received.
  Answer before = lookUp(ItemIdentifier{file.id.to_string()});
  std::ofstream(contents, std::ios::trunc) << "changed here";
  Answer edited_ = modify(
      edited(ItemIdentifier{file.id.to_string()}, ItemIdentifier::rootContainer(), "a.txt"),
      ItemFields::Contents, contents, platform::textOf(before.item->itemVersion().metadataVersion));
  ASSERT_FALSE(edited_.error) << edited_.error->code;
  EXPECT_TRUE(eventually([&] { return fake->content(file.id) == "changed here"; }));

  // A delete.
  auto other = fake->add_file(workspace.root_entry_id, "gone.txt", "x");
  Observed listed = listAll(ext, ItemIdentifier::rootContainer());  // the cache learns of it
  ASSERT_FALSE(listed.error);
  EXPECT_FALSE(remove(ItemIdentifier{other.id.to_string()}));
  EXPECT_TRUE(eventually([&] { return !fake->child(workspace.root_entry_id, "gone.txt"); }));

  // Remote changes come back in the working set's changes from the kept anchor.
  fake->write_file(file.id, "from elsewhere");
  auto folderAfar = fake->add_folder(workspace.root_entry_id, "afar");
  Observed changes;
  ASSERT_TRUE(eventually([&] {
    changes = changesFrom(ext, ItemIdentifier::workingSet(), platform::textOf(*anchor));
    auto ids = idsOf(changes.items);
    return !changes.error &&
           std::find(ids.begin(), ids.end(), folderAfar.id.to_string()) != ids.end();
  }));
  ASSERT_TRUE(changes.anchor);
  EXPECT_GT(Enumerator::position(*changes.anchor), Enumerator::position(*anchor));
  Answer fetched = fetch(ItemIdentifier{file.id.to_string()});
  ASSERT_FALSE(fetched.error);
  EXPECT_EQ(readAll(*fetched.location), "from elsewhere");

  // An anchor beyond the current position is expired.
  Observed expired = changesFrom(ext, ItemIdentifier::workingSet(),
                                 std::to_string(Enumerator::position(*changes.anchor) + 1000));
  ASSERT_TRUE(expired.error);
  EXPECT_TRUE(expired.error->is(FileProviderErrorCode::SyncAnchorExpired));

  // The listener asked the system to look at the working set again.
  EXPECT_TRUE(eventually([&] { return *signals > 0; }));
  EXPECT_TRUE(eventually([] {
    auto s = VeskShared::loadStatus();
    return s && s->state == "ok" && s->queued == 0;
  }));
}

}  // namespace
}  // namespace vesk::provider
