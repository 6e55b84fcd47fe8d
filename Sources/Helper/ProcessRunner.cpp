#include "Helper/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "Platform/SysRoot/sysroot.h"

extern char** environ;

namespace nv::helper {

namespace {

using SteadyClock = std::chrono::steady_clock;

int remainingMs(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return int(std::clamp<long long>(left.count(), 0, 1'000'000));
}

int32_t statusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for pid until the deadline; true with *status when it exited.
bool waitUntil(pid_t pid, SteadyClock::time_point deadline, int* status) {
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      *status = 0;
      return true;  // not ours to wait for any more
    }
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  // The JSON library's strict encoder validates UTF-8 (overlong forms and surrogates included).
  try {
    (void)nlohmann::json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

namespace {

// The guard's children, read from /proc without allocating (the guard is a fork of a threaded
// process that never execs, so it sticks to async-signal-safe calls). Up to `max` ids.
size_t guardChildren(pid_t self, pid_t* ids, size_t max) {
  char path[64];
  // "/proc/<self>/task/<self>/children"
  char digits[16];
  size_t n = 0;
  for (pid_t v = self; v > 0; v /= 10) digits[n++] = char('0' + v % 10);
  size_t at = 0;
  auto put = [&](const char* text) {
    while (*text != '\0' && at + 1 < sizeof path) path[at++] = *text++;
  };
  auto putPid = [&] {
    for (size_t i = n; i > 0 && at + 1 < sizeof path; --i) path[at++] = digits[i - 1];
  };
  put("/proc/");
  putPid();
  put("/task/");
  putPid();
  put("/children");
  path[at] = '\0';
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[4096];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  close(fd);
  size_t count = 0;
  pid_t value = 0;
  bool inNumber = false;
  for (ssize_t i = 0; i < got && count < max; ++i) {
    if (buffer[i] >= '0' && buffer[i] <= '9') {
      value = value * 10 + (buffer[i] - '0');
      inNumber = true;
    } else if (inNumber) {
      ids[count++] = value;
      value = 0;
      inNumber = false;
    }
  }
  if (inNumber && count < max) ids[count++] = value;
  return count;
}

// Kills the command's group and then every process left below the guard: as a subreaper it
// inherits each orphan of the tree, so the loop ends when the whole tree is gone.
void killTree(pid_t self, pid_t command) {
  kill(-command, SIGKILL);
  kill(command, SIGKILL);
  for (;;) {
    pid_t ids[256];
    const size_t count = guardChildren(self, ids, 256);
    for (size_t i = 0; i < count; ++i) {
      kill(-ids[i], SIGKILL);
      kill(ids[i], SIGKILL);
    }
    int status = 0;
    const pid_t r = waitpid(-1, &status, 0);
    if (r < 0 && errno == ECHILD) return;
  }
}

// The guard: starts the command in a group of its own, then waits for it. It ends when the
// command ends (after killing what the command left), and kills the whole tree first when it is
// told to stop (SIGTERM: the helper's thread is gone, or the time limit passed).
[[noreturn]] void runGuard(pid_t helper, const char* program, char* const* argv, char* const* envp,
                           int outWrite, int errWrite) {
  setpgid(0, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != helper) _exit(125);  // the helper went before the line above took effect
  const pid_t command = fork();
  if (command < 0) {
    const int e = errno;
    (void)!write(errWrite, &e, sizeof e);
    _exit(127);
  }
  if (command == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(outWrite, STDOUT_FILENO);
    dup2(outWrite, STDERR_FILENO);
    execve(program, argv, envp);
    const int e = errno;
    (void)!write(errWrite, &e, sizeof e);
    _exit(127);
  }
  setpgid(command, command);
  close(outWrite);
  close(errWrite);
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, SIGTERM);
  for (;;) {
    siginfo_t info{};
    if (sigwaitinfo(&wanted, &info) < 0) continue;
    if (info.si_signo == SIGTERM) {
      killTree(getpid(), command);
      _exit(128 + SIGTERM);
    }
    int status = 0;
    pid_t r = 0;
    while ((r = waitpid(-1, &status, WNOHANG)) > 0) {
      if (r != command) continue;
      killTree(getpid(), command);  // what the command left running, as a job's end does
      if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
      _exit(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
    }
  }
}

}  // namespace

RunResult RealProcessRunner::run(const std::string& executable,
                                 const std::vector<std::string>& arguments) {
  const std::string resolved = nv::sysroot::resolve(executable).string();
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    return {-1, std::string("spawn failed: ") + std::strerror(errno)};
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    close(out[0]);
    close(out[1]);
    return {-1, std::string("spawn failed: ") + std::strerror(e)};
  }
  // Everything the children use is made before the fork: after it they do not allocate.
  std::vector<std::string> argvStrings;
  argvStrings.push_back(executable);
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  // All signals blocked across the fork: the guard takes SIGCHLD and SIGTERM by waiting for
  // them, and no handler of the helper runs in it.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t helper = getpid();
  const pid_t guard = fork();
  if (guard == 0) {
    // Only its own two pipes stay open: a guard holding another call's pipe would keep that
    // call waiting for as long as this guard lives.
    const unsigned lo = unsigned(std::min(out[1], err[1]));
    const unsigned hi = unsigned(std::max(out[1], err[1]));
    if (lo > 3) close_range(3, lo - 1, 0);
    if (hi > lo + 1) close_range(lo + 1, hi - 1, 0);
    close_range(hi + 1, ~0U, 0);
    runGuard(helper, resolved.c_str(), argv.data(), environ, out[1], err[1]);
  }
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(out[1]);
  close(err[1]);
  if (guard < 0) {
    close(out[0]);
    close(err[0]);
    return {-1, std::string("spawn failed: ") + std::strerror(forkError)};
  }
  // The guard or the command writes an errno here when the command could not be started; the
  // pipe closes without a word once it runs.
  int execError = 0;
  ssize_t got = 0;
  while ((got = read(err[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
  }
  close(err[0]);
  if (got == ssize_t(sizeof execError)) {
    close(out[0]);
    int status = 0;
    while (waitpid(guard, &status, 0) < 0 && errno == EINTR) {
    }
    return {-1, std::string("spawn failed: ") + std::strerror(execError)};
  }

  const auto deadline = SteadyClock::now() + limit_;
  std::string text;
  bool timedOut = false;
  char buffer[65536];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    const int ready = poll(&p, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timedOut = true;
      break;
    }
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file (or an error we cannot read past)
    const size_t keep = std::min(size_t(n), kMaxOutput - std::min(kMaxOutput, text.size()));
    text.append(buffer, keep);
  }
  close(out[0]);

  int status = 0;
  if (!timedOut && !waitUntil(guard, deadline, &status)) timedOut = true;
  if (timedOut) {
    // The guard ends the whole tree, then itself; a guard that does not is killed with its group.
    kill(guard, SIGTERM);
    if (!waitUntil(guard, SteadyClock::now() + std::chrono::seconds(10), &status)) {
      kill(-guard, SIGKILL);
      while (waitpid(guard, &status, 0) < 0 && errno == EINTR) {
      }
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit_).count();
    return {-1, "timed out after " + std::to_string(seconds) + " s\n" +
                    (isValidUtf8(text) ? text : std::string())};
  }
  return {statusOf(status), isValidUtf8(text) ? text : std::string()};
}

int32_t Launchctl::bootoutGui(int64_t uid, const std::string& label) const {
  return runner_->run("/bin/launchctl", {"bootout", "gui/" + std::to_string(uid) + "/" + label}).code;
}

int32_t Launchctl::bootoutSystem(const std::string& label) const {
  return runner_->run("/bin/launchctl", {"bootout", "system/" + label}).code;
}

int32_t Launchctl::restartCoreaudiod() const {
  return runner_->run("/usr/bin/killall", {"coreaudiod"}).code;
}

int32_t Launchctl::bootstrapSystem(const std::string& plistPath) const {
  return runner_->run("/bin/launchctl", {"bootstrap", "system", plistPath}).code;
}

int32_t Launchctl::bootstrapGui(int64_t uid, const std::string& plistPath) const {
  return runner_->run("/bin/launchctl", {"bootstrap", "gui/" + std::to_string(uid), plistPath}).code;
}

bool Launchctl::guiDomainPresent(int64_t uid) const {
  return runner_->run("/bin/launchctl", {"print", "gui/" + std::to_string(uid)}).code == 0;
}

int32_t Installer::installPkg(const std::string& pkgPath) const {
  return runner_->run("/usr/sbin/installer", {"-pkg", pkgPath, "-target", "/"}).code;
}

std::vector<int64_t> nuvroParseLoginUids(std::string_view dscl) {
  std::set<int64_t> uids;
  size_t start = 0;
  while (start <= dscl.size()) {
    size_t end = dscl.find('\n', start);
    if (end == std::string_view::npos) end = dscl.size();
    std::string_view line = dscl.substr(start, end - start);
    start = end + 1;
    // The last whitespace-separated field.
    size_t last = line.find_last_not_of(" \t\r\f\v");
    if (last == std::string_view::npos) continue;
    size_t first = line.find_last_of(" \t\r\f\v", last);
    first = first == std::string_view::npos ? 0 : first + 1;
    std::string_view field = line.substr(first, last + 1 - first);
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || ptr != field.data() + field.size() || field.empty()) continue;
    if (value > 499) uids.insert(value);
  }
  return {uids.begin(), uids.end()};
}

std::vector<int64_t> nuvroEnumerateActiveGuiDomains(const Launchctl& launchctl,
                                                    ProcessRunner& runner) {
  const RunResult listing = runner.run("/usr/bin/dscl", {".", "-list", "/Users", "UniqueID"});
  std::vector<int64_t> out;
  for (int64_t uid : nuvroParseLoginUids(listing.output)) {
    if (launchctl.guiDomainPresent(uid)) out.push_back(uid);
  }
  return out;
}

}  // namespace nv::helper
