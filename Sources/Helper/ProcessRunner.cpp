#include "Helper/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

RunResult RealProcessRunner::run(const std::string& executable,
                                 const std::vector<std::string>& arguments) {
  const std::string resolved = nv::sysroot::resolve(executable).string();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return {-1, std::string("spawn failed: ") + std::strerror(errno)};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own group, so a time-out ends the scripts it started too; default signal state, whatever
  // the helper blocks for its own signal sources.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvStrings;
  argvStrings.push_back(executable);
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, resolved.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return {-1, std::string("spawn failed: ") + std::strerror(rc)};
  }

  const auto deadline = SteadyClock::now() + limit_;
  std::string out;
  bool timedOut = false;
  char buffer[65536];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timedOut = true;
      break;
    }
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of file (or an error we cannot read past)
    const size_t keep = std::min(size_t(got), kMaxOutput - std::min(kMaxOutput, out.size()));
    out.append(buffer, keep);
  }
  close(fds[0]);

  int status = 0;
  if (!timedOut && !waitUntil(pid, deadline, &status)) timedOut = true;
  if (timedOut) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit_).count();
    return {-1, "timed out after " + std::to_string(seconds) + " s\n" +
                    (isValidUtf8(out) ? out : std::string())};
  }
  return {statusOf(status), isValidUtf8(out) ? out : std::string()};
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
