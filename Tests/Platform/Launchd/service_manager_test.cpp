/*
 * Exercises a live service manager end to end, mostly through the exit statuses of launchctl. A
 * typical test writes a plist, bootstraps it, then compares two views of the job: what the manager
 * reports and what the job itself logged in the shared folder. Since the job logs its own pid and
 * start time, restarts, refusals and kills can be told apart without trusting the manager's word.
 * Starts are asynchronous and are polled for, while the absence of a start is checked after a
 * short sleep or straight after a refusal. Later tests speak to the control socket directly, and
 * the last two run without the fixture.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "Platform/Console/console_user.h"
#include "Platform/Launchd/control_protocol.h"
#include "Platform/Xpc/service_path.h"
#include "launchd_fixture.h"
#include "raw_socket.h"

namespace {

using namespace std::chrono_literals;
using nv::plist::Dictionary;
using nv::test::eventually;
using nv::plist::Value;
using nv::test::LaunchdTest;

// The pid the manager reports for a running job, or 0.
pid_t printedPid(const std::string& printOutput) {
  // The marker is 7 characters long, tab included, and atoi stops at the first non-digit: "\tpid =
  // 812\n" gives 812.
  size_t at = printOutput.find("\tpid = ");
  return at == std::string::npos ? 0 : std::atoi(printOutput.c_str() + at + 7);
}

class ServiceManagerTest : public LaunchdTest {};

// The job logs its start and exits at once, so each further log line is a restart made by
// KeepAlive.
TEST_F(ServiceManagerTest, KeepAliveStartsTheJobAgainAfterEveryExitNoSoonerThanTheThrottle) {
  auto log = shared / "ka.log";
  Dictionary d = job("com.test.keepalive", {"record", log.string()});
  d["KeepAlive"] = true;
  d["ThrottleInterval"] = 0.4;
  ASSERT_EQ(
      launchctl({"bootstrap", "system", writePlist("/Library/LaunchDaemons", d).string()}).status,
      0);
  ASSERT_TRUE(eventually([&] { return starts(log).size() >= 3; })) << starts(log).size();
  // Lets the log run past one second after the first start; otherwise the count below could cover
  // a window that is still open.
  std::this_thread::sleep_for(1200ms);
  auto s = starts(log);
  // A new pid on each line shows separate processes rather than one process logging twice.
  for (size_t i = 1; i < s.size(); ++i) EXPECT_NE(s[i].pid, s[i - 1].pid);
  // Throttled: in the second after the first start there is room for three starts at 0.4 s apart
  // (four if the first one's exec was slow); an unthrottled job would have run hundreds of times.
  // Counting, not timing each gap, keeps exec delays from making this flaky.
  size_t inFirstSecond =
      std::count_if(s.begin(), s.end(), [&](const auto& x) { return x.ms <= s[0].ms + 1000; });
  // Starts at 0, 400 and 800 ms make three; a bound of five leaves room for delays and is still
  // far below an unthrottled loop.
  EXPECT_LE(inFirstSecond, 5u);
  EXPECT_GE(s.size(), 3u);
  EXPECT_EQ(s[0].serviceName, "com.test.keepalive");
}

TEST_F(ServiceManagerTest, JobsInLaunchDaemonsAreLoadedWhenTheManagerStarts) {
  // SetUp has already started a manager. It must stop first, so that the plists are in place when
  // the next one starts.
  stopManager();
  auto log = shared / "boot.log";
  Dictionary d = job("com.test.atboot", {"record", log.string(), "5000"});
  d["RunAtLoad"] = true;
  writePlist("/Library/LaunchDaemons", d);
  // A plist that others could change is refused, and does not stop the rest.
  Dictionary unsafe = job("com.test.unsafe", {"record", log.string()});
  unsafe["RunAtLoad"] = true;
  // Mode 0666 is what sets this plist apart: its folder, program and RunAtLoad are the same as
  // those of the accepted job.
  writePlist("/Library/LaunchDaemons", unsafe, 0666);
  startManager();
  ASSERT_TRUE(eventually([&] { return starts(log).size() == 1; }));
  EXPECT_EQ(launchctl({"print", "system/com.test.atboot"}).status, 0);
  // Status 113 shows that the job was not loaded at all, which is stronger than seeing no second
  // line in the log.
  EXPECT_EQ(launchctl({"print", "system/com.test.unsafe"}).status, 113);
}

TEST_F(ServiceManagerTest, MachServiceJobStartsAtFirstConnectionAndAgainAfterItExitedIdle) {
  auto log = shared / "svc.log";
  // The job answers connections and exits after 300 ms without one, which gives the test an idle
  // exit to wait for.
  Dictionary d = job("com.test.ondemand", {"serve", "com.test.svc", log.string(), "300"});
  d["MachServices"] = Dictionary{{"com.test.svc", true}};
  // Zero, so that the second start does not have to wait out a throttle interval while pingService
  // is counting down its 5 s.
  d["ThrottleInterval"] = 0;
  ASSERT_EQ(
      launchctl({"bootstrap", "system", writePlist("/Library/LaunchDaemons", d).string()}).status,
      0);
  auto path = nv::xpc::servicePath("com.test.svc", nv::xpc::Domain::system());
  struct stat st {};
  // The socket exists although the job has not run, so it is the manager that creates it and later
  // hands it to the job.
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  struct stat dirSt {};
  ASSERT_EQ(stat(path.parent_path().c_str(), &dirSt), 0);
  EXPECT_EQ(dirSt.st_uid, 0u);
  EXPECT_EQ(dirSt.st_mode & 0777, 0755u);
  // Loaded but not started: nobody has connected yet.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(starts(log).empty());
  EXPECT_NE(launchctl({"print", "system/com.test.ondemand"}).out.find("state = waiting"),
            std::string::npos);

  // The connection itself triggers the start; the ping waits in the socket until the new process
  // accepts it.
  std::string first = nv::test::pingService(path);
  ASSERT_EQ(first.rfind("pong:", 0), 0u) << first;
  // No polling is needed: the job writes its log line before it begins to accept, so the line
  // exists once a reply has arrived.
  ASSERT_EQ(starts(log).size(), 1u);
  // The pid in the reply matches the pid in the log, so the job answered and not the manager.
  EXPECT_EQ(first, "pong:" + std::to_string(starts(log)[0].pid));
  // Idle exit; the manager watches the socket again.
  ASSERT_TRUE(eventually([&] {
    return launchctl({"print", "system/com.test.ondemand"}).out.find("state = waiting") !=
           std::string::npos;
  }));
  // The wait above matters: a ping sent within the idle time would reach the first process, and no
  // second start would happen.
  std::string second = nv::test::pingService(path);
  ASSERT_EQ(starts(log).size(), 2u);
  EXPECT_EQ(second, "pong:" + std::to_string(starts(log)[1].pid));
  EXPECT_NE(first, second);
}

TEST_F(ServiceManagerTest, BootoutStopsTheJobAndRemovesItsSocket) {
  auto log = shared / "bo.log";
  // An idle time of 600000 ms keeps the job from leaving by itself during the test, so its end can
  // be credited to bootout.
  Dictionary d = job("com.test.bootout", {"serve", "com.test.bo", log.string(), "600000"});
  d["MachServices"] = Dictionary{{"com.test.bo", true}};
  d["RunAtLoad"] = true;
  d["KeepAlive"] = true;
  ASSERT_EQ(
      launchctl({"bootstrap", "system", writePlist("/Library/LaunchDaemons", d).string()}).status,
      0);
  ASSERT_TRUE(eventually([&] { return starts(log).size() == 1; }));
  pid_t pid = starts(log)[0].pid;
  EXPECT_EQ(launchctl({"bootout", "system/com.test.bootout"}).status, 0);
  // bootout answers once the job is gone: no wait needed here.
  EXPECT_TRUE(processGone(pid));
  EXPECT_FALSE(
      std::filesystem::exists(nv::xpc::servicePath("com.test.bo", nv::xpc::Domain::system())));
  EXPECT_EQ(launchctl({"print", "system/com.test.bootout"}).status, 113);
  // A second bootout finds nothing and gets the same 113 as print, so removal is not silently
  // repeatable.
  EXPECT_EQ(launchctl({"bootout", "system/com.test.bootout"}).status, 113);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(starts(log).size(), 1u);  // KeepAlive ended with the job
}

TEST_F(ServiceManagerTest, BootoutKillsAJobThatIgnoresSigtermAfterItsExitTimeout) {
  auto log = shared / "stubborn.log";
  Dictionary d = job("com.test.stubborn", {"stubborn", log.string()});
  d["RunAtLoad"] = true;
  // The job ignores SIGTERM, so bootout can succeed only after the manager has waited these 0.3 s
  // and gone on to a signal that cannot be ignored.
  d["ExitTimeOut"] = 0.3;
  auto plist = writePlist("/Library/LaunchDaemons", d);
  ASSERT_EQ(launchctl({"bootstrap", "system", plist.string()}).status, 0);
  // The job sets SIGTERM to ignored before it logs, so once the line is visible an early SIGTERM
  // can no longer end it by default.
  ASSERT_TRUE(eventually([&] { return starts(log).size() == 1; }));
  // The domain-and-path form of bootout.
  EXPECT_EQ(launchctl({"bootout", "system", plist.string()}).status, 0);
  // Checked without polling, since bootout answers after the process has been reaped even when it
  // had to be killed.
  EXPECT_TRUE(processGone(starts(log)[0].pid));
  EXPECT_NE(launchctl({"print", "system/com.test.stubborn"}).status, 0);
}

TEST_F(ServiceManagerTest, KickstartStartsOrRestartsAndPrintsThePid) {
  auto log = shared / "kick.log";
  // This job does not end by itself and ignores SIGTERM, so a restart has to go through the exit
  // timeout, kept short at 0.2 s.
  Dictionary d = job("com.test.kick", {"stubborn", log.string()});
  d["ExitTimeOut"] = 0.2;
  ASSERT_EQ(
      launchctl({"bootstrap", "system", writePlist("/Library/LaunchDaemons", d).string()}).status,
      0);
  EXPECT_TRUE(starts(log).empty());  // neither RunAtLoad nor KeepAlive
  Run first = launchctl({"kickstart", "-p", "system/com.test.kick"});
  ASSERT_EQ(first.status, 0) << first.err;
  // kickstart may answer before the new process has written its line, so the log is polled before
  // the pids are compared.
  ASSERT_TRUE(eventually([&] { return starts(log).size() == 1; }));
  pid_t pid1 = starts(log)[0].pid;
  EXPECT_NE(first.out.find(std::to_string(pid1)), std::string::npos) << first.out;
  // Without -k a running job is left alone.
  EXPECT_EQ(launchctl({"kickstart", "system/com.test.kick"}).status, 0);
  std::this_thread::sleep_for(100ms);
  // Still one line: a plain kickstart succeeds on a running job without starting a second copy.
  EXPECT_EQ(starts(log).size(), 1u);
  // -k replaces the running instance.
  Run second = launchctl({"kickstart", "-k", "-p", "system/com.test.kick"});
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_TRUE(eventually([&] { return starts(log).size() == 2; }));
  pid_t pid2 = starts(log)[1].pid;
  EXPECT_NE(pid1, pid2);
  // The old process must be gone and not merely replaced in the manager's records.
  EXPECT_TRUE(processGone(pid1));
  // The manager's report must agree with the pid that the job logged about itself.
  EXPECT_EQ(printedPid(launchctl({"print", "system/com.test.kick"}).out), pid2);
  // An unknown label gives 113 here as well, so callers can treat print, bootout and kickstart
  // alike.
  EXPECT_EQ(launchctl({"kickstart", "-k", "system/com.test.absent"}).status, 113);
}

// One launchctl command line and the exact exit status it must give; the name becomes the test's
// suffix.
struct PrintCase {
  const char* name;
  std::vector<std::string> args;
  int status;
};

void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.name; }

// LaunchdTest already brings in googletest's Test class, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class PrintStatusTest : public LaunchdTest, public ::testing::WithParamInterface<PrintCase> {};

TEST_P(PrintStatusTest, ExitsWithTheStatusCallersRead) {
  // The job has neither RunAtLoad nor KeepAlive, so the "loaded_service" row shows that print
  // gives 0 for a job that is loaded but not running.
  Dictionary d = job("com.test.loaded", {"record", (shared / "p.log").string()});
  ASSERT_EQ(
      launchctl({"bootstrap", "system", writePlist("/Library/LaunchDaemons", d).string()}).status,
      0);
  EXPECT_EQ(launchctl(GetParam().args).status, GetParam().status);
}

// The rows separate four outcomes: 0 when the target exists, 113 when a well-formed target names
// nothing, 22 when the target's form is not accepted, as in "user/501", and 64 when the command
// line itself is wrong. Merging any two would mislead callers that branch on the number.
INSTANTIATE_TEST_SUITE_P(
    Table, PrintStatusTest,
    ::testing::Values(
        PrintCase{"loaded_service", {"print", "system/com.test.loaded"}, 0},
        PrintCase{"system_domain", {"print", "system"}, 0},
        PrintCase{"absent_service", {"print", "system/com.nuvro.helper"}, 113},
        PrintCase{"gui_domain_of_nobody_logged_in", {"print", "gui/4242"}, 113},
        PrintCase{"service_in_absent_gui_domain", {"print", "gui/4242/com.nuvro.daemon"}, 113},
        PrintCase{"bad_target", {"print", "user/501"}, 22},
        PrintCase{"missing_target", {"print"}, 64},
        PrintCase{"unknown_command", {"frobnicate"}, 64}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(ServiceManagerTest, BootstrapRefusesWhatItCannotLoad) {
  Dictionary d = job("com.test.dup", {"record", (shared / "d.log").string()});
  auto plist = writePlist("/Library/LaunchDaemons", d);
  ASSERT_EQ(launchctl({"bootstrap", "system", plist.string()}).status, 0);
  EXPECT_EQ(launchctl({"bootstrap", "system", plist.string()}).status, 5);  // already loaded
  // A missing file gives 2 and an unreadable plist below gives 22, so the two can be told apart.
  EXPECT_EQ(launchctl({"bootstrap", "system", (sys.root() / "no/such.plist").string()}).status, 2);
  std::filesystem::create_directories(sys.root() / "Library/Bad");
  std::ofstream(sys.root() / "Library/Bad/bad.plist") << "not a plist";
  EXPECT_EQ(
      launchctl({"bootstrap", "system", (sys.root() / "Library/Bad/bad.plist").string()}).status,
      22);
  // Mode 0664 lacks the write bit for others, so this shows that group write access alone is
  // enough for a refusal.
  auto writable =
      writePlist("/Library/Other", job("com.test.writable", {"record", "/dev/null"}), 0664);
  EXPECT_EQ(launchctl({"bootstrap", "system", writable.string()}).status, 122);
  // A GUI domain exists only once its user has come to the console.
  auto agent = writePlist("/Library/Other", job("com.test.agent", {"record", "/dev/null"}));
  EXPECT_EQ(launchctl({"bootstrap", "gui/4242", agent.string()}).status, 125);
  // A system path is resolved under the system root.
  EXPECT_EQ(launchctl({"bootstrap", "system", "/Library/Other/com.test.agent.plist"}).status, 0);
}

// A system job runs its program as root: a program that anyone but root can change (the file, or
// any folder above it) would hand root to that someone. Refused when loaded, and at every start.
TEST_F(ServiceManagerTest, ARootJobsProgramMustBeRootsAlone) {
  namespace fs = std::filesystem;
  // Describes how one program file and its folder are set up, and the status that bootstrap must
  // then give.
  struct Case {
    const char* name;
    mode_t fileMode;
    mode_t folderMode;
    bool userOwnsFile;
    int status;
  };
  // One property departs from the "root_only" row at a time. The sticky folder is accepted
  // although everyone can write to it, because the sticky bit stops others from renaming or
  // deleting root's file there. The last row has harmless mode bits, but the file's owner could
  // still rewrite it.
  const Case cases[] = {
      {"root_only", 0755, 0755, false, 0},
      {"world_writable_file", 0777, 0755, false, 122},
      {"group_writable_file", 0775, 0755, false, 122},
      {"world_writable_folder", 0755, 0777, false, 122},
      {"sticky_world_writable_folder", 0755, 01777, false, 0},
      {"file_of_another_user", 0755, 0755, true, 122},
  };
  for (const Case& c : cases) {
    // Each case has a folder of its own, so loosened modes cannot affect the other cases.
    const fs::path folder = sys.root() / "opt" / c.name;
    const fs::path program = folder / "job";
    fs::create_directories(folder);
    fs::copy_file(NUVRO_TEST_JOB_PATH, program, fs::copy_options::overwrite_existing);
    // The modes are set with chmod because the umask could otherwise strip the very write bits
    // that a case is about.
    ASSERT_EQ(::chmod(program.c_str(), c.fileMode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    if (c.userOwnsFile) {
      ASSERT_EQ(::chown(program.c_str(), testUid, testGid), 0);
    }
    const fs::path log = shared / (std::string(c.name) + ".log");
    Dictionary d{{"Label", std::string("com.test.") + c.name},
                 {"ProgramArguments", nv::plist::Array{Value(program.string()), Value("record"),
                                                       Value(log.string())}},
                 {"RunAtLoad", true}};
    // The plist is written with the default mode in the same folder for each case, so a refusal
    // has to come from the program's file or folder.
    EXPECT_EQ(launchctl({"bootstrap", "system", writePlist("/Library/Other", d).string()}).status,
              c.status)
        << c.name;
    // An accepted job has to run once, not just load: the check is made again at the start itself.
    if (c.status == 0) {
      EXPECT_TRUE(eventually([&] { return starts(log).size() == 1; })) << c.name;
    } else {
      EXPECT_TRUE(starts(log).empty()) << c.name;
    }
  }

  // Root's alone when loaded, changed afterwards: the next start is refused.
  const fs::path program = sys.root() / "opt/root_only/job";
  const fs::path log = shared / "root_only.log";
  ASSERT_EQ(::chmod(program.c_str(), 0777), 0);
  EXPECT_NE(launchctl({"kickstart", "-k", "system/com.test.root_only"}).status, 0);
  std::this_thread::sleep_for(300ms);
  // The one line is from the start made in the loop; a second would mean that the check at load
  // time was relied on for later starts.
  EXPECT_EQ(starts(log).size(), 1u) << "started again from a program others can change";
}

// A root job's program path is judged as written: a link counts only where it and every folder
// above it are root's, so a user's folder holding a link into root's files is refused (its owner
// could point the link anywhere between the check and the start).
TEST_F(ServiceManagerTest, ARootJobsProgramPathIsCheckedAsWrittenThroughLinks) {
  namespace fs = std::filesystem;
  // Three folders play different parts: "real" holds root's program, "users" belongs to the test
  // account, and "roots" is root's folder of links.
  const fs::path real = sys.root() / "opt/real";
  fs::create_directories(real);
  fs::copy_file(NUVRO_TEST_JOB_PATH, real / "job");
  const fs::path users = sys.root() / "opt/users";
  fs::create_directories(users / "inner");
  // Only the outer folder changes hands. "inner" and the job inside it stay root's, so a refusal
  // of that path can come only from a folder higher up.
  ASSERT_EQ(::chown(users.c_str(), testUid, testGid), 0);
  fs::copy_file(NUVRO_TEST_JOB_PATH, users / "inner/job");
  const fs::path roots = sys.root() / "opt/roots";
  fs::create_directories(roots);
  fs::create_symlink(real / "job", users / "job");   // user's folder, link to root's file
  fs::create_symlink(real, users / "bin");           // user's folder, link to root's folder
  // A relative target is resolved from the folder that holds the link: opt/roots plus ../real/job
  // gives opt/real/job.
  fs::create_symlink("../real/job", roots / "job");  // root's folder, root's file
  fs::create_symlink(users / "inner/job",
                     roots / "userjob");               // root's link, through a user's folder
  fs::create_symlink(roots / "job", roots / "chain");  // root's link to root's link
  struct Case {
    const char* name;
    fs::path program;
    int status;
  };
  // The first two rows end at root's own program and are refused all the same, so checking just
  // the resolved file would not be enough. The fourth starts at root's link but passes through the
  // user's folder. The last follows two links, chain to job to the real file, and is accepted
  // because each step is root's.
  const Case cases[] = {
      {"link_in_a_users_folder", users / "job", 122},
      {"folder_link_in_a_users_folder", users / "bin/job", 122},
      {"roots_link_to_roots_file", roots / "job", 0},
      {"roots_link_through_a_users_folder", roots / "userjob", 122},
      {"chain_of_roots_links", roots / "chain", 0},
  };
  for (const Case& c : cases) {
    const fs::path log = shared / (std::string(c.name) + ".log");
    Dictionary d{{"Label", std::string("com.test.") + c.name},
                 {"ProgramArguments", nv::plist::Array{Value(c.program.string()), Value("record"),
                                                       Value(log.string())}},
                 {"RunAtLoad", true}};
    EXPECT_EQ(launchctl({"bootstrap", "system", writePlist("/Library/Other", d).string()}).status,
              c.status)
        << c.name;
    // The outcome is confirmed from the job's own log: an accepted program must really start
    // through its links, and a refused one must leave no line.
    if (c.status == 0) {
      EXPECT_TRUE(eventually([&] { return starts(log).size() == 1; })) << c.name;
    } else {
      EXPECT_TRUE(starts(log).empty()) << c.name;
    }
  }
}

TEST_F(ServiceManagerTest, AnOrdinaryUserCannotChangeTheSystemDomainOrAnotherUsersDomain) {
  auto log = shared / "perm.log";
  Dictionary d = job("com.test.rootjob", {"record", log.string()});
  auto plist = writePlist("/Library/LaunchDaemons", d);
  // The refusal must leave nothing loaded: root's bootstrap right after it gets 0, where a job
  // already loaded would give 5.
  EXPECT_EQ(launchctl({"bootstrap", "system", plist.string()}, testUid).status, 1);
  ASSERT_EQ(launchctl({"bootstrap", "system", plist.string()}).status, 0);
  EXPECT_EQ(launchctl({"bootout", "system/com.test.rootjob"}, testUid).status, 1);
  EXPECT_EQ(launchctl({"kickstart", "-k", "system/com.test.rootjob"}, testUid).status, 1);
  // Refused even without -k, so starting a stopped job needs the same right as replacing a running
  // one.
  EXPECT_EQ(launchctl({"kickstart", "system/com.test.rootjob"}, testUid).status, 1);
  // Reading is allowed.
  EXPECT_EQ(launchctl({"print", "system/com.test.rootjob"}, testUid).status, 0);
  // A domain of another uid is closed to the account just as the system domain is, with the same
  // status 1.
  EXPECT_EQ(launchctl({"bootstrap", "gui/0", plist.string()}, testUid).status, 1);
  // The job has no RunAtLoad, so a line here could come only from one of the refused kickstarts.
  EXPECT_TRUE(starts(log).empty());
  // Still loaded, so the refused bootout had no effect.
  EXPECT_EQ(launchctl({"print", "system/com.test.rootjob"}).status, 0);
}

TEST_F(ServiceManagerTest, ConsoleLoginMakesTheGuiDomainWithItsAgentsRunningAsThatUser) {
  auto log = shared / "agent.log";
  // The 60 s sleep keeps the agent alive, so that bootout later has a running process to stop.
  Dictionary d = job("com.test.agent", {"record", log.string(), "60000"});
  d["RunAtLoad"] = true;
  d["MachServices"] = Dictionary{{"com.test.agentsvc", true}};
  // Written before the login below, because the agents are picked up when the user's domain is
  // made.
  writePlist("/Library/LaunchAgents", d);
  std::string gui = "gui/" + std::to_string(testUid);
  // No domain exists before the login, which ties its creation to the change of console user that
  // follows.
  EXPECT_EQ(launchctl({"print", gui}).status, 113);
  ASSERT_TRUE(nv::console::setConsoleUser(nv::console::nameForUid(testUid).value()));
  ASSERT_TRUE(eventually([&] { return starts(log).size() == 1; }));
  nv::test::JobStart s = starts(log)[0];
  // The manager runs as root, so this shows that it switched to the console user's account before
  // running the agent.
  EXPECT_EQ(s.uid, testUid);
  // Each account's home lives inside the test's system root.
  EXPECT_EQ(s.home, (sys.root() / "Users" / nv::console::nameForUid(testUid).value()).string());
  EXPECT_EQ(launchctl({"print", gui}).status, 0);
  EXPECT_EQ(launchctl({"print", gui + "/com.test.agent"}, testUid).status, 0);
  // Its service socket is the user's alone, in a folder of its own inside root's.
  auto socketPath = nv::xpc::servicePath("com.test.agentsvc", nv::xpc::Domain::gui(testUid));
  struct stat st {};
  ASSERT_EQ(stat(socketPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testUid);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Walks up from the socket: it and its folder belong to the user, and the folder above that
  // belongs to root, so the user cannot replace its own folder with something else.
  ASSERT_EQ(stat(socketPath.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testUid);
  ASSERT_EQ(stat(socketPath.parent_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The user manages its own domain.
  EXPECT_EQ(launchctl({"bootout", gui + "/com.test.agent"}, testUid).status, 0);
  EXPECT_TRUE(processGone(s.pid));
  // bootout unloads the job but leaves its plist on disk, so the user can load it again from the
  // same path; RunAtLoad then makes the second start.
  auto plist = sys.root() / "Library/LaunchAgents/com.test.agent.plist";
  EXPECT_EQ(launchctl({"bootstrap", gui, plist.string()}, testUid).status, 0);
  ASSERT_TRUE(eventually([&] { return starts(log).size() == 2; }));
  // The domain stays when the user leaves the console (fast user switching).
  ASSERT_TRUE(nv::console::setConsoleUser("loginwindow"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(launchctl({"print", gui}).status, 0);
}

TEST_F(ServiceManagerTest, JobOutputsGoToTheirPathsAndEnvironmentIsSet) {
  Dictionary d{{"Label", "com.test.env"},
               {"ProgramArguments",
                nv::plist::Array{Value("/bin/sh"), Value("-c"),
                                 Value("echo out:$GREETING; echo err:$XPC_SERVICE_NAME >&2")}},
               {"RunAtLoad", true},
               {"EnvironmentVariables", Dictionary{{"GREETING", "hello"}}},
               {"StandardOutPath", "/var/log/env.out"},
               {"StandardErrorPath", "/var/log/env.err"}};
  // The output paths in the plist are taken under the test's root, so the folder is created there
  // and not in the machine's own /var/log.
  std::filesystem::create_directories(sys.root() / "var/log");
  ASSERT_EQ(
      launchctl({"bootstrap", "system", writePlist("/Library/LaunchDaemons", d).string()}).status,
      0);
  // Returns the first line, or an empty string while the file does not exist yet, which makes it
  // usable for polling.
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
  };
  // The script writes to standard output first and to standard error second, so once the error
  // line has appeared the other file is complete and can be read without waiting.
  ASSERT_TRUE(eventually([&] { return read(sys.root() / "var/log/env.err") == "err:com.test.env"; }));
  EXPECT_EQ(read(sys.root() / "var/log/env.out"), "out:hello");
}

// A job's RealtimePriority lets its processes run threads at real-time priority, also when it
// runs as an ordinary account (which could not grant itself that); without the key it cannot.
TEST_F(ServiceManagerTest, RealtimePriorityLetsAnOrdinaryAccountsJobUseRealtimeScheduling) {
  std::filesystem::create_directories(sys.root() / "var/log");
  const std::string user = nv::console::nameForUid(testUid).value();
  // The job without the key is the control: if the account could use real-time priority anyway, it
  // would print rt:yes and the first case would prove nothing.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {{"com.test.rt", 45},
                                                                 {"com.test.nort", std::nullopt}};
  // chrt tries to run "true" under the FIFO policy at priority 30, which lies below the 45
  // granted. The script prints an answer either way, so a refusal shows up as rt:no and not as a
  // missing file.
  const char* script = "chrt -f 30 true 2>/dev/null && echo rt:yes || echo rt:no";
  for (const auto& [label, priority] : cases) {
    Dictionary d{{"Label", label},
                 {"ProgramArguments",
                  nv::plist::Array{Value("/bin/sh"), Value("-c"), Value(script)}},
                 {"RunAtLoad", true},
                 {"UserName", user},
                 {"StandardOutPath", std::string("/var/log/") + label + ".out"}};
    // The key is left out entirely for the control job, not set to zero.
    if (priority) d["RealtimePriority"] = *priority;
    ASSERT_EQ(
        launchctl({"bootstrap", "system", writePlist("/Library/LaunchDaemons", d).string()}).status,
        0);
    const auto out = sys.root() / "var/log" / (std::string(label) + ".out");
    const std::string want = priority ? "rt:yes" : "rt:no";
    ASSERT_TRUE(eventually([&] {
      std::ifstream in(out);
      std::string line;
      std::getline(in, line);
      return line == want;
    })) << label << ": " << [&] {
      // Runs only when the assertion fails, and then shows the whole output file in the message.
      std::ifstream in(out);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
  }
}

TEST_F(ServiceManagerTest, StoppingTheManagerStopsItsJobsAndRemovesItsSockets) {
  auto log = shared / "stop.log";
  // A job that ignores SIGTERM forces the manager to go through the exit timeout and a kill during
  // its own shutdown.
  Dictionary d = job("com.test.stop", {"stubborn", log.string()});
  d["RunAtLoad"] = true;
  d["ExitTimeOut"] = 0.2;
  d["MachServices"] = Dictionary{{"com.test.stop", true}};
  ASSERT_EQ(
      launchctl({"bootstrap", "system", writePlist("/Library/LaunchDaemons", d).string()}).status,
      0);
  ASSERT_TRUE(eventually([&] { return starts(log).size() == 1; }));
  // Records a failure of its own if the manager takes longer than about 10 s. The call in TearDown
  // then finds the pid reset and does nothing.
  stopManager();
  // Polled, because a killed job still counts as present until it has been reaped.
  EXPECT_TRUE(eventually([&] { return processGone(starts(log)[0].pid); }));
  EXPECT_FALSE(
      std::filesystem::exists(nv::xpc::servicePath("com.test.stop", nv::xpc::Domain::system())));
  // The control socket goes too, so a later client does not find the leftover of a stopped
  // manager.
  EXPECT_FALSE(std::filesystem::exists(nv::launchd::controlSocketPath()));
}

TEST_F(ServiceManagerTest, SecondManagerOnTheSameRootRefusesToStart) {
  // Forked by hand, since startManager would overwrite the pid of the first manager and TearDown
  // could then no longer stop it.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDERR_FILENO);
    execl(NUVRO_LAUNCHD_PATH, "nuvro-launchd", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  // Status 1 is the manager's own refusal; a failed exec would show as 127.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(launchctl({"print", "system"}).status, 0);  // the first one still answers
}

// Connects to the control socket and sends raw bytes (nothing when empty); returns the socket.
int rawControl(std::string_view bytes) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, nv::launchd::controlSocketPath().c_str(), sizeof addr.sun_path - 1);
  // The descriptor is returned even if the connection failed, so the caller closes it in either
  // case.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fd;
  // MSG_NOSIGNAL turns a send to a closed peer into an error; otherwise SIGPIPE could end the test
  // process.
  if (!bytes.empty()) (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

TEST_F(ServiceManagerTest, MalformedOrSilentClientsDoNotDisturbTheManager) {
  // Opened first and held until the end, so everything below happens while one client is connected
  // and silent.
  int silent = rawControl("");
  // The junk covers text that is not JSON, an argv with numbers in it, an empty argv and raw
  // bytes. The last one needs its explicit length of 3: measured as a C string it would be empty
  // because of the leading zero byte, and rawControl would send nothing.
  for (std::string_view junk :
       {std::string_view("not json"), std::string_view("{\"argv\": [1, 2]}"),
        std::string_view("{\"argv\": []}"), std::string_view("\0\xff\xfe", 3)}) {
    int fd = rawControl(junk);
    char buf[4096];
    // Without a limit, a manager that gave no answer would hang the test instead of failing it.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A malformed request has to be answered with a usage status, not merely dropped, so a client
    // can tell its own mistake from a manager that is gone.
    ASSERT_GT(n, 0) << junk;
    auto reply = nv::launchd::decodeReply(std::string_view(buf, static_cast<size_t>(n)));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, nv::launchd::kStatusUsage) << junk;
    close(fd);
  }
  // A connected client that never speaks does not hold up anyone else.
  EXPECT_EQ(launchctl({"print", "system"}).status, 0);
  close(silent);
}

// Another account floods the control socket with idle connections, replacing each one the
// manager drops; root and the console user still get their commands through, and a connection
// that never speaks is dropped within the short deadline.
TEST_F(ServiceManagerTest, IdleConnectionsOfAnotherAccountLockNobodyOut) {
  constexpr uid_t kNobody = 65534;
  // The pipe holds the parent back until the flood is in place; otherwise the commands below could
  // run before any idle connection exists.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t flooder = fork();
  ASSERT_GE(flooder, 0);
  if (flooder == 0) {
    close(ready[0]);
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
    std::vector<int> held;
    for (int i = 0; i < 64; ++i) held.push_back(rawControl(""));
    (void)!write(ready[1], "r", 1);
    for (;;) {
      std::vector<pollfd> fds;
      for (int fd : held) fds.push_back(pollfd{fd, POLLIN, 0});
      // The limit of 100 ms only bounds one round; a failed poll simply starts the next.
      if (poll(fds.data(), fds.size(), 100) < 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        // These sockets send nothing and expect nothing, so any event, even a reply, means that
        // the manager is done with this one.
        if (fds[i].revents == 0) continue;
        close(held[i]);
        // The replacement takes the same slot, so the flood stays at 64 connections however fast
        // the manager drops them.
        held[i] = rawControl("");
      }
    }
  }
  // With the parent's copy of the write end closed, the read below returns 0 if the child exits
  // early, instead of blocking forever.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  // Repeated, because a single success might just fall into a gap between a dropped connection and
  // its replacement.
  for (int i = 0; i < 5; ++i) {
    Run root = launchctl({"print", "system"});
    EXPECT_EQ(root.status, 0) << "root, try " << i << ": " << root.err;
    Run user = launchctl({"print", "system"}, testUid);
    EXPECT_EQ(user.status, 0) << "console user, try " << i << ": " << user.err;
  }
  // The child loops forever, so it has to be killed. Its connections close with it, which leaves
  // the next check with one silent client.
  kill(flooder, SIGKILL);
  waitpid(flooder, nullptr, 0);

  int silent = rawControl("");
  EXPECT_TRUE(nv::test::closedByPeer(silent));
  close(silent);
}

// Works on the encoded text alone, without a socket or a manager.
TEST(ControlProtocol, RoundTripsAndRejectsMalformedMessages) {
  std::vector<std::string> argv{"bootstrap", "gui/501",
                                "/Library/LaunchAgents/com.nuvro.daemon.plist"};
  // An empty result would not compare equal to argv, so this also checks that decoding succeeded.
  EXPECT_EQ(nv::launchd::decodeRequest(nv::launchd::encodeRequest(argv)), argv);
  nv::launchd::Reply r{113, "", "Could not find service"};
  auto back = nv::launchd::decodeReply(nv::launchd::encodeReply(r));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->status, 113);
  EXPECT_EQ(back->err, "Could not find service");
  // Types are strict: a status given as the string "0" is rejected and not converted, and so is an
  // argv that is a plain string. The lone bracket stands for truncated JSON.
  EXPECT_FALSE(nv::launchd::decodeReply("{\"status\": \"0\"}").has_value());
  EXPECT_FALSE(nv::launchd::decodeRequest("{\"argv\": \"print\"}").has_value());
  EXPECT_FALSE(nv::launchd::decodeRequest("[").has_value());
}

TEST(LaunchctlWithoutManager, ReportsItCannotReachIt) {
  // A fresh root in which no manager was started, so there is nothing to answer on its control
  // socket.
  nv::test::TempSysRoot sys;
  // The failure comes back as a status of its own, which lets callers tell "no manager" from a
  // manager that does not know the service.
  EXPECT_EQ(nv::launchd::sendRequest({"print", "system/com.nuvro.helper"}).status,
            nv::launchd::kStatusNoManager);
}

}  // namespace
