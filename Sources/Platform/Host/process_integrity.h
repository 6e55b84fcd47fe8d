// Whether code may have been slipped into another process after it started from its signed
// executable. A signature vouches for the executable's bytes; these are the ways around it that
// a process of the same user has:
//   - tracing it (ptrace can rewrite its memory): a tracer shows in /proc/<pid>/status;
//   - preloading a library (LD_PRELOAD, LD_AUDIT): shows in its starting environment, which the
//     preloaded code could wipe, so also
//   - any executable mapping of a file other than its own executable must be a file that only
//     root can have written (owned by root, writable by neither group nor others), still the
//     file mapped (same inode); memory files and deleted files do not pass.
// Reading another process's /proc files needs root or the same user (and a dumpable target): a
// process that cannot be inspected does not pass.
#pragma once

#include <sys/types.h>

#include <string>

namespace nv::host {

// "" when none of the above shows for process pid; else why not, in a few words
// ("traced by pid 123", "LD_PRELOAD in its environment", "maps /tmp/x.so, not root's", ...).
// Any thread.
std::string injectedCodeReason(pid_t pid);

}  // namespace nv::host
