// The bytes of an XPC message on a SOCK_SEQPACKET socket. Everything that arrives here comes from
// another process and is untrusted: every length is checked against what is left, nesting is
// bounded, every descriptor must be named exactly once, and any fault rejects the whole message
// (its descriptors are closed) instead of crashing or guessing.
//
// A message body:  u8 version(1) | u8 kind | u64 id | value          (little-endian)
// A value:         u8 tag, then  null: - | bool: u8 0/1 | int64, uint64, double: 8 bytes |
//                  string: u32 length + bytes (no NUL) | data: u32 length + bytes |
//                  fd: u32 index into the message's descriptors |
//                  array: u32 count + values | dictionary: u32 count + (u32 length + key + value)*
// Messages of kinds Message, Request and Reply carry a dictionary.
//
// One packet carries at most kPacketPayload bytes, so a message of several MB travels as a first
// packet (header with the total length and the descriptor count; the descriptors ride on it with
// SCM_RIGHTS) followed by continuation packets. A writer sends all packets of one message before
// the next message, so packets of two messages never mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Platform/Xpc/xpc_object.h"

namespace nv::xpc::wire {

enum class Kind : uint8_t {
  Message = 0,  // no reply expected
  Request = 1,  // the sender waits for a Reply with the same id
  Reply = 2,
  Refused = 3,  // the listener refused this connection; no value follows (a null)
  Welcome = 4,  // the listener accepted and pinned this client: it may send now (a null)
};

constexpr size_t kMaxMessageBytes = 64u << 20;  // 64 MiB body
constexpr size_t kMaxDescriptors = 64;          // per message (the kernel allows 253)
constexpr size_t kMaxDepth = 32;                // nesting of arrays and dictionaries
constexpr size_t kPacketPayload = 60u << 10;    // below the default socket buffer
constexpr uint32_t kPacketMagic = 0x4E565850;   // "NVXP"
constexpr size_t kFirstHeaderBytes = 16;        // magic, u8 first=1, pad[3], u32 total, u32 fds
constexpr size_t kMoreHeaderBytes = 8;          // magic, u8 first=0, pad[3]

struct Encoded {
  std::vector<uint8_t> body;
  std::vector<int> fds;  // borrowed from the message's fd objects, in index order
};

// Encodes a message. false (nothing to send) when the value is not a dictionary (except for
// Refused), is nested deeper than kMaxDepth, holds an error object, has more than
// kMaxDescriptors descriptors, a string with a NUL, or exceeds kMaxMessageBytes. Any thread.
bool encode(Kind kind, uint64_t id, const Object& value, Encoded* out);

struct Decoded {
  Kind kind = Kind::Message;
  uint64_t id = 0;
  Object value;
};

// Decodes a body. Takes ownership of every descriptor in `fds`: the ones the value names move
// into it, all others (and all of them on failure) are closed. false on any fault. Any thread.
bool decode(std::span<const uint8_t> body, std::vector<int>&& fds, Decoded* out);

// Splits an encoded body into packets: calls `send(packet, isFirst)` for each, in order.
template <typename Send>
bool forEachPacket(const Encoded& e, Send&& send);

// Rebuilds messages from packets as they arrive on one socket. Not thread-safe; one per reader.
class Assembler {
 public:
  enum class Result { NeedMore, Complete, Fault };

  // Feeds one received packet and the descriptors that came with it (ownership taken: closed on
  // a fault, else handed out with the complete message). On Complete, *body and *fds receive the
  // message and the assembler is ready for the next one. A Fault leaves the stream unusable.
  Result feed(std::span<const uint8_t> packet, std::vector<int>&& packetFds,
              std::vector<uint8_t>* body, std::vector<int>* fds);

  ~Assembler();

 private:
  void reset();
  bool inMessage_ = false;
  size_t total_ = 0;
  std::vector<uint8_t> body_;
  std::vector<int> fds_;
};

// The packet that carries e.body from `offset` on (the first packet when offset is 0): header and
// chunk are written into *packet. Returns the chunk's length (kPacketPayload at most).
size_t packetAt(const Encoded& e, size_t offset, std::vector<uint8_t>* packet);

// The body length a first packet declares; false when `packet` is not a first packet.
bool declaredTotal(std::span<const uint8_t> packet, uint32_t* total);

// Writes the first or a continuation packet header into `out` (kFirstHeaderBytes or
// kMoreHeaderBytes long).
void writeFirstHeader(uint8_t* out, uint32_t total, uint32_t fdCount);
void writeMoreHeader(uint8_t* out);

template <typename Send>
bool forEachPacket(const Encoded& e, Send&& send) {
  std::vector<uint8_t> packet;
  size_t offset = 0;
  do {
    bool first = offset == 0;
    offset += packetAt(e, offset, &packet);
    if (!send(std::span<const uint8_t>(packet), first)) return false;
  } while (offset < e.body.size());
  return true;
}

}  // namespace nv::xpc::wire
