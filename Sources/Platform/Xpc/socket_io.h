// Packet I/O on SOCK_SEQPACKET sockets with descriptors passed by SCM_RIGHTS. Internal to the
// XPC stand-in. Nothing here waits: every call returns at once; EINTR is retried.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <vector>

namespace nv::xpc::io {

enum class Sent { Done, WouldBlock, Failed };

// Sends one packet with `fds` attached (the caller keeps its descriptors) if the socket has room.
// Failed when the peer is gone or the socket broke. Never raises SIGPIPE. Any thread (callers
// serialise writers).
Sent sendPacket(int fd, std::span<const uint8_t> packet, std::span<const int> fds);

enum class Received { Packet, Closed, Fault, Empty };

// Takes one packet from `fd` if one is there. Packet: `packet` holds it and `fds` the
// descriptors that came with it (owned by the caller, close-on-exec). Closed: the peer closed or
// reset. Fault: a truncated packet or control data (anything received is closed). Empty: nothing
// to read now. With `sender` (a socket with SO_PASSCRED set), the credentials the kernel
// attached to this packet: the process that sent it (pid 0 when none came).
Received receivePacket(int fd, std::vector<uint8_t>* packet, std::vector<int>* fds,
                       ucred* sender = nullptr);

}  // namespace nv::xpc::io
