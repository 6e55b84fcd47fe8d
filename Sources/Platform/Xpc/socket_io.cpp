#include "Platform/Xpc/socket_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Xpc/wire.h"

namespace nv::xpc::io {

bool sendPacket(int fd, std::span<const uint8_t> packet, std::span<const int> fds) {
  iovec iov{const_cast<uint8_t*>(packet.data()), packet.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<uint8_t> control;
  if (!fds.empty()) {
    control.resize(CMSG_SPACE(sizeof(int) * fds.size()));
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  for (;;) {
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(packet.size())) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

namespace {

void closeReceived(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t k = 0; k < n; ++k) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
      if (fd >= 0) ::close(fd);
    }
  }
}

}  // namespace

Received receivePacket(int fd, int wakeFd, std::vector<uint8_t>* packet, std::vector<int>* fds) {
  fds->clear();
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r = ::poll(p, wakeFd >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Received::Closed;
    }
    if (wakeFd >= 0 && (p[1].revents & POLLIN) != 0) return Received::Woken;
    if (p[0].revents != 0) break;
  }
  // One byte more than the largest packet, so an oversized one shows as truncated.
  packet->resize(wire::kFirstHeaderBytes + wire::kPacketPayload + 1);
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * (wire::kMaxDescriptors + 1))];
  iovec iov{packet->data(), packet->size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  bool reset = false;
  for (;;) {
    n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n >= 0 || errno == EINTR) {
      if (n >= 0) break;
      continue;
    }
    // A peer that closed with our packets unread reports ECONNRESET once, ahead of the packets
    // it had sent before (a refusal notice, say): read those before calling it closed.
    if (errno == ECONNRESET && !reset) {
      reset = true;
      continue;
    }
    if (reset && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::Closed;
    break;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      packet->clear();
      return Received::Packet;  // spurious wake-up: an empty packet is ignored by the caller
    }
    return Received::Closed;
  }
  if (n == 0) return Received::Closed;
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    closeReceived(msg);
    return Received::Fault;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
      closeReceived(msg);  // closes every descriptor of the packet, those listed so far too
      fds->clear();
      return Received::Fault;
    }
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t k = 0; k < count; ++k) {
      int d = -1;
      std::memcpy(&d, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
      fds->push_back(d);
    }
  }
  packet->resize(static_cast<size_t>(n));
  return Received::Packet;
}

int makeWakeFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void wake(int wakeFd) {
  uint64_t one = 1;
  ssize_t ignored = ::write(wakeFd, &one, sizeof one);
  (void)ignored;
}

}  // namespace nv::xpc::io
