/*
 * Ties a pid to one process through a pidfd, the start time and the executable's device and inode.
 * pin records them and stillSame reads them again, so a reused pid or an exec shows as a
 * difference. Both ask the pidfd about exit after reading /proc, because a read by pid alone could
 * describe a later process.
 */
#include "Platform/Host/process_pin.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Platform/Host/process_info.h"

namespace nv::host {
namespace {

// A pidfd reads as readable once its process has exited.
bool exited(int pidfd) {
  // The zero timeout makes poll return at once; a poll error also counts as exited.
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

bool exeIdentity(pid_t pid, struct stat* out) {
  return ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), out) == 0;
}

void say(std::string* why, const char* text) {
  if (why != nullptr) *why = text;
}

}  // namespace

std::shared_ptr<ProcessPin> ProcessPin::pin(pid_t pid) {
  if (pid <= 0) return nullptr;
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return nullptr;
  // Owned from here on, so the early returns below close the pidfd through the destructor.
  std::shared_ptr<ProcessPin> p(new ProcessPin());
  p->pidfd_ = static_cast<int>(fd);
  p->pid_ = pid;
  struct stat exe {};
  if (!processStartTime(pid, &p->startTime_)) return nullptr;
  if (exeIdentity(pid, &exe)) {
    p->exeKnown_ = true;
    p->exeDev_ = exe.st_dev;
    p->exeIno_ = exe.st_ino;
  }
  // Still alive after the reads: what was read is the pidfd's process, not a later one.
  if (exited(p->pidfd_)) return nullptr;
  return p;
}

ProcessPin::~ProcessPin() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ProcessPin::stillSame(std::string* why) const {
  if (exited(pidfd_)) {
    say(why, "has exited");
    return false;
  }
  if (!exeKnown_) {
    say(why, "cannot be inspected");
    return false;
  }
  uint64_t start = 0;
  struct stat exe {};
  if (!processStartTime(pid_, &start) || !exeIdentity(pid_, &exe)) {
    // The process may have gone between the first check and these reads, so the pidfd decides
    // which reason is given.
    say(why, exited(pidfd_) ? "has exited" : "cannot be inspected");
    return false;
  }
  if (exited(pidfd_) || start != startTime_) {
    say(why, "has exited");
    return false;
  }
  if (exe.st_dev != exeDev_ || exe.st_ino != exeIno_) {
    say(why, "has exec'ed since it connected");
    return false;
  }
  return true;
}

}  // namespace nv::host
