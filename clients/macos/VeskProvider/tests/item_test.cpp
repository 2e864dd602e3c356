// The framework's view of the core's items and errors.

#include "vesk/provider/item.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::provider {
namespace {

using platform::Error;
using platform::ItemIdentifier;
using platform::UTType;

// Checks how a record from the core looks to the framework once it is wrapped in a
// FileProviderItem, and how the core's errors are turned into the framework's. record() builds a
// plain record, a test changes the fields it cares about, and wrap() joins it to the workspace's
// root id and name. Most tests run through a table of cases and compare complete values, so a
// stray or missing description in an error counts as a failure too.
const std::string kRoot = "0190a000-0000-7000-8000-000000000001";
const std::string kFolder = "0190a000-0000-7000-8000-000000000002";
const std::string kFile = "0190a000-0000-7000-8000-000000000003";
const std::string kWorkspace = "0190a000-0000-7000-8000-0000000000ff";

// Gives a record that is live, fully synced and not the root. The two versions differ, "3" for the
// contents and "7" for the metadata, so that mixing them up would show.
Item record(std::string id, std::optional<std::string> parent, std::string name, bool isDir) {
  return Item{.id = std::move(id),
              .parentId = std::move(parent),
              .workspaceId = kWorkspace,
              .name = std::move(name),
              .isDir = isDir,
              .isRoot = false,
              .size = std::nullopt,
              .contentVersion = "3",
              .metadataVersion = "7",
              .deleted = false,
              .syncing = false,
              .held = std::nullopt};
}

// Every item is seen from the workspace whose root is kRoot and whose name is "Team". Whether a
// record is that root can only be judged against this id.
FileProviderItem wrap(Item item) { return FileProviderItem(std::move(item), kRoot, "Team"); }

TEST(FileProviderItem, IdentifiersParentsAndNamesAroundTheRoot) {
  auto root = record(kRoot, std::nullopt, "root-name-in-core", true);
  root.isRoot = true;
  auto stray = record(kFolder, kFile, "stray", true);  // marked root, but not the workspace's
  stray.isRoot = true;
  struct Case {
    std::string what;
    Item item;
    ItemIdentifier identifier;
    ItemIdentifier parent;
    std::string filename;
  };
  // The identifier depends on the id alone, while the parent and the name follow the root flag.
  // The last case pulls these apart: its id isn't kRoot, so it keeps its own identifier, yet the
  // flag gives it the root container as parent, in place of kFile, and the name "Team". A record
  // without a parent is placed directly under the root.
  const Case cases[] = {
      {"root", root, ItemIdentifier::rootContainer(), ItemIdentifier::rootContainer(), "Team"},
      {"under the root",
       record(kFolder, kRoot, "Docs", true),
       {kFolder},
       ItemIdentifier::rootContainer(),
       "Docs"},
      {"no parent",
       record(kFile, std::nullopt, "a.txt", false),
       {kFile},
       ItemIdentifier::rootContainer(),
       "a.txt"},
      {"nested", record(kFile, kFolder, "a.txt", false), {kFile}, {kFolder}, "a.txt"},
      {"root flag on another id", stray, {kFolder}, ItemIdentifier::rootContainer(), "Team"},
  };
  for (const auto& c : cases) {
    const auto item = wrap(c.item);
    EXPECT_EQ(item.itemIdentifier(), c.identifier) << c.what;
    EXPECT_EQ(item.parentItemIdentifier(), c.parent) << c.what;
    EXPECT_EQ(item.filename(), c.filename) << c.what;
    // The capabilities are the same in each case, for the root as well as for files and folders.
    EXPECT_EQ(item.capabilities().rawValue(), 47u) << c.what;
  }
  // The translation can also be used without an item, for ids that come without a record.
  EXPECT_EQ(FileProviderItem::identifier(kRoot, kRoot), ItemIdentifier::rootContainer());
  EXPECT_EQ(FileProviderItem::identifier(kFile, kRoot), ItemIdentifier{kFile});
}

TEST(FileProviderItem, ContentTypesAndSizes) {
  struct Case {
    std::string name;
    bool isDir;
    std::optional<std::int64_t> size;
    std::string type;
    std::optional<std::int64_t> documentSize;
  };
  // A folder stays a folder whatever its name ends in, and its size isn't passed on. For files the
  // last extension decides, in either case of letters: "archive.tar.gz" is gzip. A leading dot
  // doesn't start an extension, and " x" with its space isn't one either, so both files are plain
  // data. An unknown extension gets a dynamic type. Size 0 stays 0, distinct from an unknown size.
  const Case cases[] = {
      {"photos.png", true, 4096, "public.folder", std::nullopt},
      {"Photos", true, std::nullopt, "public.folder", std::nullopt},
      {"notes.txt", false, 12, "public.plain-text", 12},
      {"Report.PDF", false, 0, "public.pdf", 0},
      {"archive.tar.gz", false, std::nullopt, "public.gzip", std::nullopt},
      {"Makefile", false, 5, "public.data", 5},
      {".profile", false, 5, "public.data", 5},
      {"odd.vxq", false, 1, "dyn.ext.vxq", 1},
      {"odd. x", false, 1, "public.data", 1},
  };
  for (const auto& c : cases) {
    auto r = record(kFile, kFolder, c.name, c.isDir);
    r.size = c.size;
    const auto item = wrap(r);
    const auto type = item.contentType();
    ASSERT_TRUE(type) << c.name;
    EXPECT_EQ(type->identifier(), c.type) << c.name;
    // Checks the type's place in the hierarchy as well as its name, so that even the dynamic type
    // for "vxq" must count as data.
    EXPECT_TRUE(c.isDir ? type->conformsTo(UTType::folder()) : type->conformsTo(UTType::data()))
        << c.name;
    EXPECT_EQ(item.documentSize(), c.documentSize) << c.name;
  }
}

// The versions are passed on as text and not read as numbers, which is why "pending" works as well
// as "12".
TEST(FileProviderItem, VersionsAreTheUtf8BytesOfTheTwoTexts) {
  auto r = record(kFile, kFolder, "a.txt", false);
  r.contentVersion = "12";
  r.metadataVersion = "pending";
  EXPECT_EQ(wrap(r).itemVersion(),
            (platform::ItemVersion{{'1', '2'}, {'p', 'e', 'n', 'd', 'i', 'n', 'g'}}));
  // An empty version gives no bytes at all, and é gives its two UTF-8 bytes, C3 and A9.
  r.contentVersion = "";
  r.metadataVersion = "\xC3\xA9";  // é
  EXPECT_EQ(wrap(r).itemVersion(), (platform::ItemVersion{{}, {0xC3, 0xA9}}));
}

TEST(FileProviderItem, UploadStateFollowsSyncingAndHold) {
  const std::string noPlan =
      "Your organisation has no active Vesk plan. The change is kept on this Mac and uploads "
      "when the plan is active.";
  const std::string full =
      "Your organisation's Vesk storage is full. The change is kept on this Mac.";
  struct Case {
    bool syncing;
    std::optional<PlanHold> held;
    bool uploaded;
    bool uploading;
    std::optional<Error> error;
  };
  // A hold outweighs syncing. A held change is neither uploaded nor uploading, and the error says
  // why, whereas a change that is just on its way has no error. The code tells the two holds
  // apart.
  const Case cases[] = {
      {false, std::nullopt, true, false, std::nullopt},
      {true, std::nullopt, false, true, std::nullopt},
      {true, PlanHold::noActivePlan, false, false,
       Error{"NSFileProviderErrorDomain", -2005, {{"NSLocalizedDescription", noPlan}}}},
      {true, PlanHold::storageFull, false, false,
       Error{"NSFileProviderErrorDomain", -1003, {{"NSLocalizedDescription", full}}}},
  };
  for (const auto& c : cases) {
    auto r = record(kFile, kFolder, "a.txt", false);
    r.syncing = c.syncing;
    r.held = c.held;
    const auto item = wrap(r);
    // Streaming returns a reference to the temporary message, and auto makes a copy of it that
    // lasts to the end of the loop. The double negation prints only whether there is a hold.
    const auto where = ::testing::Message() << "syncing " << c.syncing << " held " << !!c.held;
    EXPECT_EQ(item.isUploaded(), c.uploaded) << where;
    EXPECT_EQ(item.isUploading(), c.uploading) << where;
    EXPECT_EQ(item.uploadingError(), c.error) << where;
  }
}

TEST(ProviderError, MapsEveryCoreErrorKind) {
  using K = FfiError::Kind;
  struct Case {
    K kind;
    std::string domain;
    std::int64_t code;
    bool described;
  };
  const std::string fp = "NSFileProviderErrorDomain";
  const std::string cocoa = "NSCocoaErrorDomain";
  // Where the last column is true, the core's text goes along as the description. The other kinds
  // are sent with their code alone, so the text is dropped.
  const Case cases[] = {
      {K::NotSignedIn, fp, -1000, false}, {K::NotFound, fp, -1005, false},
      {K::Offline, fp, -1004, false},     {K::NameTaken, fp, -1001, false},
      {K::Forbidden, cocoa, 513, true},   {K::NoActivePlan, fp, -2005, true},
      {K::StorageFull, fp, -1003, true},  {K::Invalid, cocoa, 512, true},
      {K::Other, cocoa, 512, true},
  };
  for (const auto& c : cases) {
    const auto e = providerError(FfiError{c.kind, "the core's text"});
    platform::UserInfo info;
    // For the remaining kinds the map stays empty. The comparison covers it, so a description that
    // slipped through would fail the test.
    if (c.described) info["NSLocalizedDescription"] = "the core's text";
    // A scoped enum can't be streamed as it is, so the kind is printed as its number.
    EXPECT_EQ(e, (Error{c.domain, c.code, info})) << static_cast<int>(c.kind);
  }
}

TEST(ProviderError, PassesOtherErrorsOnAsTheyAre) {
  // An error that already has the framework's form keeps its domain, code and description.
  // Wrapping it again would hide the code that callers test for.
  const auto copyFailed = Error::posix(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(providerError(copyFailed), copyFailed);
  const auto own =
      Error::cocoa(platform::CocoaErrorCode::FileWriteNoPermission,
                   {{"NSLocalizedDescription", "Remove the workspace from the Vesk app"}});
  EXPECT_EQ(providerError(own), own);

  // Errors of the module's own types get the type's qualified name as their domain and their
  // message as the description.
  EXPECT_EQ(providerError(FfiInternalError::unexpectedEnumCase),
            (Error{"VeskProvider.FfiInternalError",
                   3,
                   {{"NSLocalizedDescription", "Raw enum value doesn't match any cases"}}}));
  EXPECT_EQ(providerError(VeskShared::Failure{"no app group container"}),
            (Error{"VeskProvider.VeskShared.Failure",
                   1,
                   {{"NSLocalizedDescription", "no app group container"}}}));
}

TEST(ProviderError, DescriptionsAreTheErrorsAsTheyCame) {
  // An FfiError shows both its kind and its message, an internal error just the name of its case,
  // and a Failure nothing but its text.
  EXPECT_EQ(printedDescription(FfiError{FfiError::Kind::NotFound, "no such item"}),
            "VeskProvider.FfiError.NotFound(message: \"no such item\")");
  EXPECT_EQ(printedDescription(FfiInternalError::bufferOverflow),
            "VeskProvider.FfiInternalError.bufferOverflow");
  EXPECT_EQ(printedDescription(VeskShared::Failure{"gone"}), "gone");
  // Framework errors print the domain and the code, followed by the description in quotes if there
  // is one.
  EXPECT_EQ(printedDescription(Error::fileProvider(platform::FileProviderErrorCode::NoSuchItem)),
            "Error Domain=NSFileProviderErrorDomain Code=-1005");
  EXPECT_EQ(printedDescription(Error::cocoa(platform::CocoaErrorCode::FileWriteUnknown,
                                            {{"NSLocalizedDescription", "bad"}})),
            "Error Domain=NSCocoaErrorDomain Code=512 \"bad\"");
}

TEST(PlanError, GivenMessageOrTheHoldsOwnText) {
  // A given message replaces only the description. The code comes from the hold, so the framework
  // sees the same kind of error either way.
  EXPECT_EQ(planError(PlanHold::storageFull, "Storage full: 10 GB of 10 GB"),
            (Error{"NSFileProviderErrorDomain",
                   -1003,
                   {{"NSLocalizedDescription", "Storage full: 10 GB of 10 GB"}}}));
  // With no message the hold's own sentence is used, the same one that an item with this hold
  // shows as its uploading error.
  EXPECT_EQ(planError(PlanHold::storageFull, std::nullopt).localizedDescription(),
            "Your organisation's Vesk storage is full. The change is kept on this Mac.");
  EXPECT_EQ(planError(PlanHold::noActivePlan, "custom"),
            (Error{"NSFileProviderErrorDomain", -2005, {{"NSLocalizedDescription", "custom"}}}));
  EXPECT_EQ(planError(PlanHold::noActivePlan, std::nullopt).localizedDescription(),
            "Your organisation has no active Vesk plan. The change is kept on this Mac and "
            "uploads when the plan is active.");
}

}  // namespace
}  // namespace vesk::provider
