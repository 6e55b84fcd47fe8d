/*
 * Points standard output and error at size-limited log files and keeps them bounded afterwards.
 * The redirect opens by path at start-up, while the trim works later on descriptors 1 and 2
 * themselves and needs no path.
 */
#include "Daemon/daemon_startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "Platform/Console/console_user.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::daemon {

namespace fs = std::filesystem;

fs::path daemonLogDirectory() {
  const fs::path home = sysroot::home();
  // Without this the path would turn relative and the logs would land under the working directory.
  if (home.empty()) return {};
  return home / "Library" / "Logs" / "Nuvro";
}

void redirectDescriptor(int fd, const fs::path& directory, const char* name) {
  const fs::path path = directory / name;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kDaemonLogLimitBytes) {
    unlink(path.c_str());
  }
  const int opened = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (opened < 0) return;
  // If fd was closed, open may return that very number; closing it here would undo the redirect.
  if (opened != fd) {
    dup2(opened, fd);  // the duplicate does not inherit close-on-exec
    close(opened);
  }
}

bool trimLogDescriptor(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_size) <= kDaemonLogLimitBytes) return false;
  // Relies on O_APPEND: otherwise the next write would land at the old offset and leave a hole.
  return ftruncate(fd, 0) == 0;
}

void trimDaemonLogs() {
  trimLogDescriptor(1);
  trimLogDescriptor(2);
}

void redirectDaemonLogs(const fs::path& directory) {
  if (directory.empty()) return;
  std::error_code ec;
  // A folder made here gets 0700; an existing one keeps its mode.
  if (fs::create_directories(directory, ec)) chmod(directory.c_str(), 0700);
  redirectDescriptor(1, directory, "nuvro-daemon.out.log");
  redirectDescriptor(2, directory, "nuvro-daemon.err.log");
}

bool consoleActiveSnapshot() { return console::currentSession().onConsole; }

}  // namespace nv::daemon
