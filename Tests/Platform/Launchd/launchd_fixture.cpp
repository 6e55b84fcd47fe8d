/*
 * Runs the service manager as a child process on a temporary system root and drives it from
 * outside. SetUp looks up the test account, prepares the shared folder and starts the manager;
 * tests then write plists, run launchctl in further child processes and read the lines that test
 * jobs appended to their logs. The manager's pid ties starting and stopping together: stopManager
 * reaps the process and resets the pid to -1, so a test can stop the manager, change the root and
 * start it again.
 */
#include "launchd_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "Platform/Launchd/control_protocol.h"

namespace nv::test {
namespace {

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string pingService(const std::filesystem::path& socketPath) {
  // A SEQPACKET socket keeps message boundaries, so one recv returns one whole reply.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, "ping", 4, MSG_NOSIGNAL) == 4) {
    char buf[64];
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero (peer closed) and negative (timeout or error) both leave the reply empty.
    if (n > 0) reply.assign(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

void LaunchdTest::SetUp() {
  const char* name = std::getenv("NUVRO_TEST_USER");
  std::string user = name != nullptr && *name != '\0' ? name : "nuvrotest";
  passwd* pw = getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr) << "test account " << user << " is missing (tools/bootstrap.sh)";
  testUid = pw->pw_uid;
  testGid = pw->pw_gid;
  // Let the ordinary account reach the control socket and the shared output folder.
  std::filesystem::permissions(sys.base(), std::filesystem::perms(0755));
  shared = sys.base() / "shared";
  std::filesystem::create_directories(shared);
  // Set explicitly because the umask limits what create_directories grants. The sticky bit lets
  // any account add files but not remove those of others.
  std::filesystem::permissions(shared, std::filesystem::perms(01777));
  startManager();
}

void LaunchdTest::TearDown() { stopManager(); }

void LaunchdTest::startManager() {
  std::string log = (sys.base() / "manager.log").string();
  manager = fork();
  ASSERT_GE(manager, 0);
  if (manager == 0) {
    // Appending keeps the log of an earlier manager when a test restarts it.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) dup2(fd, STDERR_FILENO);
    execl(NUVRO_LAUNCHD_PATH, "nuvro-launchd", static_cast<char*>(nullptr));
    // _exit skips the exit handlers and buffered output copied from the test process by fork.
    _exit(127);
  }
  // A print request answered with 0 proves that the control socket is being served, so tests do
  // not race the startup.
  bool up = eventually([] { return nv::launchd::sendRequest({"print", "system"}).status == 0; });
  ASSERT_TRUE(up) << readAll(log);
}

void LaunchdTest::stopManager() {
  // Makes TearDown harmless after a test has stopped the manager itself or when SetUp failed
  // early. It also keeps -1 away from kill, which would signal every process this one may signal.
  if (manager <= 0) return;
  kill(manager, SIGTERM);
  int status = 0;
  // 500 polls 20 ms apart give the manager about 10 s to stop its jobs and exit.
  for (int i = 0; i < 500; ++i) {
    if (waitpid(manager, &status, WNOHANG) == manager) {
      manager = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(manager, SIGKILL);
  waitpid(manager, &status, 0);
  manager = -1;
  ADD_FAILURE() << "service manager did not stop on SIGTERM";
}

nv::plist::Dictionary LaunchdTest::job(const std::string& label,
                                       const std::vector<std::string>& args) {
  nv::plist::Array argv{nv::plist::Value(NUVRO_TEST_JOB_PATH)};
  for (const std::string& a : args) argv.emplace_back(a);
  return nv::plist::Dictionary{{"Label", label}, {"ProgramArguments", argv}};
}

std::filesystem::path LaunchdTest::writePlist(const std::string& systemFolder,
                                              const nv::plist::Dictionary& plist, mode_t mode) {
  // Joining an absolute path would discard the root, so the leading slash goes first:
  // "/Library/LaunchDaemons" ends up as <root>/Library/LaunchDaemons.
  std::filesystem::path dir = sys.root() / std::filesystem::path(systemFolder).relative_path();
  std::filesystem::create_directories(dir);
  std::filesystem::path p = dir / (*plist.at("Label").get<std::string>() + ".plist");
  EXPECT_TRUE(nv::plist::writeFileAtomic(p, nv::plist::Value(plist), mode));
  return p;
}

LaunchdTest::Run LaunchdTest::launchctl(const std::vector<std::string>& args,
                                        std::optional<uid_t> asUid) {
  // Static, so output files stay distinct across calls; both names of one call use the same
  // number.
  static int counter = 0;
  std::filesystem::path out = sys.base() / ("lc-out-" + std::to_string(++counter));
  std::filesystem::path err = sys.base() / ("lc-err-" + std::to_string(counter));
  std::vector<std::string> argv{"launchctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers refer into argv's strings, so argv must not change before execv.
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Opened before the switch of account, which may not create files in the base folder itself.
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(126);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    if (asUid) {
      // The order matters: once setuid has given up root, the process could no longer change its
      // groups or gid.
      if (setgroups(0, nullptr) != 0 || setgid(testGid) != 0 || setuid(*asUid) != 0) _exit(126);
    }
    execv(NUVRO_LAUNCHCTL_PATH, cargv.data());
    _exit(127);
  }
  Run r;
  int status = 0;
  // The status stays -1 if the fork failed or a signal ended the child.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  r.out = readAll(out);
  r.err = readAll(err);
  return r;
}

std::vector<JobStart> LaunchdTest::starts(const std::filesystem::path& file) const {
  std::vector<JobStart> out;
  std::ifstream in(file);
  std::string word;
  JobStart s;
  // Reading stops at the first incomplete record, and a missing file gives an empty list, which
  // tests take as "never started".
  while (in >> word >> s.pid >> s.uid >> s.ms >> s.home >> s.serviceName) {
    if (word == "start") out.push_back(s);
  }
  return out;
}

// Signal 0 only probes. EPERM means that the process exists, and a zombie still counts as present
// until it is reaped.
bool LaunchdTest::processGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace nv::test
