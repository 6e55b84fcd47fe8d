// nuvro-daemon's start-up: its log files and their size rule, and the program itself started in
// a temporary system root and home, writing its start lines into its error log and leaving with
// status 0 on SIGTERM.
#include "Daemon/daemon_startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "Platform/Console/console_user.h"
#include "child_process.h"
#include "temp_sysroot.h"

namespace nv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class DaemonLogs : public ::nv::test::SysRootTest {
 protected:
  // A spare descriptor playing 1 or 2, first pointing at a file of its own.
  void SetUp() override {
    before_ = sys.base() / "before.log";
    fd_ = open(before_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { close(fd_); }
  void say(const std::string& text) { ASSERT_EQ(write(fd_, text.data(), text.size()), ssize_t(text.size())); }

  int fd_ = -1;
  fs::path before_;
};

TEST_F(DaemonLogs, TheFolderIsUnderTheHomeLibrary) {
  EXPECT_EQ(daemonLogDirectory(), sys.home() / "Library/Logs/Nuvro");
}

TEST_F(DaemonLogs, NewFolderIs0700AndNewFile0600) {
  const fs::path dir = daemonLogDirectory();
  const int out = dup(1), err = dup(2);
  redirectDaemonLogs(dir);  // the test's own 1 and 2 move too; put back below
  std::fflush(stdout);
  dup2(out, 1);
  dup2(err, 2);
  close(out);
  close(err);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir / "nuvro-daemon.err.log"), 0600u);
  EXPECT_EQ(modeOf(dir / "nuvro-daemon.out.log"), 0600u);
}

TEST_F(DaemonLogs, AnExistingFolderKeepsItsMode) {
  const fs::path dir = sys.home() / "logs";
  fs::create_directories(dir);
  chmod(dir.c_str(), 0755);
  redirectDescriptor(fd_, dir, "x.log");
  EXPECT_EQ(modeOf(dir), 0755u);
}

TEST_F(DaemonLogs, AFileOverTheLimitStartsAfreshAndOneAtTheLimitIsAppended) {
  const struct { uint64_t size; bool kept; } cases[] = {{6000000, false}, {kDaemonLogLimitBytes, true},
                                                        {kDaemonLogLimitBytes + 1, false}};
  const fs::path dir = sys.home() / "logs";
  fs::create_directories(dir);
  for (const auto& c : cases) {
    const fs::path file = dir / "nuvro-daemon.err.log";
    fs::remove(file);
    { std::ofstream(file) << std::string(c.size, 'x'); }
    redirectDescriptor(fd_, dir, "nuvro-daemon.err.log");
    say("line\n");
    EXPECT_EQ(fs::file_size(file), (c.kept ? c.size : 0) + 5) << c.size;
  }
}

// While the daemon runs, a file that grew past the limit is emptied and the next line starts it
// again; one at the limit, and a descriptor that is no file, are left alone.
TEST_F(DaemonLogs, ARunningLogOverTheLimitIsEmptiedAndWritingGoesOn) {
  const fs::path dir = sys.home() / "logs";
  fs::create_directories(dir);
  const fs::path file = dir / "nuvro-daemon.err.log";
  redirectDescriptor(fd_, dir, "nuvro-daemon.err.log");
  const std::string chunk(kDaemonLogLimitBytes, 'x');
  say(chunk);
  EXPECT_FALSE(trimLogDescriptor(fd_));
  EXPECT_EQ(fs::file_size(file), kDaemonLogLimitBytes);
  say("y");
  EXPECT_TRUE(trimLogDescriptor(fd_));
  say("after\n");
  EXPECT_EQ(readFile(file), "after\n");
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  EXPECT_FALSE(trimLogDescriptor(pipeFds[1]));
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST_F(DaemonLogs, AnUnwritableFolderLeavesTheDescriptorWhereItWas) {
  redirectDescriptor(fd_, sys.home() / "missing" / "deeper", "nuvro-daemon.err.log");
  say("still here\n");
  EXPECT_EQ(readFile(before_), "still here\n");
  redirectDaemonLogs({});  // no home: nothing moves
  say("and here\n");
  EXPECT_EQ(readFile(before_), "still here\nand here\n");
}

TEST_F(DaemonLogs, TheProgramLogsItsStartLinesAndLeavesWithStatusZeroOnSigterm) {
  // No broker and nobody at the console here: the daemon stays suspended but serves its socket.
  nv::test::ChildProcess daemon(NV_DAEMON_PATH, {});
  ASSERT_GT(daemon.pid(), 0);
  const fs::path err = sys.home() / "Library/Logs/Nuvro/nuvro-daemon.err.log";
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text = fs::exists(err) ? readFile(err) : "";
    if (text.find("started (control plane, FUS-gated)") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(text.find("nuvro-daemon: XPC listener up on com.nuvro.daemon"), std::string::npos)
      << text;
  EXPECT_LT(text.find("XPC listener up"), text.find("started (control plane, FUS-gated)"));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.waitExit(20s), 0);
}

// The session notifications reach the controller: leaving the console suspends the daemon and
// coming back takes it out again (no broker here, so it settles unattached).
TEST_F(DaemonLogs, TheProgramFollowsTheConsoleSession) {
  ASSERT_TRUE(console::setConsoleUser(*console::nameForUid(geteuid())));
  nv::test::ChildProcess daemon(NV_DAEMON_PATH, {});
  ASSERT_GT(daemon.pid(), 0);
  const fs::path err = sys.home() / "Library/Logs/Nuvro/nuvro-daemon.err.log";
  // Waits until the log holds `line` `times` times.
  auto waitLine = [&](const std::string& line, int times = 1) {
    for (int i = 0; i < 200; ++i) {
      const std::string text = fs::exists(err) ? readFile(err) : "";
      int n = 0;
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
      if (n >= times) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  EXPECT_TRUE(waitLine("nuvro-daemon: Idle -> Idle-Unattached")) << readFile(err);
  ASSERT_TRUE(console::setConsoleUser(""));
  EXPECT_TRUE(waitLine("nuvro-daemon: Idle-Unattached -> Suspended")) << readFile(err);
  ASSERT_TRUE(console::setConsoleUser(*console::nameForUid(geteuid())));
  EXPECT_TRUE(waitLine("nuvro-daemon: Suspended -> Idle\n", 2)) << readFile(err);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.waitExit(20s), 0);
}

}  // namespace
}  // namespace nv::daemon
