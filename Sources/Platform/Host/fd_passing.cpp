/*
 * Packs descriptors into a socket message's control data for sending, and unpacks them from a
 * received header. The receiving half does no recvmsg itself: it walks a header the caller has
 * already filled. Unpacked descriptors stay open in the caller's vector until closeDescriptors or
 * the caller closes them.
 */
#include "Platform/Host/fd_passing.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nv::host {

ssize_t sendWithDescriptors(int fd, const void* data, size_t size, std::span<const int> fds,
                            int flags) {
  constexpr size_t kInline = 16;
  alignas(cmsghdr) unsigned char inlineControl[CMSG_SPACE(sizeof(int) * kInline)];
  // Declared outside the if block because msg_control points into it until sendmsg returns, when
  // more than 16 descriptors are sent.
  std::vector<unsigned char> bigControl;
  iovec iov{const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    size_t space = CMSG_SPACE(sizeof(int) * fds.size());
    unsigned char* control = inlineControl;
    if (fds.size() > kInline) {
      bigControl.resize(space);
      control = bigControl.data();
    }
    std::memset(control, 0, space);
    msg.msg_control = control;
    msg.msg_controllen = space;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  for (;;) {
    ssize_t n = ::sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool takeDescriptors(const msghdr& msg, std::vector<int>* out, ucred* sender) {
  bool onlyRights = true;
  // Ids of -1 mark absent credentials, so that they cannot pass for root's uid 0.
  if (sender != nullptr) *sender = ucred{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  auto& m = const_cast<msghdr&>(msg);  // the CMSG macros take a non-const header
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (sender != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      std::memcpy(sender, CMSG_DATA(c), sizeof(ucred));
      continue;
    }
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
      onlyRights = false;
      // Keeps walking, so descriptors in later control messages still reach the caller.
      continue;
    }
    // cmsg_len includes the header: where CMSG_LEN(0) is 16, a length of 24 gives (24 - 16) / 4 =
    // 2 descriptors.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t k = 0; k < count; ++k) {
      int d = -1;
      std::memcpy(&d, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
      if (d >= 0) out->push_back(d);
    }
  }
  return onlyRights;
}

void closeDescriptors(std::vector<int>* fds) {
  for (int d : *fds) ::close(d);
  fds->clear();
}

}  // namespace nv::host
