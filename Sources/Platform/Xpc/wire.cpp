/*
 * Turns message objects into bytes and back, and cuts those bytes into packets. On the way out,
 * encode() builds one body plus a list of borrowed descriptors, and packetAt() frames successive
 * slices of it. On the way in, an Assembler joins packets until the declared total is reached, and
 * decode() then parses the body and takes over the descriptors. Parsing stops at the first fault,
 * and descriptors not yet adopted by an object are closed through closeAll().
 */
#include "Platform/Xpc/wire.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace nv::xpc::wire {
namespace {

// These numbers travel between processes, so an existing one cannot change meaning while kVersion
// stays the same.
enum Tag : uint8_t {
  kNull = 0,
  kBool = 1,
  kInt64 = 2,
  kUint64 = 3,
  kDouble = 4,
  kString = 5,
  kData = 6,
  kFd = 7,
  kArray = 8,
  kDictionary = 9,
};

constexpr uint8_t kVersion = 1;

void putU8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }

// Least significant byte first whatever the host's byte order: 0x01020304 is written as 04 03 02
// 01.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

void putU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

bool putBytes(std::vector<uint8_t>& out, const void* p, size_t n) {
  // The limit is checked before the cast, so the length always fits the 32-bit prefix.
  if (n > kMaxMessageBytes) return false;
  putU32(out, static_cast<uint32_t>(n));
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
  return true;
}

// Appends one value to e->body, recursing into containers. On false the body may hold a
// half-written value, so the caller must discard it, as encode() does.
bool encodeValue(const Object& v, size_t depth, Encoded* e) {
  // Stops a large tree early instead of encoding all of it. One value can still overshoot the
  // limit, which is why encode() checks the final size again.
  if (e->body.size() > kMaxMessageBytes) return false;
  std::vector<uint8_t>& out = e->body;
  switch (v.type()) {
    case Type::None:
    case Type::Error:
      return false;
    case Type::Null:
      putU8(out, kNull);
      return true;
    case Type::Bool:
      putU8(out, kBool);
      putU8(out, v.boolValue() ? 1 : 0);
      return true;
    case Type::Int64:
      putU8(out, kInt64);
      putU64(out, static_cast<uint64_t>(v.int64Value()));
      return true;
    case Type::Uint64:
      putU8(out, kUint64);
      putU64(out, v.uint64Value());
      return true;
    case Type::Double: {
      double d = v.doubleValue();
      uint64_t bits = 0;
      // Copies the bit pattern, so negative zero and NaN payloads survive the trip.
      std::memcpy(&bits, &d, sizeof bits);
      putU8(out, kDouble);
      putU64(out, bits);
      return true;
    }
    case Type::String: {
      const std::string& s = v.stringValue();
      if (s.find('\0') != std::string::npos) return false;
      putU8(out, kString);
      return putBytes(out, s.data(), s.size());
    }
    case Type::Data: {
      auto d = v.dataValue();
      putU8(out, kData);
      return putBytes(out, d.data(), d.size());
    }
    case Type::Fd:
      if (e->fds.size() >= kMaxDescriptors) return false;
      putU8(out, kFd);
      // The index written is the position the descriptor is about to take in e->fds: the first one
      // gets 0, the next 1. The number on the receiving side will differ, but the order does not.
      putU32(out, static_cast<uint32_t>(e->fds.size()));
      e->fds.push_back(v.fdValue());
      return true;
    case Type::Array:
      // The outermost dictionary is at depth 0 and a container at depth 32 is refused, so at most
      // 32 containers nest. Reader::value() applies the same bound, which also limits its
      // recursion.
      if (depth >= kMaxDepth) return false;
      putU8(out, kArray);
      putU32(out, static_cast<uint32_t>(v.count()));
      for (size_t k = 0; k < v.count(); ++k) {
        if (!encodeValue(v.at(k), depth + 1, e)) return false;
      }
      return true;
    case Type::Dictionary: {
      if (depth >= kMaxDepth) return false;
      putU8(out, kDictionary);
      putU32(out, static_cast<uint32_t>(v.count()));
      bool ok = true;
      v.forEach([&](const std::string& key, const Object& member) {
        // The callback has no way to end the walk, so the members after a failure are passed over
        // here.
        if (!ok) return;
        if (key.find('\0') != std::string::npos) {
          ok = false;
          return;
        }
        ok = putBytes(out, key.data(), key.size()) && encodeValue(member, depth + 1, e);
      });
      return ok;
    }
  }
  return false;
}

