// What the kernel tells a service about the processes behind a connection: the one process a
// connection is pinned to, whether code may have been slipped into a process, and a process that
// keeps others of its user out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Host/non_dumpable.h"
#include "Platform/Host/process_integrity.h"
#include "Platform/Host/process_pin.h"
#include "eventually.h"

namespace {

namespace fs = std::filesystem;

// A forked child that waits until killed; closes the descriptors in `close` first.
pid_t forkHolder(std::vector<int> close = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    for (int fd : close) ::close(fd);
    for (;;) ::pause();
  }
  return pid;
}

void reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(ProcessPin, NamesOneProcessUntilItExitsOrExecsAnotherProgram) {
  // A child that waits for a byte, then execs /bin/sleep (another program, same pid).
  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  pid_t execs = fork();
  if (execs == 0) {
    char byte;
    if (::read(go[0], &byte, 1) == 1) ::execl("/bin/sleep", "sleep", "600", nullptr);
    _exit(1);
  }
  ASSERT_GT(execs, 0);
  pid_t exits = forkHolder();
  ASSERT_GT(exits, 0);
  auto execPin = nv::host::ProcessPin::pin(execs);
  auto exitPin = nv::host::ProcessPin::pin(exits);
  ASSERT_TRUE(execPin && exitPin);
  EXPECT_EQ(execPin->pid(), execs);
  std::string why;
  EXPECT_TRUE(execPin->stillSame(&why)) << why;
  EXPECT_TRUE(exitPin->stillSame(&why)) << why;

  ASSERT_EQ(::write(go[1], "x", 1), 1);
  EXPECT_TRUE(nv::test::eventually([&] { return !execPin->stillSame(); }));
  EXPECT_FALSE(execPin->stillSame(&why));
  EXPECT_EQ(why, "has exec'ed since it connected");

  reap(exits);
  EXPECT_FALSE(exitPin->stillSame(&why));
  EXPECT_EQ(why, "has exited");
  EXPECT_FALSE(nv::host::ProcessPin::pin(exits)) << "a reaped pid pins nothing";
  reap(execs);
  ::close(go[0]);
  ::close(go[1]);
}

// A program started with `env`; killed and reaped by the owner.
class Spawned {
 public:
  Spawned(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> argv, envp;
    std::vector<std::string> a = args, e = env;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    // Running its own code (past the loader and any preloaded constructor) once it sleeps.
    for (int i = 0; i < 500 && pid_ > 0 && !sleeping(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Spawned() {
    if (pid_ > 0) reap(pid_);
  }
  pid_t pid() const { return pid_; }

 private:
  bool sleeping() const {
    std::string path = "/proc/" + std::to_string(pid_) + "/wchan";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    char buf[64] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    return n > 0 && std::string(buf).find("nanosleep") != std::string::npos;
  }
  pid_t pid_ = -1;
};

TEST(ProcessIntegrity, TracingAndPreloadedCodeShowWhateverTheProcessHides) {
  // A copy of the self-hiding library that a local user owns, and one only root could have
  // written.
  fs::path dir = fs::temp_directory_path() / ("nv-integrity-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path users = dir / "users.so";
  fs::path roots = dir / "roots.so";
  fs::copy_file(NV_SCRUB_PRELOAD, users, fs::copy_options::overwrite_existing);
  fs::copy_file(NV_SCRUB_PRELOAD, roots, fs::copy_options::overwrite_existing);
  ASSERT_EQ(chown(users.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(roots.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);

  const std::vector<std::string> sleep = {"/bin/sleep", "60"};
  struct Row {
    const char* name;
    std::vector<std::string> env;
    bool trace;
    std::string reason;  // expected start of the reason; "" for none
  };
  const std::vector<Row> rows = {
      {"plain", {"PATH=/usr/bin:/bin"}, false, ""},
      {"traced", {}, true, "traced by pid " + std::to_string(getpid())},
      {"preloaded", {"LD_PRELOAD=libm.so.6"}, false, "LD_PRELOAD in its environment"},
      {"audited", {"LD_AUDIT=/nonexistent.so"}, false, "LD_AUDIT in its environment"},
      {"preloaded and hidden, a user's library", {"LD_PRELOAD=" + users.string()}, false,
       "maps " + users.string() + ", which is not root's"},
      {"preloaded and hidden, root's library", {"LD_PRELOAD=" + roots.string()}, false, ""},
  };
  for (const Row& row : rows) {
    Spawned child(sleep, row.env);
    ASSERT_GT(child.pid(), 0) << row.name;
    if (row.trace) {
      ASSERT_EQ(ptrace(PTRACE_SEIZE, child.pid(), nullptr, nullptr), 0) << row.name;
    }
    EXPECT_EQ(nv::host::injectedCodeReason(child.pid()), row.reason) << row.name;
  }
  EXPECT_EQ(nv::host::injectedCodeReason(999999999), "cannot be inspected");
  fs::remove_all(dir);
}

TEST(NonDumpable, ProcessesOfTheSameUserLoseItsProcFiles) {
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the nobody account";
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    char c = 0;
    // Another user's ordinary process (a change of user leaves a process non-dumpable: undone).
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(1);
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    (void)!write(ready[1], "1", 1);
    (void)!read(go[0], &c, 1);
    nv::host::makeNonDumpable();
    (void)!write(ready[1], "2", 1);
    for (;;) ::pause();
  }
  ASSERT_GT(child, 0);
  const std::string fdDir = "/proc/" + std::to_string(child) + "/fd";
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  struct stat st {};
  ASSERT_EQ(stat(fdDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);  // its user may look in and trace it
  ASSERT_EQ(write(go[1], "g", 1), 1);
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(stat(fdDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);  // now only root may
  reap(child);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
