/*
 * Checks who counts as the console user and how changes of that user reach observers. The name
 * lives in a small file under the test's system root, which tests write through setConsoleUser or
 * directly. ConsoleWatcher turns changes of the file into reports of a name or nobody, and
 * SessionMonitor turns them into active or inactive for one uid. Callbacks may come from another
 * thread, so results are collected under a mutex. Tests wait for a report before the next change
 * they want to see separately, since quick changes could merge into one.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Console/ConsoleWatcher.h"
#include "Platform/Console/console_user.h"
#include "temp_sysroot.h"

namespace {

using namespace std::chrono_literals;
using nv::console::ConsoleWatcher;
using nv::console::SessionMonitor;
using Reports = std::vector<std::optional<std::string>>;

// The design bound of a change reaching a watcher that cannot use inotify yet.
static_assert(ConsoleWatcher::kPollInterval <= 100ms);

// Generous: the watcher is built for well under 100 ms; this only guards against a hang.
constexpr auto kArrival = 2s;

// An empty variable counts as unset. The account must exist on the machine, because its uid is
// looked up.
std::string testUser() {
  const char* u = std::getenv("NUVRO_TEST_USER");
  return u != nullptr && *u != '\0' ? u : "nuvrotest";
}

class ConsoleTest : public nv::test::SysRootTest {
 protected:
  // Collects what a watcher reports and lets the test wait for the n-th report.
  struct Collector {
    std::mutex m;
    std::condition_variable cv;
    Reports reports;
    void add(const std::optional<std::string>& u) {
      std::lock_guard lock(m);
      reports.push_back(u);
      cv.notify_all();
    }
    // Here n counts all reports since the start, not new ones, and more than n also satisfies it.
    // False means the time ran out.
    bool waitCount(size_t n, std::chrono::milliseconds timeout = kArrival) {
      std::unique_lock lock(m);
      return cv.wait_for(lock, timeout, [&] { return reports.size() >= n; });
    }
    // Returns a copy, so the test can compare it while reports may still arrive.
    Reports snapshot() {
      std::lock_guard lock(m);
      return reports;
    }
  };
  void writeRaw(const std::string& text) { sys.writeSystemFile("/var/run/console/user", text); }
};

struct NameCase {
  const char* name;
  const char* content;  // nullptr: no file
  std::optional<std::string> expected;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ConsoleNameTest : public nv::test::SysRootTest,
                        public ::testing::WithParamInterface<NameCase> {};

TEST_P(ConsoleNameTest, ReadsTheNameOrNobody) {
  const NameCase& c = GetParam();
  if (c.content != nullptr) sys.writeSystemFile("/var/run/console/user", c.content);
  EXPECT_EQ(nv::console::consoleUserName(), c.expected);
}

// The last argument turns the case name into the test name, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleNameTest,
    ::testing::Values(NameCase{"user_with_newline", "alice\n", "alice"},
                      NameCase{"surrounding_space", "  bob \r\n", "bob"},
                      NameCase{"empty_is_nobody", "", std::nullopt},
                      NameCase{"only_newline_is_nobody", "\n", std::nullopt},
                      NameCase{"loginwindow_is_nobody", "loginwindow\n", std::nullopt},
                      NameCase{"missing_file_is_nobody", nullptr, std::nullopt}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(ConsoleTest, ConsoleUserResolvesItsAccountAndUnknownNamesCountAsNobody) {
  // root serves as the known account because its uid is 0 on any Linux system.
  ASSERT_TRUE(nv::console::setConsoleUser("root"));
  auto u = nv::console::consoleUser();
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->uid, 0u);
  EXPECT_TRUE(nv::console::sessionFor(0).onConsole);
  ASSERT_TRUE(nv::console::setConsoleUser("no-such-account-xyz"));
  EXPECT_FALSE(nv::console::consoleUser().has_value());
  EXPECT_FALSE(nv::console::sessionFor(0).onConsole);
}

TEST_F(ConsoleTest, SetConsoleUserReplacesTheFileReadableByEveryone) {
  ASSERT_TRUE(nv::console::setConsoleUser("alice"));
  // An empty name means nobody, but the file itself stays, as the permission check below needs.
  ASSERT_TRUE(nv::console::setConsoleUser(""));
  auto file = nv::console::consoleUserFile();
  EXPECT_EQ(file, sys.root() / "var/run/console/user");
  EXPECT_FALSE(nv::console::consoleUserName().has_value());
  auto perms = std::filesystem::status(file).permissions() & std::filesystem::perms::all;
  EXPECT_EQ(perms, std::filesystem::perms(0644));
  // A single entry in the folder shows that replacing the file left no temporary file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST_F(ConsoleTest, WatcherReportsChangesOnlyAndSurvivesTheFolderComingAndGoing) {
  // Declared before the watcher and so destroyed after it, even when a failed ASSERT leaves the
  // test early; the callback holds a reference to it.
  Collector got;
  // The folder does not exist yet: the watcher starts by polling for it.
  ConsoleWatcher watcher([&](const std::optional<std::string>& u) { got.add(u); });
  ASSERT_TRUE(watcher.start());
  EXPECT_FALSE(watcher.current().has_value());

  ASSERT_TRUE(nv::console::setConsoleUser("alice"));
  ASSERT_TRUE(got.waitCount(1));
  // In-place rewrite with another name (inotify now sees the folder).
  writeRaw("bob\n");
  ASSERT_TRUE(got.waitCount(2));
  // The same name written again is no change.
  writeRaw("bob\n");
  ASSERT_TRUE(nv::console::setConsoleUser("loginwindow"));
  ASSERT_TRUE(got.waitCount(3));
  // The folder is removed and made again: the watcher finds it again.
  std::filesystem::remove_all(nv::console::consoleUserFile().parent_path());
  ASSERT_TRUE(nv::console::setConsoleUser("carol"));
  ASSERT_TRUE(got.waitCount(4));
  // The whole list is compared because the counts alone would accept a second "bob". Removing the
  // folder adds nothing: "loginwindow" already meant nobody, and a missing file means the same.
  EXPECT_EQ(got.snapshot(), (Reports{"alice", "bob", std::nullopt, "carol"}));
  EXPECT_EQ(watcher.current(), "carol");

  watcher.stop();
  ASSERT_TRUE(nv::console::setConsoleUser("dave"));
  // Waits the full 300 ms, three times the longest permitted poll interval, so a watcher still
  // running would have had time to report.
  EXPECT_FALSE(got.waitCount(5, 300ms));
}

TEST_F(ConsoleTest, ChangeWrittenByAnotherProcessReachesTheWatcher) {
  // Written before the watcher starts, so "alice" is its starting state and not a report.
  ASSERT_TRUE(nv::console::setConsoleUser("alice"));
  Collector got;
  ConsoleWatcher watcher([&](const std::optional<std::string>& u) { got.add(u); });
  ASSERT_TRUE(watcher.start());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // _exit skips destructors and exit handlers, so the child cannot tear down the fixture or the
  // test run that the parent still uses.
  if (pid == 0) _exit(nv::console::setConsoleUser("") ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(got.waitCount(1));
  EXPECT_EQ(got.snapshot(), (Reports{std::nullopt}));
}

TEST_F(ConsoleTest, SessionMonitorTellsBecomingAndResigningActive) {
  auto other = nv::console::uidForName(testUser());
  ASSERT_TRUE(other.has_value()) << "test account " << testUser()
                                 << " is missing (tools/bootstrap.sh)";
  // Gives the console to someone other than root, so the monitor for uid 0 starts out inactive.
  ASSERT_TRUE(nv::console::setConsoleUser(testUser()));
  std::mutex m;
  std::condition_variable cv;
  std::vector<bool> events;
  SessionMonitor monitor(0, [&](bool active) {
    std::lock_guard lock(m);
    events.push_back(active);
    cv.notify_all();
  });
  ASSERT_TRUE(monitor.start());
  EXPECT_FALSE(monitor.active());
  auto waitEvents = [&](size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, kArrival, [&] { return events.size() >= n; });
  };
  ASSERT_TRUE(nv::console::setConsoleUser("root"));
  ASSERT_TRUE(waitEvents(1));
  EXPECT_TRUE(monitor.active());
  // Another user taking the console, then nobody: only the first is a change for root.
  ASSERT_TRUE(nv::console::setConsoleUser(testUser()));
  ASSERT_TRUE(waitEvents(2));
  ASSERT_TRUE(nv::console::setConsoleUser("loginwindow"));
  // No wait is needed after "loginwindow": root was inactive already, so the result is the same
  // whether or not the monitor sees that short state.
  ASSERT_TRUE(nv::console::setConsoleUser("root"));
  ASSERT_TRUE(waitEvents(3));
  // Stopped before the lock is taken, since a callback still under way needs the same mutex to
  // finish.
  monitor.stop();
  std::lock_guard lock(m);
  EXPECT_EQ(events, (std::vector<bool>{true, false, true}));
}

}  // namespace
