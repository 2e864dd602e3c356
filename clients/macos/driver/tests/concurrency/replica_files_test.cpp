// Paths beneath the replica's folder as the replica reaches them: one name at a time from the
// folder's descriptor, never through a link, and acted on through the folder opened once.

#include "replica_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "test_files.hpp"

namespace vesk::driver {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

// Each case is run with whole paths resolved by the kernel and with one name opened at a time.
TEST(ReplicaFiles, NoLinkIsFollowedAndAnOpenedFolderStaysThatFolder) {
  const fs::path base = fs::temp_directory_path() / fmt::format("vesk-files-{}", ::getpid());
  const fs::path root = base / "root", outside = base / "outside";
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole paths" : "one name at a time");
    fs::remove_all(base);
    fs::create_directories(root / "A" / "B");
    fs::create_directories(outside / "B");
    spit(root / "A" / "B" / "f.txt", "inside");
    spit(root / "A" / "file.txt", "file");
    spit(outside / "B" / "f.txt", "outside");
    fs::create_directory_symlink(outside, root / "A" / "L");
    fs::create_directory_symlink(outside, root / "A.link");
    files::resolve_whole_paths(whole);
    auto tree = files::Tree::open(root);
    ASSERT_TRUE(tree.has_value()) << tree.error();

    EXPECT_TRUE(tree->folder(root));
    EXPECT_TRUE(tree->folder(root / "A" / "B"));
    EXPECT_EQ(files::look(tree->at(root / "A" / "B" / "f.txt")).kind, files::Kind::File);
    struct Refused {
      fs::path path;
      int error;
    };
    const Refused refused[] = {
        {root / "A" / "L", ELOOP},           {root / "A" / "L" / "B", ELOOP},
        {root / "A.link" / "B", ELOOP},      {root / "A" / "file.txt", ENOTDIR},
        {root / "A" / "none", ENOENT},       {base, EXDEV},
        {outside / "B", EXDEV},
    };
    for (const auto& r : refused) {
      SCOPED_TRACE(r.path.string());
      errno = 0;
      EXPECT_FALSE(tree->folder(r.path));
      EXPECT_EQ(errno, r.error) << std::strerror(errno);
    }
    // What lies past a link is neither seen nor reached.
    EXPECT_EQ(files::look(tree->at(root / "A" / "L" / "B")).kind, files::Kind::Missing);
    EXPECT_FALSE(files::remove_file(tree->at(root / "A" / "L" / "B" / "f.txt")));
    EXPECT_FALSE(files::placeholder_file(tree->at(root / "A.link" / "new.txt"), 10));
    EXPECT_EQ(files::look(tree->at(root / "A" / "L")).kind, files::Kind::Other);

    // The folder exchanged with a link once opened: what is done through it stays in it.
    const files::At inside = tree->at(root / "A" / "B" / "f.txt");
    const fs::path a = root / "A", link = root / "A.link";
    ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
    EXPECT_FALSE(tree->folder(root / "A" / "B"));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(files::look(inside).kind, files::Kind::File);
    EXPECT_TRUE(files::placeholder_file({inside.dir, "g.txt"}, 3));
    EXPECT_TRUE(files::remove_file(inside));
    ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
    EXPECT_FALSE(fs::exists(root / "A" / "B" / "f.txt"));
    EXPECT_EQ(fs::file_size(root / "A" / "B" / "g.txt"), 3u);
    EXPECT_EQ(slurp(outside / "B" / "f.txt"), "outside");
    EXPECT_FALSE(fs::exists(outside / "B" / "g.txt"));
  }
  files::resolve_whole_paths(true);
  fs::remove_all(base);
}

// The name an item waits under while out of the way gives back its id, and no other name
// gives one.
TEST(ReplicaFiles, AnItemMovedOutOfTheWayIsKnownByItsName) {
  for (const std::string id : {"e12", "NSFileProviderRootContainerItemIdentifier", "a-b c/\xff"}) {
    const std::string name = files::displaced_name(id);
    EXPECT_TRUE(files::own_name(name)) << name;
    EXPECT_EQ(files::displaced_id(name), id) << name;
  }
  EXPECT_EQ(files::displaced_id(files::displaced_name(std::string(101, 'x'))), std::nullopt);
  for (const char* other : {".vesk-mv-0123456789abcdef", ".vesk-mv-6-1", ".vesk-mv-zz-1", ".vesk-in-6566-1", "e12"})
    EXPECT_EQ(files::displaced_id(other), std::nullopt) << other;
}

}  // namespace
}  // namespace vesk::driver