// Reads from an untrusted body; every read checks what is left.
class Reader {
 public:
  // Keeps references to the caller's vectors: decode() closes whatever descriptors are left in
  // them once parsing ends.
  Reader(std::span<const uint8_t> body, std::vector<int>& fds, std::vector<bool>& used)
      : p_(body), fds_(fds), used_(used) {}

  bool u8(uint8_t* v) {
    if (p_.size() < 1) return false;
    *v = p_[0];
    p_ = p_.subspan(1);
    return true;
  }
  bool u32(uint32_t* v) {
    if (p_.size() < 4) return false;
    *v = 0;
    for (int k = 0; k < 4; ++k) *v |= static_cast<uint32_t>(p_[k]) << (8 * k);
    p_ = p_.subspan(4);
    return true;
  }
  bool u64(uint64_t* v) {
    if (p_.size() < 8) return false;
    *v = 0;
    for (int k = 0; k < 8; ++k) *v |= static_cast<uint64_t>(p_[k]) << (8 * k);
    p_ = p_.subspan(8);
    return true;
  }
  bool bytes(std::span<const uint8_t>* out) {
    uint32_t n = 0;
    // The length is compared with what remains after the prefix itself has been consumed. The span
    // handed out points into the body and copies nothing, so it is valid only as long as the body
    // is.
    if (!u32(&n) || n > p_.size()) return false;
    *out = p_.subspan(0, n);
    p_ = p_.subspan(n);
    return true;
  }
  bool atEnd() const { return p_.empty(); }
  size_t left() const { return p_.size(); }

  // Parses one value and, for containers, calls itself for each member. On success the read
  // position stands just behind the value; on failure it is unspecified and the message must be
  // dropped.
  bool value(size_t depth, Object* out) {
    uint8_t tag = 0;
    if (!u8(&tag)) return false;
    switch (tag) {
      case kNull:
        *out = Object::null();
        return true;
      case kBool: {
        uint8_t b = 0;
        // Only 0 and 1 are accepted, so a bool has exactly one encoding for each value.
        if (!u8(&b) || b > 1) return false;
        *out = Object::boolean(b == 1);
        return true;
      }
      case kInt64: {
        uint64_t v = 0;
        if (!u64(&v)) return false;
        *out = Object::int64(static_cast<int64_t>(v));
        return true;
      }
      case kUint64: {
        uint64_t v = 0;
        if (!u64(&v)) return false;
        *out = Object::uint64(v);
        return true;
      }
      case kDouble: {
        uint64_t bits = 0;
        if (!u64(&bits)) return false;
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        *out = Object::real(d);
        return true;
      }
      case kString: {
        std::span<const uint8_t> s;
        if (!bytes(&s)) return false;
        std::string_view text(reinterpret_cast<const char*>(s.data()), s.size());
        if (text.find('\0') != std::string_view::npos) return false;
        *out = Object::string(text);
        return true;
      }
      case kData: {
        std::span<const uint8_t> d;
        if (!bytes(&d)) return false;
        *out = Object::data(d);
        return true;
      }
      case kFd: {
        uint32_t index = 0;
        // An index may be used once. A second object adopting the same descriptor would close it
        // twice.
        if (!u32(&index) || index >= fds_.size() || used_[index]) return false;
        used_[index] = true;
        *out = Object::adoptFd(fds_[index]);
        // The object owns the descriptor now; -1 makes closeAll() pass over this slot.
        fds_[index] = -1;
        return static_cast<bool>(*out);
      }
      case kArray: {
        uint32_t n = 0;
        // Every element takes at least one byte, so a count beyond what is left is a lie.
        if (depth >= kMaxDepth || !u32(&n) || n > left()) return false;
        Object a = Object::array();
        for (uint32_t k = 0; k < n; ++k) {
          Object item;
          if (!value(depth + 1, &item)) return false;
          a.append(std::move(item));
        }
        *out = std::move(a);
        return true;
      }
      case kDictionary: {
        uint32_t n = 0;
        // An entry takes at least five bytes, four for the key length and one for the value's tag.
        // With 14 bytes left, a count of 3 is refused before anything is built, since 14 / 5 is 2.
        if (depth >= kMaxDepth || !u32(&n) || n > left() / 5) return false;
        Object d = Object::dictionary();
        for (uint32_t k = 0; k < n; ++k) {
          std::span<const uint8_t> key;
          if (!bytes(&key)) return false;
          std::string_view name(reinterpret_cast<const char*>(key.data()), key.size());
          // A repeated key is a fault, so the receiver never has to choose between two values for
          // one name.
          if (name.find('\0') != std::string_view::npos || d.has(name)) return false;
          Object member;
          if (!value(depth + 1, &member)) return false;
          d.set(name, std::move(member));
        }
        *out = std::move(d);
        return true;
      }
      default:
        return false;
    }
  }

