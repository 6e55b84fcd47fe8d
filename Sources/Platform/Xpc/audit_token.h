// Who is at the other end of a connection, as the kernel says (never as the peer says): pid,
// effective uid and gid from SO_PEERCRED, taken when the connection was made, plus the process's
// start time, which tells a process apart from a later one that got the same pid.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace nv::xpc {

struct AuditToken {
  pid_t pid = 0;
  uid_t euid = static_cast<uid_t>(-1);
  gid_t egid = static_cast<gid_t>(-1);
  uint64_t startTime = 0;  // clock ticks since boot (0: unknown, the token then names nobody)

  // True when the token names a process (pid and start time known).
  bool valid() const { return pid > 0 && startTime != 0; }

  // True while the very process the token names still runs: same pid and same start time.
  // A reused pid fails this. Any thread; reads /proc.
  bool isSameProcessRunning() const;

  bool operator==(const AuditToken&) const = default;
};

// The credentials of the peer of connected Unix socket `fd`. For an accepted connection that is
// the process that connected; for a connecting socket it is the process that created the
// listening socket (with socket activation: the service manager). false if the kernel gives
// none, or the process is already gone (then the token is not trustworthy). Any thread.
bool peerAuditToken(int fd, AuditToken* out);

}  // namespace nv::xpc
