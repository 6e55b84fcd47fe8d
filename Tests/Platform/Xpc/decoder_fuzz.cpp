// Fuzz entry over everything that reads bytes from a peer: the packet assembler and the message
// decoder. Built as a libFuzzer target with clang (NUVRO_FUZZ) and, under any compiler, driven by
// decoder_corpus_test over generated seeds and their mutations.
//
// Input: byte 0 = number of descriptors that arrive with the first packet (mod 4);
//        byte 1 = mode: even -> the rest is one message body;
//                       odd  -> the rest is packets, each as u16 length (LE) + bytes.
// Properties checked: no crash; every descriptor handed in is closed once the results are gone;
// a body that decodes re-encodes to a body that decodes to an equal value.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Platform/Xpc/wire.h"

namespace {

using nv::xpc::Object;
namespace wire = nv::xpc::wire;

std::vector<int> openDescriptors(size_t n) {
  std::vector<int> fds;
  for (size_t k = 0; k < n; ++k) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return fds;
}

void checkClosed(const std::vector<int>& fds) {
  for (int fd : fds) {
    if (fd >= 0 && ::fcntl(fd, F_GETFD) != -1) std::abort();  // a descriptor leaked
  }
}

void checkRoundTrip(const wire::Decoded& d) {
  if (d.kind == wire::Kind::Refused || d.kind == wire::Kind::Welcome) return;
  wire::Encoded e;
  if (!wire::encode(d.kind, d.id, d.value, &e)) std::abort();
  std::vector<int> copies;
  for (int fd : e.fds) copies.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  wire::Decoded again;
  if (!wire::decode(e.body, std::vector<int>(copies), &again)) std::abort();
  if (again.kind != d.kind || again.id != d.id || !again.value.equals(d.value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t descriptorCount = data[0] % 4;
  bool packets = (data[1] & 1) != 0;
  std::span<const uint8_t> rest(data + 2, size - 2);
  std::vector<int> fds = openDescriptors(descriptorCount);
  {
    if (!packets) {
      wire::Decoded d;
      if (wire::decode(rest, std::vector<int>(fds), &d)) checkRoundTrip(d);
    } else {
      wire::Assembler assembler;
      bool firstPacket = true;
      while (rest.size() >= 2) {
        size_t len = rest[0] | (static_cast<size_t>(rest[1]) << 8);
        rest = rest.subspan(2);
        if (len > rest.size()) len = rest.size();
        std::vector<int> withPacket;
        if (firstPacket) withPacket = fds;
        firstPacket = false;
        std::vector<uint8_t> body;
        std::vector<int> bodyFds;
        auto r = assembler.feed(rest.subspan(0, len), std::move(withPacket), &body, &bodyFds);
        rest = rest.subspan(len);
        if (r == wire::Assembler::Result::Fault) break;
        if (r == wire::Assembler::Result::Complete) {
          wire::Decoded d;
          if (wire::decode(body, std::move(bodyFds), &d)) checkRoundTrip(d);
        }
      }
      if (firstPacket) {
        for (int fd : fds) ::close(fd);  // never handed in
      }
    }
  }
  checkClosed(fds);
  return 0;
}
