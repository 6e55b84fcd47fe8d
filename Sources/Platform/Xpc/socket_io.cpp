#include "Platform/Xpc/socket_io.h"

#include <sys/socket.h>

#include <cerrno>

#include "Platform/Host/fd_passing.h"
#include "Platform/Xpc/wire.h"

namespace nv::xpc::io {

Sent sendPacket(int fd, std::span<const uint8_t> packet, std::span<const int> fds) {
  ssize_t n = nv::host::sendWithDescriptors(fd, packet.data(), packet.size(), fds, MSG_DONTWAIT);
  if (n == static_cast<ssize_t>(packet.size())) return Sent::Done;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::WouldBlock;
  return Sent::Failed;
}

Received receivePacket(int fd, std::vector<uint8_t>* packet, std::vector<int>* fds,
                       ucred* sender) {
  fds->clear();
  // One byte more than the largest packet, so an oversized one shows as truncated.
  packet->resize(wire::kFirstHeaderBytes + wire::kPacketPayload + 1);
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * (wire::kMaxDescriptors + 1)) +
                                    CMSG_SPACE(sizeof(ucred))];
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
    if (n >= 0) break;
    if (errno == EINTR) continue;
    // A peer that closed with our packets unread reports ECONNRESET once, ahead of the packets
    // it had sent before (a refusal notice, say): read those before calling it closed.
    if (errno == ECONNRESET && !reset) {
      reset = true;
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      packet->clear();
      return reset ? Received::Closed : Received::Empty;
    }
    return Received::Closed;
  }
  if (n == 0) return Received::Closed;
  bool onlyRights = nv::host::takeDescriptors(msg, fds, sender);
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || !onlyRights) {
    nv::host::closeDescriptors(fds);
    return Received::Fault;
  }
  packet->resize(static_cast<size_t>(n));
  return Received::Packet;
}

}  // namespace nv::xpc::io
