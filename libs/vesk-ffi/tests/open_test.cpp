/*
 * Opens clients in the fixture's directory and checks that a failed opening can be followed by a
 * good one, and how the first log path and VESK_LOG decide what is logged. Each Logging test does
 * its work in a child process: it sets the environment, opens clients, emits lines and reads the
 * file back. The parent sees only the exit code, so the child must reach std::exit(0) itself;
 * returning from the statement would count as a failure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "client_support.hpp"
#include "vesk/core/log.hpp"

namespace vesk::ffi::test {
namespace {

namespace log = core::log;

// Gives an empty string when the file can't be opened, so a check that some text is absent needs
// another that finds text.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "file" is a plain file, so no state directory can be made beneath it and the opening fails with
// Other. The second try uses another directory and yields a client that starts paused.
TEST_F(ClientFixture, AnEngineThatCannotOpenFailsAndOpeningMayBeTriedAgain) {
  { std::ofstream(dir / "file") << "x"; }
  auto failed = VeskClient::open(config("file/acct"), "session-secret");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, FfiError::Kind::Other);
  auto again = VeskClient::open(config("second"), "session-secret");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE((*again)->is_paused());
}

// Logging is set up once per process, so each of these runs in a process of its own (the
// death-test machinery starts the test program again for it).
class Logging : public ClientFixture {
 protected:
  // Set after the base test object has saved the flags, so googletest restores the old style when
  // the test ends.
  Logging() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exits 0 when `check` holds, else prints why and exits 1.
#define VESK_CHILD_CHECK(cond)                     \
  do {                                             \
    if (!(cond)) {                                 \
      std::fprintf(stderr, "failed: %s\n", #cond); \
      std::exit(1);                                \
    }                                              \
  } while (0)

// VESK_LOG is cleared first so that an inherited value can't change the default level. The line
// for "a" is missing because no log existed yet; those for "b" and "c" both land in first.log, and
// second.log is never created. Warn passes and Debug does not. The file must have mode 0600,
// readable and writable by its owner alone.
TEST_F(Logging, OnlyTheFirstOpeningWithALogFileSetsItUp) {
  EXPECT_EXIT(
      {
        ::unsetenv("VESK_LOG");
        const auto first = dir / "first.log";
        const auto second = dir / "second.log";
        // An empty path sets nothing up; the next opening with a path does.
        VESK_CHILD_CHECK(VeskClient::open(config("a"), "s").has_value());
        VESK_CHILD_CHECK(VeskClient::open(config("b", first.string()), "s").has_value());
        VESK_CHILD_CHECK(VeskClient::open(config("c", second.string()), "s").has_value());
        log::emit(log::Level::Debug, "vesk_core::sync", "hidden at the default level");
        log::emit(log::Level::Warn, "vesk_core::sync", "apply changes failed", {{"error", "boom"}});
        const std::string text = read_all(first);
        VESK_CHILD_CHECK(text.find("INFO vesk_ffi: engine opened state=" + (dir / "b").string() +
                                   "\n") != std::string::npos);
        VESK_CHILD_CHECK(text.find("engine opened state=" + (dir / "c").string()) !=
                         std::string::npos);
        VESK_CHILD_CHECK(text.find((dir / "a").string()) == std::string::npos);
        VESK_CHILD_CHECK(text.find("WARN vesk_core::sync: apply changes failed error=boom") !=
                         std::string::npos);
        VESK_CHILD_CHECK(text.find("hidden") == std::string::npos);
        VESK_CHILD_CHECK(text.find("session-secret") == std::string::npos);
        VESK_CHILD_CHECK(!std::filesystem::exists(second));
        struct stat st {};
        VESK_CHILD_CHECK(::stat(first.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// "loudest" is no level, yet the opening succeeds and the filter falls back to info for every
// target used here: the Info line of the opening and the Error line are written, the Debug line
// for vesk_ffi is not.
TEST_F(Logging, AnUnreadableFilterMeansInfo) {
  EXPECT_EXIT(
      {
        ::setenv("VESK_LOG", "vesk_ffi=loudest", 1);
        const auto file = dir / "core.log";
        VESK_CHILD_CHECK(VeskClient::open(config("a", file.string()), "s").has_value());
        log::emit(log::Level::Debug, "vesk_ffi", "debug line");
        log::emit(log::Level::Error, "vesk_core::engine", "error line");
        const std::string text = read_all(file);
        VESK_CHILD_CHECK(text.find("engine opened") != std::string::npos);
        VESK_CHILD_CHECK(text.find("error line") != std::string::npos);
        VESK_CHILD_CHECK(text.find("debug line") == std::string::npos);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The bare "warn" holds for targets without an entry of their own, which hides the Info lines of
// the opening and of vesk_core::cache. The entry for vesk_core::sync lowers that target alone to
// debug, so its Debug line is written.
TEST_F(Logging, AFilterFromTheEnvironment) {
  EXPECT_EXIT(
      {
        ::setenv("VESK_LOG", "warn,vesk_core::sync=debug", 1);
        const auto file = dir / "core.log";
        VESK_CHILD_CHECK(VeskClient::open(config("a", file.string()), "s").has_value());
        log::emit(log::Level::Debug, "vesk_core::sync", "event stream dropped");
        log::emit(log::Level::Info, "vesk_core::cache", "cache line");
        const std::string text = read_all(file);
        VESK_CHILD_CHECK(text.find("engine opened") == std::string::npos);
        VESK_CHILD_CHECK(text.find("DEBUG vesk_core::sync: event stream dropped") !=
                         std::string::npos);
        VESK_CHILD_CHECK(text.find("cache line") == std::string::npos);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A log file that can't be created doesn't fail the opening, and its directory is not made. The
// failed attempt still uses up the one set-up, so later.log never appears although its directory
// exists.
TEST_F(Logging, ALogFileInAMissingDirectoryLeavesLoggingOff) {
  EXPECT_EXIT(
      {
        ::unsetenv("VESK_LOG");
        const auto missing = dir / "missing" / "core.log";
        VESK_CHILD_CHECK(VeskClient::open(config("a", missing.string()), "s").has_value());
        // Set up for good: a later path changes nothing.
        const auto later = dir / "later.log";
        VESK_CHILD_CHECK(VeskClient::open(config("b", later.string()), "s").has_value());
        VESK_CHILD_CHECK(!std::filesystem::exists(dir / "missing"));
        VESK_CHILD_CHECK(!std::filesystem::exists(later));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vesk::ffi::test
