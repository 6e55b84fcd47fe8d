// Who holds the other end of a connected Unix socket, as the kernel says. A peer's credentials
// name the process that connected; the socket itself may since have been handed to others (kept
// across fork, passed with SCM_RIGHTS), and every one of them can read what is sent on it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace nv::host {

// The inode of the socket at the other end of connected Unix socket `fd` (sock_diag). false when
// the kernel does not say (not a connected Unix socket, no socket diagnostics). Any thread.
bool unixPeerInode(int fd, uint64_t* out);

// Every process with a descriptor open on socket inode `ino` (a walk of /proc/*/fd). Only
// processes whose descriptors the caller may read are seen: all of them for root. Any thread.
std::vector<pid_t> processesHoldingSocket(uint64_t ino);

}  // namespace nv::host
