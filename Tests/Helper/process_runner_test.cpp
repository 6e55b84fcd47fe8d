// The process runner on real children, the command wrappers' argument vectors, and the
// discovery of users with a live GUI session.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Helper/ProcessRunner.h"
#include "eventually.h"
#include "helper_fakes.h"

namespace nv::helper {
namespace {

using namespace std::chrono_literals;

// Runs a script in a real /bin/sh under a fresh runner, so no state passes between tests. The 30 s
// default is a ceiling for scripts that end by themselves; the timeout tests pass 300 ms so that
// the limit is what stops them.
RunResult sh(const std::string& script, std::chrono::milliseconds limit = 30s) {
  RealProcessRunner runner(limit);
  return runner.run("/bin/sh", {"-c", script});
}

TEST(RealProcessRunner, StatusAndInterleavedOutput) {
  RunResult r = sh("echo out; echo err >&2; exit 3");
  EXPECT_EQ(r.code, 3);
  // Holds only if both streams are captured together in the order they were written.
  EXPECT_EQ(r.output, "out\nerr\n");
  // $$ is the shell's own pid, so the shell dies by signal and has no exit status. Such a death is
  // reported as 128 plus the signal: 128 + 15 = 143 for SIGTERM.
  EXPECT_EQ(sh("kill -TERM $$").code, 128 + SIGTERM);
}

TEST(RealProcessRunner, MoreThanAPipeBufferOfStandardErrorComesBackWhole) {
  // The pipe fills long before 300000 bytes, and the writer then blocks. A runner that waited for
  // the exit before reading would be stuck until its limit. tr turns the zero bytes into letters
  // so that the result is valid text.
  RunResult r = sh("head -c 300000 /dev/zero | tr '\\0' a >&2");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output, std::string(300000, 'a'));
}

TEST(RealProcessRunner, OutputThatIsNotUtf8IsEmpty) {
  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8. The two good letters before it are
  // dropped as well, while the exit status is kept.
  RunResult r = sh("printf 'ok\\377'");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output, "");
}

TEST(RealProcessRunner, MissingExecutableIsASpawnFailure) {
  const auto start = std::chrono::steady_clock::now();
  RunResult r = RealProcessRunner().run("/nonexistent/tool", {"x"});
  EXPECT_EQ(r.code, -1);
  // rfind with position 0 can match only at the start, so this is a prefix test. The prefix
  // matters because a timeout also gives -1, and the text tells the two apart.
  EXPECT_EQ(r.output.rfind("spawn failed: ", 0), 0u) << r.output;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Polls for about 2 s (200 tries, 10 ms apart). Signal 0 delivers nothing and just asks whether
// the pid exists. A zombie still counts as existing, so true means that the process has ended and
// been reaped.
bool gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RealProcessRunner, AChildThatOutlivesItsLimitIsKilledWithEverythingItStarted) {
  const auto start = std::chrono::steady_clock::now();
  // The shell prints its background child's pid, then waits for ever.
  RunResult r = sh("sleep 1000 & echo $!; wait", 300ms);
  // Wide enough for a slow machine, yet far below the 1000 s sleep, so passing means the limit
  // ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.code, -1);
  // The timeout message is the first line and what the child had printed follows it, so the pid is
  // on the second line. This is an ASSERT because the parsing below relies on that layout.
  ASSERT_EQ(r.output.rfind("timed out after ", 0), 0u) << r.output;
  std::istringstream lines(r.output);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  const pid_t grandchild = pid_t(std::stol(second));
  EXPECT_TRUE(gone(grandchild)) << "the background sleep survived";
}

TEST(RealProcessRunner, AChildThatClosesItsOutputButStaysIsStillBounded) {
  // With both streams redirected the runner sees end of file at once while the shell lives on. The
  // limit therefore has to cover the wait for the exit as well as the reading.
  RunResult r = sh("exec >/dev/null 2>&1; sleep 1000", 300ms);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.output.rfind("timed out after ", 0), 0u) << r.output;
}

// Gone for good; orphans that come to this process (see below) are reaped meanwhile.
bool ended(pid_t pid) {
  return nv::test::eventually(
      [pid] {
        // A zombie still answers kill, so orphans must be reaped before the check can succeed. The
        // loop ends on 0 (children left, none finished) and on -1 (no children). It takes any
        // child's status, so a test that needs a particular one must collect it first.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return kill(pid, 0) != 0 && errno == ESRCH;
      },
      30s);
}

// What a command leaves running when it exits is ended with it, even in a session and process
// group of its own, and the call returns without waiting for it.
TEST(RealProcessRunner, WhatACommandLeavesRunningEndsWithIt) {
  // setsid takes the sleep out of the shell's process group, so a kill aimed at that group would
  // miss it. The sleep also inherits the output pipe, so reading to end of file would last as long
  // as it does.
  RunResult r = sh("setsid sleep 1000 & echo $!", 60s);
  EXPECT_EQ(r.code, 0) << r.output;
  ASSERT_FALSE(r.output.empty());
  EXPECT_TRUE(ended(pid_t(std::stol(r.output)))) << "the background sleep survived";
}

