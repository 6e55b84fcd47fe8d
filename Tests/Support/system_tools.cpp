/*
 * Links built programs into the test's system root and runs programs as child processes, gathering
 * what they print. Paths go through sysroot::resolve both when a link is made and when a tool is
 * run, so both must happen under the same root, links first. runCommand does the forking, reading
 * and reaping, and runSystemTool adds only the resolved path.
 */
#include "system_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "Platform/SysRoot/sysroot.h"

namespace nv::test {

std::vector<SystemTool> systemTools() {
  return {{"/usr/sbin/installer", NV_INSTALLER_PATH},
          {"/usr/sbin/pkgutil", NV_PKGUTIL_PATH},
          {"/usr/bin/killall", NV_KILLALL_PATH},
          {"/usr/bin/dscl", NV_DSCL_PATH},
          {"/bin/launchctl", NV_LAUNCHCTL_PATH}};
}

bool installSystemTools() {
  for (const SystemTool& tool : systemTools()) {
    const std::filesystem::path link = nv::sysroot::resolve(tool.systemPath);
    std::error_code ec;
    std::filesystem::create_directories(link.parent_path(), ec);
    // create_symlink fails on a name that exists, so an earlier link goes first. Each call resets
    // ec, so the check below judges the symlink alone.
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(tool.program, link, ec);
    if (ec) {
      ADD_FAILURE() << "cannot place " << tool.systemPath << ": " << ec.message();
      return false;
    }
  }
  return true;
}

CommandResult runCommand(const std::vector<std::string>& argv, int limitSeconds) {
  CommandResult result;
  int fds[2];
  if (argv.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return result;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  // The child leads its own process group, so the kill of -pid at the deadline also reaches
  // processes it started. The dup2 copies survive the exec, while the close-on-exec originals do
  // not.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::execv(args[0], args.data());
    // Reached only when execv fails, which the caller sees as status 127.
    _exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return result;
  }
  // One deadline covers the whole run, so steady output does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  bool killed = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // A timeout or an interrupted poll goes back to the deadline check.
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  // SIGKILL is 9, so a program killed at the limit reports 137.
  if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
  if (killed) ADD_FAILURE() << argv[0] << " did not finish in " << limitSeconds << " s";
  return result;
}

CommandResult runSystemTool(const std::string& systemPath, const std::vector<std::string>& args) {
  std::vector<std::string> argv{nv::sysroot::resolve(systemPath).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv);
}

}  // namespace nv::test
