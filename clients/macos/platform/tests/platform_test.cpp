/*
 * Exercises the platform layer against real files and captured standard error: information files,
 * group containers, file writes, log lines and the system version. Tests that touch files work in
 * a TempDir of their own below the process's isolated directory, which static initialization
 * creates before a test body runs. The group container root is a setting shared by the whole
 * process, so the test that sets it also clears it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/isolation.hpp"
#include "vesk/platform/bundle.hpp"
#include "vesk/platform/file_manager.hpp"
#include "vesk/platform/log.hpp"
#include "vesk/platform/process_info.hpp"

namespace vesk::platform {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] const auto& kIsolated = testing::isolatedDirectory();

unsigned modeOf(const fs::path& p) {
  // Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
  // file type bits and keeps the permissions along with setuid, setgid and sticky.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string, so a check for "" does not prove that the
// file exists.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Owns one directory for the length of a scope. The process id and a running counter keep names
// apart, so two instances in one test do not collide.
class TempDir {
 public:
  TempDir() {
    static int n = 0;
    path_ = kIsolated / ("case-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The overload taking an error code does not throw on a failed removal, which a destructor
    // must not do.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(Bundle, ReadsInformationKeysOfAnyKind) {
  TempDir dir;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(dir.path() / "Info.json")
      << R"({"CFBundleIdentifier": "sh.vesk.x", "VeskAppGroup": 5, "Other": [1]})";
  auto bundle = Bundle::load(dir.path() / "Info.json");
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->bundleIdentifier(), "sh.vesk.x");
  // A key of another kind is still found and only its string view is null, while a missing key
  // gives null at once.
  ASSERT_NE(bundle->objectForInfoDictionaryKey("VeskAppGroup"), nullptr);
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("VeskAppGroup")->as_string(), nullptr);
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("Missing"), nullptr);

  std::ofstream(dir.path() / "Bad.json") << R"({"CFBundleIdentifier": 7})";
  // A number as identifier does not fail the load; the identifier just counts as absent. A top
  // level that is not an object does fail it.
  EXPECT_EQ(Bundle::load(dir.path() / "Bad.json")->bundleIdentifier(), std::nullopt);
  std::ofstream(dir.path() / "List.json") << "[]";
  EXPECT_FALSE(Bundle::load(dir.path() / "List.json"));
  EXPECT_FALSE(Bundle::load(dir.path() / "none.json"));
  // The test program has no information file beside it.
  EXPECT_EQ(Bundle::main().bundleIdentifier(), std::nullopt);
}

TEST(GroupContainer, IsAPrivateDirectoryPerGroupUnderTheRoot) {
  TempDir dir;
  setGroupContainerRoot(dir.path() / "root");
  auto container = containerUrlForGroup("group.sh.vesk");
  ASSERT_TRUE(container);
  EXPECT_EQ(*container, dir.path() / "root" / "group.sh.vesk");
  EXPECT_EQ(modeOf(*container), 0700u);
  // Found again; one that grants too much is narrowed.
  ::chmod(container->c_str(), 0755);
  EXPECT_EQ(containerUrlForGroup("group.sh.vesk"), container);
  EXPECT_EQ(modeOf(*container), 0700u);

  // The last name needs its explicit length: built from the literal alone it would end at the null
  // byte and become the valid name "a".
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", ".", "..", "a/b", "../x", std::string_view("a\0b", 3)}) {
    EXPECT_EQ(containerUrlForGroup(bad), std::nullopt) << bad;
  }
  fs::create_symlink(dir.path(), dir.path() / "root" / "linked");
  // The link points at an existing directory and is refused all the same.
  EXPECT_EQ(containerUrlForGroup("linked"), std::nullopt);

  setGroupContainerRoot(std::nullopt);
  EXPECT_EQ(containerUrlForGroup("group.sh.vesk"), std::nullopt);
}

TEST(FileWrites, AtomicWriteReplacesWholeAndLeavesNoAuxiliaryFile) {
  for (Flush flush : {Flush::Durable, Flush::Lazy}) {
    SCOPED_TRACE(flush == Flush::Durable ? "durable" : "lazy");
    // Made anew in each round, so that the count of directory entries below starts from none.
    TempDir dir;
    fs::path file = dir.path() / "status.json";
    ASSERT_TRUE(writeAtomically(file, "old", flush));
    ASSERT_TRUE(writeAtomically(file, "new contents", flush));
    EXPECT_EQ(readAll(file), "new contents");
    // Exactly one entry may remain, the target itself; a leftover auxiliary file would make it
    // two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(writeAtomically(dir.path() / "missing" / "x", "y", flush));
  }
}

TEST(FileWrites, CreateFileSetsExactModeAndReplaceItemMovesInOneStep) {
  TempDir dir;
  // With a zero umask nothing is masked off, so the mode seen below is the one createFile set. The
  // umask belongs to the process and is restored before the first ASSERT, which could leave the
  // test early.
  mode_t old = ::umask(0);
  bool created = createFile(dir.path() / "a", "abc", 0600);
  ::umask(old);
  ASSERT_TRUE(created);
  EXPECT_EQ(modeOf(dir.path() / "a"), 0600u);
  // An existing file is truncated and takes the mode too.
  std::ofstream(dir.path() / "b") << "long old text";
  ::chmod((dir.path() / "b").c_str(), 0644);
  ASSERT_TRUE(createFile(dir.path() / "b", "", 0600));
  EXPECT_EQ(modeOf(dir.path() / "b"), 0600u);
  EXPECT_EQ(readAll(dir.path() / "b"), "");
  EXPECT_FALSE(createFile(dir.path() / "missing" / "c", "", 0600));

  auto handle = FileHandle::forWriting(dir.path() / "b");
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->write("token"));
  ASSERT_TRUE(handle->synchronize());
  ASSERT_TRUE(handle->close());
  // Closing twice is reported as a failure.
  EXPECT_FALSE(handle->close());

  // The first path is the target and the second its replacement, which is moved: "a" now holds
  // "token" and "b" is gone, so repeating the call fails.
  ASSERT_TRUE(replaceItem(dir.path() / "a", dir.path() / "b"));
  EXPECT_EQ(readAll(dir.path() / "a"), "token");
  EXPECT_EQ(modeOf(dir.path() / "a"), 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "b"));
  EXPECT_FALSE(replaceItem(dir.path() / "a", dir.path() / "b"));
}

TEST(SystemLog, LinesCarryLevelSubsystemAndCategory) {
  Logger logger("sh.vesk.desktop.provider", "provider");
  // The formatted text has neither time nor line end; both are added when the line is written.
  EXPECT_EQ(logger.format(LogLevel::Error, "fetch failed"),
            "error [sh.vesk.desktop.provider:provider] fetch failed");
  ::testing::internal::CaptureStderr();
  logger.notice("opened");
  std::string line = ::testing::internal::GetCapturedStderr();
  // 2024-05-01T10:00:00.123Z notice [...] opened
  ASSERT_GE(line.size(), 25u);
  // The date takes positions 0 to 9, so T is at 10; the time with milliseconds runs to 22, which
  // puts Z at 23.
  EXPECT_EQ(line[10], 'T');
  EXPECT_EQ(line[23], 'Z');
  EXPECT_TRUE(line.ends_with(" notice [sh.vesk.desktop.provider:provider] opened\n")) << line;

  // A name from the service is one line on the terminal, its control characters escaped.
  ::testing::internal::CaptureStderr();
  // The literal is split after \x07 because a hex escape takes in every hex digit that follows,
  // and the "a" would become part of it.
  logger.error("change to \x1b]0;owned\x07" "a\nb failed");
  line = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(line.ends_with("] change to \\x1b]0;owned\\x07a\\nb failed\n")) << line;
}

TEST(ProcessInfo, HasAMajorMinorPatchVersion) {
  auto v = operatingSystemVersion();
  EXPECT_GT(v.majorVersion, 0);
  // Minor and patch may be zero, as the patch is in 14.5.0, but the major number may not.
  EXPECT_GE(v.minorVersion, 0);
  EXPECT_GE(v.patchVersion, 0);
}

}  // namespace
}  // namespace vesk::platform
