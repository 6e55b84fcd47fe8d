// A raw client of a SOCK_SEQPACKET service for tests: it does what an honest peer never would
// (sends without reading, holds a connection open and idle) and sees what the service does back.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

namespace nv::test {

// A SOCK_SEQPACKET connection to `path`; -1 when nobody listens there.
inline int rawConnect(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class RawSent { Sent, Full, Broken };

// Sends one packet (with `passFd` attached when not -1). With `wait` false, Full when the socket
// has no room now.
inline RawSent rawSendPacket(int fd, const std::vector<uint8_t>& packet, int passFd = -1,
                             bool wait = true) {
  iovec iov{const_cast<uint8_t*>(packet.data()), packet.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))];
  if (passFd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
  }
  ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
  if (n == static_cast<ssize_t>(packet.size())) return RawSent::Sent;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return RawSent::Full;
  return RawSent::Broken;
}

inline bool rawSend(int fd, const std::vector<uint8_t>& packet, int passFd = -1) {
  return rawSendPacket(fd, packet, passFd) == RawSent::Sent;
}

// True when the other side closes within a bounded wait (whatever it sent first is read and
// thrown away). The bound is wall time: a peer that keeps sending must not use it up early.
inline bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 100) == 1) {
      char buf[256];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
        if (n < 0) break;
      }
    }
  }
  return false;
}

// True when nothing at all arrives (no close either) for `ms`: the connection is held open.
inline bool quietFor(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}

}  // namespace nv::test
