#include "Platform/Xpc/socket_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Host/fd_passing.h"
#include "Platform/Xpc/wire.h"

namespace nv::xpc::io {

bool sendPacket(int fd, std::span<const uint8_t> packet, std::span<const int> fds) {
  return nv::host::sendWithDescriptors(fd, packet.data(), packet.size(), fds) ==
         static_cast<ssize_t>(packet.size());
}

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
  bool onlyRights = nv::host::takeDescriptors(msg, fds);
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || !onlyRights) {
    nv::host::closeDescriptors(fds);
    return Received::Fault;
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
