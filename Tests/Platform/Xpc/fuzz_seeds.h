// Seed inputs for the decoder fuzz entry (decoder_fuzz.cpp): valid messages of every type, as a
// body and as packets, in the fuzz entry's input format.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "Platform/Xpc/wire.h"

namespace nv::test {

// Turns a few sample objects into decoder inputs by encoding each as a message, a request and a
// reply. Every successful encoding yields two seeds, the bare body and a run of length-prefixed
// packets. A seed starts with two bytes, the descriptor count and the form (0 for body, 1 for
// packets); the descriptors themselves are not stored.
inline std::vector<std::vector<uint8_t>> xpcFuzzSeeds() {
  using nv::xpc::Object;
  namespace wire = nv::xpc::wire;
  std::vector<Object> values;
  Object all = Object::dictionary();
  all.setString("op", "attach");
  all.setBool("ok", true);
  all.setInt64("n", -12);
  // One more than the largest int64, so only the unsigned type can hold it.
  all.setUint64("u", 1ull << 63);
  all.setDouble("d", 0.25);
  all.setData("bytes", std::vector<uint8_t>{1, 2, 3});
  all.set("null", Object::null());
  Object list = Object::array();
  list.append(Object::string("x"));
  Object inner = Object::dictionary();
  inner.setString("k", "v");
  list.append(inner);
  all.set("list", list);
  values.push_back(all);
  Object withFd = Object::dictionary();
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  withFd.set("cap_fd", Object::adoptFd(fd));
  values.push_back(withFd);
  Object big = Object::dictionary();
  // Longer than two packet payloads, so the packet form has to carry it in pieces.
  big.setData("take", std::vector<uint8_t>(wire::kPacketPayload * 2 + 10, 0x5A));
  values.push_back(big);
  values.push_back(Object::dictionary());

  std::vector<std::vector<uint8_t>> seeds;
  uint64_t id = 7;
  for (const Object& v : values) {
    for (wire::Kind kind : {wire::Kind::Message, wire::Kind::Request, wire::Kind::Reply}) {
      wire::Encoded e;
      // A failed encoding adds no seed but still uses up an id.
      if (!wire::encode(kind, id++, v, &e)) continue;
      std::vector<uint8_t> body{static_cast<uint8_t>(e.fds.size()), 0};
      body.insert(body.end(), e.body.begin(), e.body.end());
      seeds.push_back(body);
      std::vector<uint8_t> packets{static_cast<uint8_t>(e.fds.size()), 1};
      wire::forEachPacket(e, [&](std::span<const uint8_t> p, bool) {
        // The length goes low byte first: a 300-byte packet is written as 44, 1.
        packets.push_back(static_cast<uint8_t>(p.size()));
        packets.push_back(static_cast<uint8_t>(p.size() >> 8));
        packets.insert(packets.end(), p.begin(), p.end());
        return true;
      });
      seeds.push_back(packets);
    }
  }
  wire::Encoded refused;
  wire::encode(wire::Kind::Refused, 0, Object(), &refused);
  std::vector<uint8_t> r{0, 0};
  r.insert(r.end(), refused.body.begin(), refused.body.end());
  seeds.push_back(r);
  return seeds;
}

}  // namespace nv::test
