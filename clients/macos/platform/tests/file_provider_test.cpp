// Content types and the framework's value types.

#include "vesk/platform/file_provider.hpp"

#include <gtest/gtest.h>

#include "vesk/platform/error.hpp"
#include "vesk/platform/uniform_type.hpp"

namespace vesk::platform {
namespace {

// The cases cover both ends of the rule: a dot in a parent directory does not count, a trailing
// slash is ignored, and names with a leading or final dot have no extension. Case is kept, so
// "Photo.JPG" gives "JPG".
TEST(PathExtension, TakesTheTextAfterTheLastDotOfTheLastComponent) {
  struct Case {
    std::string_view path;
    std::string_view extension;
  };
  const Case cases[] = {
      {"notes.txt", "txt"},   {"archive.tar.gz", "gz"}, {"Photo.JPG", "JPG"}, {"README", ""},
      {".bashrc", ""},        {"trailing.", ""},        {"dir.d/file", ""},   {"dir/file.md", "md"},
      {"folder.app/", "app"}, {"odd. name", ""},        {"..", ""},           {"", ""},
      {"a.b.c.pdf", "pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathExtension(c.path), c.extension) << c.path;
}

TEST(UTType, DeclaredTypesConformUpTheirTreeOnly) {
  EXPECT_TRUE(UTType::folder().conformsTo(UTType::directory()));
  EXPECT_TRUE(UTType::folder().conformsTo(UTType::item()));
  // The folder's chain is directory, then item, and never passes through data.
  EXPECT_FALSE(UTType::folder().conformsTo(UTType::data()));
  EXPECT_TRUE(UTType::aliasFile().conformsTo(UTType::data()));
  // A symbolic link sits directly below item, whereas an alias file is data, so the two must not
  // be treated alike.
  EXPECT_FALSE(UTType::symbolicLink().conformsTo(UTType::data()));
  // Conformance runs upward only: data is an ancestor of plain text, not the reverse.
  EXPECT_FALSE(UTType::data().conformsTo(UTType::plainText()));
  EXPECT_TRUE(UTType::plainText().conformsTo(UTType::text()));
  EXPECT_NE(UTType::symbolicLink(), UTType::aliasFile());
  EXPECT_EQ(UTType::withIdentifier("public.folder"), UTType::folder());
  EXPECT_EQ(UTType::withIdentifier("public.nothing"), std::nullopt);
}

TEST(UTType, FilenameExtensionsGiveDeclaredDynamicOrNoType) {
  // The extension is lowered before the search, so "PNG" finds the entry that lists "png".
  auto png = UTType::withFilenameExtension("PNG", UTType::data());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->identifier(), "public.png");
  EXPECT_EQ(png->preferredFilenameExtension(), "png");
  EXPECT_EQ(UTType::withFilenameExtension("md", UTType::data())->identifier(), "public.markdown");
  // Takes two links: markdown to plain text, then plain text to text.
  EXPECT_TRUE(UTType::withFilenameExtension("md", UTType::data())->conformsTo(UTType::text()));

  // Known, but not of the asked kind.
  EXPECT_EQ(UTType::withFilenameExtension("png", UTType::text()), std::nullopt);

  // Nobody declared it: a dynamic type of the asked kind.
  auto odd = UTType::withFilenameExtension("Vxq", UTType::data());
  ASSERT_TRUE(odd);
  // The identifier is built from the lowered extension, so "Vxq" and "vxq" name the same type.
  EXPECT_EQ(odd->identifier(), "dyn.ext.vxq");
  EXPECT_TRUE(odd->conformsTo(UTType::data()));
  // The dynamic type is in no table; the walk starts at its supertype, data, and reaches item from
  // there.
  EXPECT_TRUE(odd->conformsTo(UTType::item()));
  EXPECT_FALSE(odd->conformsTo(UTType::folder()));
  EXPECT_EQ(odd->preferredFilenameExtension(), "vxq");

  EXPECT_EQ(UTType::withFilenameExtension("", UTType::data()), std::nullopt);
}

TEST(FileProviderValues, OptionSetsHoldBitsAndContainersAreDistinct) {
  OptionSet<ItemFields> fields = ItemFields::Filename | OptionSet(ItemFields::LastUsedDate);
  EXPECT_TRUE(fields.contains(ItemFields::Filename));
  EXPECT_FALSE(fields.contains(ItemFields::Contents));
  // The two flags are separate bits, so their union equals their sum, 10.
  EXPECT_EQ(fields.rawValue(), 2u + 8u);
  EXPECT_TRUE((fields & OptionSet(ItemFields::Contents)).empty());
  // Raw values cross over unchanged: bit 1 is the flag for an item that may already exist.
  EXPECT_TRUE(
      OptionSet<CreateItemOptions>::fromRaw(1).contains(CreateItemOptions::MayAlreadyExist));

  const auto root = ItemIdentifier::rootContainer();
  const auto working = ItemIdentifier::workingSet();
  const auto trash = ItemIdentifier::trashContainer();
  // All three pairs are compared, because two containers with one identifier could not be told
  // apart.
  EXPECT_NE(root, working);
  EXPECT_NE(root, trash);
  EXPECT_NE(working, trash);

  EXPECT_EQ(dataOf("pending"), (Data{'p', 'e', 'n', 'd', 'i', 'n', 'g'}));
  EXPECT_EQ(textOf(dataOf("v1")), "v1");
}

TEST(FrameworkErrors, CarryDomainCodeAndDescription) {
  auto e = Error::fileProvider(FileProviderErrorCode::NoSuchItem);
  EXPECT_EQ(e.domain, "NSFileProviderErrorDomain");
  // File provider codes are negative, so the code has to be held as a signed number.
  EXPECT_EQ(e.code, -1005);
  EXPECT_TRUE(e.userInfo.empty());
  EXPECT_TRUE(e.is(FileProviderErrorCode::NoSuchItem));
  EXPECT_FALSE(e.is(CocoaErrorCode::FileWriteUnknown));
  // The description is looked up in the user info, which is empty here; the Cocoa error below
  // supplies it under NSLocalizedDescription.
  EXPECT_EQ(e.localizedDescription(), std::nullopt);

  auto c = Error::cocoa(CocoaErrorCode::FeatureUnsupported, {{"NSLocalizedDescription", "no"}});
  EXPECT_EQ(c.domain, "NSCocoaErrorDomain");
  EXPECT_EQ(c.code, 3328);
  EXPECT_EQ(c.localizedDescription(), "no");

  // A std::errc value has the number of the matching errno constant, so the code comes out as
  // ENOENT.
  auto p = Error::posix(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(p.domain, "NSPOSIXErrorDomain");
  EXPECT_EQ(p.code, ENOENT);
}

TEST(Progress, CompletesWhenItsUnitsAreDone) {
  auto progress = Progress::withTotalUnitCount(1);
  EXPECT_EQ(progress->totalUnitCount(), 1);
  EXPECT_FALSE(progress->isFinished());
  // Finishing needs no call of its own: it follows from the completed count reaching the total,
  // here 1 of 1.
  progress->setCompletedUnitCount(progress->totalUnitCount());
  EXPECT_TRUE(progress->isFinished());
}

}  // namespace
}  // namespace vesk::platform