 private:
  std::span<const uint8_t> p_;
  std::vector<int>& fds_;
  std::vector<bool>& used_;
};

// Slots are set to -1 after closing, so a second call on the same vector does nothing.
void closeAll(std::vector<int>& fds) {
  for (int& fd : fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void putHeaderWord(uint8_t* out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out[k] = static_cast<uint8_t>(v >> (8 * k));
}

uint32_t headerWord(const uint8_t* in) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v |= static_cast<uint32_t>(in[k]) << (8 * k);
  return v;
}

}  // namespace

// Builds into a local and moves it to *out only at the end, so a failure leaves *out untouched.
// Refused and Welcome ignore `value` and carry a null, which lets callers pass an empty object.
bool encode(Kind kind, uint64_t id, const Object& value, Encoded* out) {
  Encoded e;
  putU8(e.body, kVersion);
  putU8(e.body, static_cast<uint8_t>(kind));
  putU64(e.body, id);
  if (kind == Kind::Refused || kind == Kind::Welcome) {
    putU8(e.body, kNull);
  } else if (!value.isDictionary() || !encodeValue(value, 0, &e)) {
    return false;
  }
  if (e.body.size() > kMaxMessageBytes) return false;
  *out = std::move(e);
  return true;
}

bool decode(std::span<const uint8_t> body, std::vector<int>&& fdsIn, Decoded* out) {
  // Taking the vector into a local makes this function responsible for every descriptor, whichever
  // check fails below.
  std::vector<int> fds = std::move(fdsIn);
  std::vector<bool> used(fds.size(), false);
  Reader r(body, fds, used);
  uint8_t version = 0, kind = 0;
  uint64_t id = 0;
  Object value;
  // The order matters: sizes are tested before any read, the version before the fields whose
  // layout depends on it, and atEnd() last so that trailing bytes are a fault.
  bool ok = fds.size() <= kMaxDescriptors && body.size() <= kMaxMessageBytes && r.u8(&version) &&
            version == kVersion && r.u8(&kind) && kind <= static_cast<uint8_t>(Kind::Welcome) &&
            r.u64(&id) && r.value(0, &value) && r.atEnd();
  if (ok) {
    Kind k = static_cast<Kind>(kind);
    ok = k == Kind::Refused || k == Kind::Welcome ? value.type() == Type::Null
                                                  : value.isDictionary();
  }
  // Unnamed descriptors are closed; on failure, the ones already adopted close with `value`.
  closeAll(fds);
  if (!ok) return false;
  out->kind = static_cast<Kind>(kind);
  out->id = id;
  out->value = std::move(value);
  return true;
}

void writeFirstHeader(uint8_t* out, uint32_t total, uint32_t fdCount) {
  putHeaderWord(out, kPacketMagic);
  out[4] = 1;
  out[5] = out[6] = out[7] = 0;
  putHeaderWord(out + 8, total);
  putHeaderWord(out + 12, fdCount);
}

void writeMoreHeader(uint8_t* out) {
  putHeaderWord(out, kPacketMagic);
  out[4] = 0;
  out[5] = out[6] = out[7] = 0;
}

