// A broker client for the tests: it plays the daemon, the driver's host or a stranger, depending on
// who runs it and how it is signed. Commands come one per line on standard input; each answer is
// one JSON line on standard output. Connection events are printed as {"event":"interrupted"} or
// {"event":"invalid"} as they come.
//
//   ping | status | attach | attach_driver | current_out | bogus
//                                                     send {"op": <word>} and wait for the reply
//   noop                                              send a dictionary without "op"
//   rings                                             read the held output ring's header
//   shrink                                            try to cut both held rings to nothing
//   attach_slow_reader                                on a socket of its own, send 310 pings and an
//                                                     "attach" and read no reply for 300 ms; then
//                                                     read all until the broker closes
//   quit                                              exit 0 (also at end of input)
//
// Usage: broker_test_peer <service name>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Broker/ring_format.h"
#include "Platform/Xpc/service_path.h"
#include "Platform/Xpc/socket_io.h"
#include "Platform/Xpc/wire.h"
#include "Platform/Xpc/xpc_connection.h"

namespace {

std::mutex g_out;

void emit(const nlohmann::json& j) {
  std::lock_guard<std::mutex> lock(g_out);
  std::cout << j.dump() << std::endl;
}

struct HeldRing {
  int fd = -1;
  NVRingHeader* hdr = nullptr;
  uint64_t bytes = 0;
};

HeldRing g_cap;
HeldRing g_out_ring;

// Maps a ring the way its users do: probe the header, then the whole object.
bool mapRing(int fd, bool writable, HeldRing* ring) {
  NVRingHeader* probe = nullptr;
  if (nv_ring_map(fd, kNVRingHeaderBytes, false, &probe) != 0) return false;
  const bool valid = nv_header_valid(probe);
  const uint64_t bytes =
      uint64_t{probe->header_bytes} + uint64_t{probe->frame_count} * probe->slot_bytes;
  nv_ring_unmap(probe, kNVRingHeaderBytes);
  if (!valid) return false;
  NVRingHeader* hdr = nullptr;
  if (nv_ring_map(fd, bytes, writable, &hdr) != 0) return false;
  if (ring->hdr != nullptr) nv_ring_unmap(ring->hdr, ring->bytes);
  if (ring->fd >= 0) close(ring->fd);
  *ring = HeldRing{fd, hdr, bytes};
  return true;
}

nlohmann::json describeRing(const HeldRing& r) {
  if (r.hdr == nullptr) return nullptr;
  struct stat st {};
  const uint64_t ino = fstat(r.fd, &st) == 0 ? uint64_t(st.st_ino) : 0;
  return {{"ino", ino},
          {"generation", r.hdr->generation.load(std::memory_order_acquire)},
          {"attached_pid", r.hdr->attached_pid.load(std::memory_order_acquire)},
          {"heartbeat", r.hdr->heartbeat.load(std::memory_order_acquire)},
          {"frame_count", r.hdr->frame_count},
          {"bytes", r.bytes}};
}

nlohmann::json request(nv::xpc::Connection& conn, const std::string& word) {
  nv::xpc::Object msg = nv::xpc::Object::dictionary();
  if (word != "noop") msg.setString("op", word);
  const nv::xpc::Object reply = conn.sendWithReplySync(msg);
  nlohmann::json out{{"cmd", word}};
  if (reply.isError()) {
    out["error_event"] = reply.isConnectionInvalid() ? "invalid" : "interrupted";
    return out;
  }
  out["ok"] = reply.getBool("ok");
  if (const char* e = reply.getString("error")) out["error"] = e;
  if (const char* s = reply.getString("status")) out["status"] = s;
  if (word == "current_out") out["out_ino"] = reply.getUint64("out_ino");
  const int cap = reply.dupFd("cap_fd");
  const int outFd = reply.dupFd("out_fd");
  out["has_cap"] = cap >= 0;
  out["has_out"] = outFd >= 0;
  if (word == "attach" && cap >= 0 && outFd >= 0) {
    out["cap_mapped"] = mapRing(cap, true, &g_cap);
    out["out_mapped"] = mapRing(outFd, true, &g_out_ring);
    if (g_cap.hdr != nullptr && g_out_ring.hdr != nullptr) {
      out["same_key"] =
          std::equal(g_cap.hdr->session_key, g_cap.hdr->session_key + kNVRingSessionKeyBytes,
                     g_out_ring.hdr->session_key);
    }
    out["out"] = describeRing(g_out_ring);
  } else if (word == "attach_driver" && outFd >= 0) {
    // The driver's descriptor must not allow writing.
    NVRingHeader* w = nullptr;
    const bool writable = nv_ring_map(outFd, kNVRingHeaderBytes, true, &w) == 0;
    if (writable) nv_ring_unmap(w, kNVRingHeaderBytes);
    out["out_writable"] = writable;
    HeldRing ro;
    out["out_mapped"] = mapRing(outFd, false, &ro);
    out["out"] = describeRing(ro);
    if (ro.hdr != nullptr) nv_ring_unmap(ro.hdr, ro.bytes);
    if (ro.fd >= 0) close(ro.fd);
  } else {
    if (cap >= 0) close(cap);
    if (outFd >= 0) close(outFd);
  }
  return out;
}

// A client that is slow to read: it sends more pings than the kernel holds replies for (about 280
// small replies fill a socket's default send buffer), so the broker's last replies, the attach
// answer among them, wait in its outgoing queue (at most 64 there) until this peer reads.
nlohmann::json attachSlowReader(const std::string& service) {
  namespace wire = nv::xpc::wire;
  nlohmann::json out{{"cmd", "attach_slow_reader"}};
  const std::string path = nv::xpc::servicePath(service, nv::xpc::Domain::system()).string();
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    out["error_event"] = "connect";
    if (fd >= 0) close(fd);
    return out;
  }
  // Like every client, it sends nothing before the broker's welcome.
  {
    pollfd welcome{fd, POLLIN, 0};
    std::vector<uint8_t> packet;
    std::vector<int> fds;
    if (poll(&welcome, 1, 20000) != 1 ||
        nv::xpc::io::receivePacket(fd, &packet, &fds) != nv::xpc::io::Received::Packet) {
      out["error_event"] = "no welcome";
      close(fd);
      return out;
    }
  }
  constexpr uint64_t kPings = 310;  // the test expects every one answered
  auto send = [&](uint64_t id, const char* op) {
    nv::xpc::Object msg = nv::xpc::Object::dictionary();
    msg.setString("op", op);
    wire::Encoded e;
    return wire::encode(wire::Kind::Request, id, msg, &e) &&
           wire::forEachPacket(e, [&](std::span<const uint8_t> p, bool first) {
             for (;;) {
               const auto r = nv::xpc::io::sendPacket(
                   fd, p, first ? std::span<const int>(e.fds) : std::span<const int>());
               if (r != nv::xpc::io::Sent::WouldBlock) return r == nv::xpc::io::Sent::Done;
               pollfd w{fd, POLLOUT, 0};
               if (poll(&w, 1, 5000) <= 0) return false;
             }
           });
  };
  bool sent = true;
  for (uint64_t id = 1; id <= kPings; ++id) sent = sent && send(id, "ping");
  sent = sent && send(kPings + 1, "attach");
  out["sent"] = sent;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  wire::Assembler assembler;
  int pings = 0;
  for (;;) {
    std::vector<uint8_t> packet;
    std::vector<int> fds;
    const auto got = nv::xpc::io::receivePacket(fd, &packet, &fds);
    if (got == nv::xpc::io::Received::Empty) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;  // nothing more within 5 s: the broker is gone or done
      continue;
    }
    if (got != nv::xpc::io::Received::Packet) break;
    std::vector<uint8_t> body;
    std::vector<int> bodyFds;
    const auto r = assembler.feed(packet, std::move(fds), &body, &bodyFds);
    if (r == wire::Assembler::Result::Fault) break;
    if (r != wire::Assembler::Result::Complete) continue;
    wire::Decoded d;
    if (!wire::decode(body, std::move(bodyFds), &d) || d.kind != wire::Kind::Reply) continue;
    if (d.id <= kPings) {
      pings += d.value.getBool("ok") ? 1 : 0;
    } else if (const char* e = d.value.getString("error")) {
      out["error"] = e;
    }
  }
  out["pings_answered"] = pings;
  close(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto conn =
      nv::xpc::Connection::createMachService(argv[1], nullptr, nv::xpc::kConnectionPrivileged);
  conn->setEventHandler([](const nv::xpc::Object& event) {
    if (event.isConnectionInterrupted()) emit({{"event", "interrupted"}});
    if (event.isConnectionInvalid()) emit({{"event", "invalid"}});
  });
  conn->resume();
  emit({{"ready", true}, {"pid", getpid()}});
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line == "shrink") {
      // What a hostile holder would do to make every other mapper of the rings die of SIGBUS.
      auto cut = [](const HeldRing& r) {
        return r.fd >= 0 && (ftruncate(r.fd, 0) == 0 || ftruncate(r.fd, 4096) == 0);
      };
      emit({{"cmd", "shrink"}, {"cap_shrunk", cut(g_cap)}, {"out_shrunk", cut(g_out_ring)}});
      continue;
    }
    if (line == "attach_slow_reader") {
      emit(attachSlowReader(argv[1]));
      continue;
    }
    if (line.rfind("write ", 0) == 0) {
      // What a daemon does to its rings, reduced to one visible field: the heartbeat of both.
      const uint64_t value = std::stoull(line.substr(6));
      for (const HeldRing* r : {&g_cap, &g_out_ring}) {
        if (r->hdr != nullptr) r->hdr->heartbeat.store(value, std::memory_order_release);
      }
      emit({{"cmd", "write"}, {"ok", g_cap.hdr != nullptr && g_out_ring.hdr != nullptr}});
      continue;
    }
    if (line == "rings") {
      emit({{"cmd", "rings"}, {"out", describeRing(g_out_ring)}, {"cap", describeRing(g_cap)}});
      continue;
    }
    emit(request(*conn, line));
  }
  conn->cancel();
  return 0;
}
