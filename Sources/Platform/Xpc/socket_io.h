// Packet I/O on SOCK_SEQPACKET sockets with descriptors passed by SCM_RIGHTS. Internal to the
// XPC stand-in. Blocking calls; EINTR is retried.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace nv::xpc::io {

// Sends one packet with `fds` attached (the caller keeps its descriptors). false when the peer
// is gone or the socket failed. Never raises SIGPIPE. Any thread (callers serialise writers).
bool sendPacket(int fd, std::span<const uint8_t> packet, std::span<const int> fds);

enum class Received { Packet, Closed, Fault, Woken };

// Waits for a packet on `fd` or a wake-up on `wakeFd` (an eventfd). Packet: `packet` holds it and
// `fds` the descriptors that came with it (owned by the caller, close-on-exec). Closed: the peer
// closed or reset. Fault: a truncated packet or control data (anything received is closed).
Received receivePacket(int fd, int wakeFd, std::vector<uint8_t>* packet, std::vector<int>* fds);

// A close-on-exec eventfd for waking receivePacket; -1 on failure.
int makeWakeFd();
void wake(int wakeFd);

}  // namespace nv::xpc::io
