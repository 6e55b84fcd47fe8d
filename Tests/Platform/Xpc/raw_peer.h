// A raw client of the XPC transport for tests: it speaks the wire format by hand, so a test can
// stop in the middle of a message or send bytes that are no message at all.
#pragma once

#include <vector>

#include "Platform/Xpc/wire.h"
#include "raw_socket.h"

namespace nv::test {

// Connects as an honest client does: waits (bounded) for the listener's first packet before
// sending anything. *welcomed: it was the welcome (not a refusal or the end). -1 when nobody
// listens there.
inline int rawXpcConnect(const std::filesystem::path& path, bool* welcomed = nullptr) {
  if (welcomed != nullptr) *welcomed = false;
  int fd = rawConnect(path);
  if (fd < 0) return fd;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return fd;
  std::vector<uint8_t> packet(xpc::wire::kFirstHeaderBytes + xpc::wire::kPacketPayload);
  ssize_t n = ::recv(fd, packet.data(), packet.size(), MSG_DONTWAIT);
  if (n <= 0) return fd;
  packet.resize(static_cast<size_t>(n));
  xpc::wire::Assembler assembler;
  std::vector<uint8_t> body;
  std::vector<int> fds;
  xpc::wire::Decoded notice;
  if (assembler.feed(packet, {}, &body, &fds) == xpc::wire::Assembler::Result::Complete &&
      xpc::wire::decode(body, std::move(fds), &notice) && welcomed != nullptr) {
    *welcomed = notice.kind == xpc::wire::Kind::Welcome;
  }
  return fd;
}

// The packets of one message of `kind` carrying `value` (a dictionary).
inline std::vector<std::vector<uint8_t>> rawMessage(xpc::wire::Kind kind, uint64_t id,
                                                    const xpc::Object& value) {
  xpc::wire::Encoded e;
  std::vector<std::vector<uint8_t>> packets;
  if (!xpc::wire::encode(kind, id, value, &e)) return packets;
  xpc::wire::forEachPacket(e, [&](std::span<const uint8_t> p, bool) {
    packets.emplace_back(p.begin(), p.end());
    return true;
  });
  return packets;
}

// A first packet that announces a body of `total` bytes and carries `body`.
inline std::vector<uint8_t> firstPacket(uint32_t total, uint32_t fds,
                                        const std::vector<uint8_t>& body) {
  std::vector<uint8_t> p(xpc::wire::kFirstHeaderBytes);
  xpc::wire::writeFirstHeader(p.data(), total, fds);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

}  // namespace nv::test
