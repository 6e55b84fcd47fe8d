// One process held by identity for as long as a connection lasts: a pidfd (so a pid used again
// by a later process is never mistaken for it), its start time, and the executable it ran when
// pinned (so an exec of another program since then shows: an exec keeps the pid and the start
// time but not the executable). Services pin the process that connected and admit only messages that this very
// process sent, while it still runs what it ran when pinned.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace nv::host {

class ProcessPin {
 public:
  // Pins process `pid`; null when it is gone (or a pidfd cannot be had). The executable is read
  // as the caller may (root: any process; a user: its own dumpable processes); when it cannot be
  // read the pin still names the process but can vouch for nothing (stillSame is false).
  // Any thread.
  static std::shared_ptr<ProcessPin> pin(pid_t pid);

  ~ProcessPin();
  ProcessPin(const ProcessPin&) = delete;
  ProcessPin& operator=(const ProcessPin&) = delete;

  pid_t pid() const { return pid_; }
  uint64_t startTime() const { return startTime_; }

  // True while the pinned process runs and has not exec'ed since it was pinned; else false and
  // *why says which ("has exited", "has exec'ed since it connected", "cannot be inspected").
  // Any thread; reads /proc.
  bool stillSame(std::string* why = nullptr) const;

 private:
  ProcessPin() = default;
  int pidfd_ = -1;
  pid_t pid_ = 0;
  uint64_t startTime_ = 0;
  bool exeKnown_ = false;
  dev_t exeDev_ = 0;
  ino_t exeIno_ = 0;
};

}  // namespace nv::host