// The caller killed with SIGKILL (as when the helper is): the command and everything it
// started go too.
TEST(RealProcessRunner, ACommandDoesNotOutliveAKilledCaller) {
  const std::filesystem::path pids =
      std::filesystem::temp_directory_path() / ("runner-pids-" + std::to_string(getpid()));
  // A file left from an earlier run with the same pid would satisfy the wait below with stale
  // pids.
  std::filesystem::remove(pids);
  // The guard, orphaned with its caller, comes here to be reaped rather than to whatever init
  // this machine has.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t caller = fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    // The 600 s limit is longer than the waits below, so a timeout cannot be what ends the
    // command. The final wait keeps the shell alive until something kills it.
    RealProcessRunner(600s).run(
        "/bin/sh", {"-c", "setsid sleep 1000 & echo \"$$ $!\" > " + pids.string() + "; wait"});
    // _exit keeps the forked copy from going on with the remaining tests or running the parent's
    // exit handlers.
    _exit(0);
  }
  std::string text;
  // The shell creates the file before echo fills it, so an empty read is possible. The space
  // between the two pids shows that the line has arrived.
  ASSERT_TRUE(nv::test::eventually([&] {
    std::ifstream in(pids);
    std::getline(in, text);
    return text.find(' ') != std::string::npos;
  }, 30s));
  kill(caller, SIGKILL);
  int status = 0;
  // Collected by pid here, before ended starts reaping whatever child it finds.
  waitpid(caller, &status, 0);
  std::istringstream in(text);
  // A failed parse leaves 0, and kill(0, 0) addresses the test's own process group and succeeds.
  // The checks would then fail instead of passing by accident.
  pid_t shell = 0, background = 0;
  in >> shell >> background;
  EXPECT_TRUE(ended(shell)) << "the command outlived its caller";
  EXPECT_TRUE(ended(background)) << "what the command started outlived its caller";
  std::filesystem::remove(pids);
  // The setting belongs to the whole process, so it is undone for the tests that follow.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(CommandWrappers, ArgumentVectors) {
  auto runner = std::make_shared<test::FakeRunner>();
  Launchctl l(runner);
  Installer i(runner);
  l.bootoutGui(501, "com.nuvro.daemon");
  l.bootoutSystem("com.nuvro.broker");
  l.restartCoreaudiod();
  l.bootstrapSystem("/Library/LaunchDaemons/com.nuvro.broker.plist");
  l.bootstrapGui(502, "/Library/LaunchAgents/com.nuvro.daemon.plist");
  l.guiDomainPresent(503);
  i.installPkg("/var/db/nuvro/install-staging/x/incoming.pkg");
  // Both wrappers share one runner, so a single list checks the arguments and the order of the
  // calls. Bootout joins domain and label into one target, while bootstrap takes the domain and
  // the plist path as separate arguments.
  EXPECT_EQ(runner->commands(),
            (std::vector<std::string>{
                "/bin/launchctl bootout gui/501/com.nuvro.daemon",
                "/bin/launchctl bootout system/com.nuvro.broker",
                "/usr/bin/killall coreaudiod",
                "/bin/launchctl bootstrap system /Library/LaunchDaemons/com.nuvro.broker.plist",
                "/bin/launchctl bootstrap gui/502 /Library/LaunchAgents/com.nuvro.daemon.plist",
                "/bin/launchctl print gui/503",
                "/usr/sbin/installer -pkg /var/db/nuvro/install-staging/x/incoming.pkg -target /",
            }));
}

TEST(CommandWrappers, StatusesPassThroughAndASpawnFailureMeansNoDomain) {
  auto runner = std::make_shared<test::FakeRunner>();
  runner->on("/bin/launchctl", [](const auto&) { return RunResult{-1, "spawn failed: x"}; });
  runner->on("/usr/bin/killall", [](const auto&) { return RunResult{1, "No matching processes"}; });
  Launchctl l(runner);
  EXPECT_EQ(l.bootoutSystem("x"), -1);
  EXPECT_EQ(l.restartCoreaudiod(), 1);
  EXPECT_FALSE(l.guiDomainPresent(501));
}

TEST(LoginUids, ParseTable) {
  struct Case {
    const char* text;
    std::vector<int64_t> want;
  };
  // The lowest uid kept is 500: 500 stays and 499 goes. A repeated uid is listed once, and a line
  // whose number is negative, has trailing letters or overflows 64 bits is skipped without
  // spoiling the others.
  const Case cases[] = {
      {"root 0\ndaemon 1\nnobody -2\nalice 501\nbob 502\nalice 501\n", {501, 502}},
      {"a 500\nb 499\n", {500}},
      {"x notanumber\n\n   \ny 12a\nz 600\n", {600}},
      {"_www\t\t70\ncarol    503   \n", {503}},
      {"", {}},
      {"dscl: error\n", {}},
      {"big 99999999999999999999\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(nuvroParseLoginUids(c.text), c.want) << c.text;
}

TEST(LoginUids, OnlyUsersWithALiveGuiDomainAreListed) {
  auto runner = std::make_shared<test::FakeRunner>();
  runner->on("/usr/bin/dscl", [](const auto&) {
    return RunResult{0, "root 0\nbob 502\nalice 501\ncarol 503\n"};
  });
  runner->on("/bin/launchctl", [](const std::vector<std::string>& a) {
    // The arguments exclude the executable, so a[1] is the target after "print". The non-zero
    // status for 502 is what drops bob from the result.
    return RunResult{a[1] == "gui/502" ? 113 : 0, ""};
  });
  Launchctl l(runner);
  EXPECT_EQ(nuvroEnumerateActiveGuiDomains(l, *runner), (std::vector<int64_t>{501, 503}));
  EXPECT_EQ(runner->commands().front(), "/usr/bin/dscl . -list /Users UniqueID");

  // A failing dscl still has its output read; nothing numeric means nobody.
  auto failing = std::make_shared<test::FakeRunner>();
  failing->on("/usr/bin/dscl", [](const auto&) { return RunResult{-1, "spawn failed: x"}; });
  EXPECT_TRUE(nuvroEnumerateActiveGuiDomains(Launchctl(failing), *failing).empty());
  // The single command is dscl itself: with no uids there is no domain to ask launchctl about.
  EXPECT_EQ(failing->commands().size(), 1u);
}

}  // namespace
}  // namespace nv::helper