// The offset must not exceed the body size, or the subtraction below wraps. A body of 100000 bytes
// gives a first packet of 16 + 61440 bytes at offset 0 and a second of 8 + 38560 at offset 61440.
size_t packetAt(const Encoded& e, size_t offset, std::vector<uint8_t>* packet) {
  const bool first = offset == 0;
  const size_t headerBytes = first ? kFirstHeaderBytes : kMoreHeaderBytes;
  size_t chunk = e.body.size() - offset;
  if (chunk > kPacketPayload) chunk = kPacketPayload;
  packet->resize(headerBytes + chunk);
  if (first) {
    writeFirstHeader(packet->data(), static_cast<uint32_t>(e.body.size()),
                     static_cast<uint32_t>(e.fds.size()));
  } else {
    writeMoreHeader(packet->data());
  }
  std::copy(e.body.begin() + static_cast<std::ptrdiff_t>(offset),
            e.body.begin() + static_cast<std::ptrdiff_t>(offset + chunk),
            packet->begin() + static_cast<std::ptrdiff_t>(headerBytes));
  return chunk;
}

// Only peeks at the header, so that a reader can reserve room before the payload is stored. The
// total is not checked against any limit here.
bool declaredTotal(std::span<const uint8_t> packet, uint32_t* total) {
  if (packet.size() < kFirstHeaderBytes || headerWord(packet.data()) != kPacketMagic ||
      packet[4] != 1) {
    return false;
  }
  *total = headerWord(packet.data() + 8);
  return true;
}

Assembler::~Assembler() { reset(); }

void Assembler::reset() {
  closeAll(fds_);
  fds_.clear();
  body_.clear();
  body_.shrink_to_fit();
  inMessage_ = false;
  total_ = 0;
}

// Checks one packet against the state left by the earlier ones. A fault closes both this packet's
// descriptors and those kept from the first packet.
Assembler::Result Assembler::feed(std::span<const uint8_t> packet, std::vector<int>&& packetFdsIn,
                                  std::vector<uint8_t>* body, std::vector<int>* fds) {
  std::vector<int> packetFds = std::move(packetFdsIn);
  auto fault = [&] {
    closeAll(packetFds);
    reset();
    return Result::Fault;
  };
  if (packet.size() < kMoreHeaderBytes || headerWord(packet.data()) != kPacketMagic) return fault();
  bool first = packet[4] == 1;
  if (packet[4] > 1 || packet[5] != 0 || packet[6] != 0 || packet[7] != 0) return fault();
  if (first) {
    // A first packet in the middle of a message is a fault, because a writer finishes one message
    // before starting the next.
    if (inMessage_ || packet.size() < kFirstHeaderBytes) return fault();
    uint32_t total = headerWord(packet.data() + 8);
    uint32_t fdCount = headerWord(packet.data() + 12);
    if (total > kMaxMessageBytes || total == 0 || fdCount != packetFds.size() ||
        fdCount > kMaxDescriptors) {
      return fault();
    }
    std::span<const uint8_t> payload = packet.subspan(kFirstHeaderBytes);
    if (payload.size() > total || payload.size() > kPacketPayload) return fault();
    // A message that needs more packets must fill its first one: with a total of 100000, the first
    // payload has to be exactly 61440 bytes.
    if (payload.size() < total && payload.size() != kPacketPayload) return fault();
    inMessage_ = true;
    total_ = total;
    body_.assign(payload.begin(), payload.end());
    fds_ = std::move(packetFds);
    packetFds.clear();
  } else {
    std::span<const uint8_t> payload = packet.subspan(kMoreHeaderBytes);
    // Descriptors are accepted on the first packet only. Empty continuations are refused because
    // they would bring the message no nearer to its end.
    if (!inMessage_ || !packetFds.empty() || payload.empty() || payload.size() > kPacketPayload ||
        payload.size() > total_ - body_.size()) {
      return fault();
    }
    body_.insert(body_.end(), payload.begin(), payload.end());
  }
  if (body_.size() < total_) return Result::NeedMore;
  *body = std::move(body_);
  *fds = std::move(fds_);
  body_ = {};
  // The descriptors belong to the caller now; anything left here would be closed by a later
  // reset().
  fds_.clear();
  inMessage_ = false;
  total_ = 0;
  return Result::Complete;
}

}  // namespace nv::xpc::wire
