// Descriptors passed over Unix sockets (SCM_RIGHTS): the one place that builds and reads the
// control data, shared by every transport of the stand-ins.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <span>
#include <vector>

namespace nv::host {

// Sends `size` bytes as one message with `fds` attached; the sender keeps its own descriptors.
// EINTR is retried and SIGPIPE never raised. Returns what sendmsg returned (-1 with errno set).
// Any thread; not real-time safe (may allocate for more than 16 descriptors).
ssize_t sendWithDescriptors(int fd, const void* data, size_t size, std::span<const int> fds,
                            int flags = 0);

// Appends every descriptor that a received message carries to *out (the caller owns them).
// With `sender`, the credentials the kernel attached (SO_PASSCRED) are copied there (pid 0 when
// there were none) and count as expected control data. false when the message also carried
// control data of another kind; the descriptors are appended all the same, so the caller can
// close them.
bool takeDescriptors(const msghdr& msg, std::vector<int>* out, ucred* sender = nullptr);

// Closes each descriptor and clears the list.
void closeDescriptors(std::vector<int>* fds);

}  // namespace nv::host
