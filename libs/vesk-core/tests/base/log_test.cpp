/*
 * Tests logging from the directive text to the line on disk. A text is parsed into a filter, the
 * filter decides by level and target whether an event passes, and an event is laid out as one line
 * with its fields. The file sink joins these steps: it takes a path and a filter, puts a timestamp
 * before the line and appends it. The file tests each work in a temporary directory of their own,
 * and look at both the sink and what is left on disk.
 */
#include "vesk/core/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support.hpp"

namespace vesk::core::testing {
namespace {

using log::Level;

TEST(LogFilter, Directives) {
  struct Case {
    const char* text;
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {"info", Level::Info, "vesk_core::engine", true},
      {"info", Level::Debug, "vesk_core::engine", false},
      {"WARN", Level::Info, "vesk_ffi", false},
      {"WARN", Level::Error, "vesk_ffi", true},
      {"off", Level::Error, "vesk_ffi", false},
      // A target directive alone leaves every other target off.
      {"vesk_core::sync=debug", Level::Debug, "vesk_core::sync", true},
      {"vesk_core::sync=debug", Level::Error, "vesk_ffi", false},
      // The longest matching target wins, whatever the order.
      {"vesk_core=debug,vesk_core::sync=warn", Level::Info, "vesk_core::sync", false},
      {"vesk_core::sync=warn,vesk_core=debug", Level::Debug, "vesk_core::engine", true},
      {"warn,vesk_ffi=trace", Level::Trace, "vesk_ffi", true},
      {"warn,vesk_ffi=trace", Level::Info, "vesk_core::cache", false},
      // A bare target lets every level through; spaces around directives are dropped.
      {" error , vesk_ffi ", Level::Trace, "vesk_ffi", true},
      {"info,vesk_core::cache=off", Level::Error, "vesk_core::cache", false},
  };
  for (const auto& c : cases) {
    auto f = log::Filter::parse(c.text);
    // Stops here on a refused text, since the next line dereferences the result.
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.text << " " << c.target;
  }
}

// A text without a single directive ("" or " , ") is refused rather than read as "off". The other
// rows fail on an unknown level, a missing target, a space inside a target and a bracketed part.
TEST(LogFilter, UnreadableTextIsRefused) {
  for (const char* text : {"", " , ", "vesk_ffi=loud", "=info", "a b=info", "x[span]=info"}) {
    EXPECT_FALSE(log::Filter::parse(text)) << text;
  }
}

TEST(LogFormat, FieldsArePlainOrQuoted) {
  log::Field fields[] = {{"state", "/tmp/acct"}, {"error", "disk \"full\"\nnow"}, {"empty", ""}};
  log::Event e{Level::Warn, "vesk_core::sync", "pruning the journal", fields};
  // The level is padded on the left to five characters, hence the leading space. The line break
  // inside the value comes out as a backslash and an n, so one event stays on one line, and an
  // empty value is quoted so that it remains visible.
  EXPECT_EQ(log::format_event(e),
            " WARN vesk_core::sync: pruning the journal state=/tmp/acct "
            "error=\"disk \\\"full\\\"\\nnow\" empty=\"\"");
}

TEST(FileSink, AppendsFilteredLinesToAPrivateFile) {
  TempDir dir;
  const auto path = dir / "core.log";
  { std::ofstream(path) << "earlier line\n"; }
  ::chmod(path.c_str(), 0644);
  auto sink = log::file_sink(path, *log::Filter::parse("info"));
  ASSERT_TRUE(sink);
  log::Field f[] = {{"state", "s"}};
  sink({Level::Info, "vesk_ffi", "engine opened", f});
  sink({Level::Debug, "vesk_ffi", "not written", {}});

  // Read while the sink is still alive, so the line must have reached the file by the time the
  // sink's call returned.
  std::ifstream in(path);
  std::string first, second, third;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "earlier line");
  // "2026-12-16T12:59:00.123456Z  INFO vesk_ffi: engine opened state=s"
  ASSERT_GT(second.size(), 28u) << second;
  // The timestamp fills offsets 0 to 26: the date up to 9, 'T' at 10, six fraction digits at 20 to
  // 25 and 'Z' at 26. What follows starts with two spaces, one as separator and one from padding
  // INFO to five characters.
  EXPECT_EQ(second[4], '-');
  EXPECT_EQ(second[10], 'T');
  EXPECT_EQ(second[26], 'Z');
  EXPECT_EQ(second.substr(27), "  INFO vesk_ffi: engine opened state=s");
  EXPECT_FALSE(std::getline(in, third));

  // A file the sink creates is readable by its owner alone.
  const auto fresh = dir / "fresh.log";
  ASSERT_TRUE(log::file_sink(fresh, *log::Filter::parse("info")));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode carries beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileSink, APlantedFileInTheLogsPlaceIsRefused) {
  TempDir dir;
  const auto target = dir / "target.txt";
  { std::ofstream(target) << "keep\n"; }
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"symlink", [&](const auto& p) { std::filesystem::create_symlink(target, p); }},
      {"dangling symlink",
       [&](const auto& p) { std::filesystem::create_symlink(dir / "nowhere.txt", p); }},
      {"hard link", [&](const auto& p) { std::filesystem::create_hard_link(target, p); }},
      {"fifo", [&](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"directory", [&](const auto& p) { std::filesystem::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (c.name + ".log");
    // The ASSERT inside the fifo case's lambda leaves only the lambda, not this test.
    c.plant(path);
    auto sink = log::file_sink(path, *log::Filter::parse("info"));
    EXPECT_FALSE(sink);
    // Should a sink come back after all, writing through it makes the checks after the loop show
    // which file was reached.
    if (sink) sink({Level::Info, "vesk_ffi", "written through", {}});
  }
  std::ifstream in(target);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "keep\n");
  // Opening the dangling link with creation allowed would have made this file.
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.txt"));
}

// The sink doesn't create parent directories, and the failed attempt leaves none behind.
TEST(FileSink, MissingDirectoryGivesNoSink) {
  TempDir dir;
  EXPECT_FALSE(log::file_sink(dir / "missing" / "core.log", *log::Filter::parse("info")));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace vesk::core::testing
