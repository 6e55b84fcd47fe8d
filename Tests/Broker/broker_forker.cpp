// A stranger's trick on the broker, for the tests: connect as itself, then fork; the parent
// execs a signed program (it keeps the pid and start time the broker saw when it connected) while
// the child keeps the socket and asks for the rings once the parent runs the signed code. Prints
// one JSON line with what the child got: {"ok":bool,"error":"...","descriptors":n}.
//
// Usage: broker_test_forker <broker socket> <signed program> <its arguments...>
// No threads: the child talks raw packets on the inherited socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Host/fd_passing.h"
#include "Platform/Host/process_info.h"
#include "Platform/Xpc/wire.h"

namespace wire = nv::xpc::wire;

namespace {

int connectTo(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);  // inherited by the signed program too
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? fd : -1;
}

// The child's part: waits for the parent to run the signed program, asks for the rings.
int askForRings(int fd, pid_t parent, const std::string& signedProgram) {
  for (int i = 0; i < 500; ++i) {
    std::string exe;
    if (nv::host::processExecutable(parent, &exe) && exe == signedProgram) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the loader
  nv::xpc::Object attach = nv::xpc::Object::dictionary();
  attach.setString("op", "attach");
  wire::Encoded e;
  if (!wire::encode(wire::Kind::Request, 1, attach, &e)) return 1;
  std::vector<uint8_t> packet;
  wire::packetAt(e, 0, &packet);
  if (nv::host::sendWithDescriptors(fd, packet.data(), packet.size(), {}) < 0) return 1;
  wire::Assembler assembler;
  for (;;) {
    std::vector<uint8_t> in(wire::kFirstHeaderBytes + wire::kPacketPayload);
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * wire::kMaxDescriptors)];
    iovec iov{in.data(), in.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n <= 0) {
      std::printf("{\"ok\":false,\"error\":\"connection closed\",\"descriptors\":0}\n");
      return 0;
    }
    in.resize(static_cast<size_t>(n));
    std::vector<int> fds;
    nv::host::takeDescriptors(msg, &fds);
    std::vector<uint8_t> body;
    std::vector<int> bodyFds;
    auto r = assembler.feed(in, std::move(fds), &body, &bodyFds);
    if (r == wire::Assembler::Result::NeedMore) continue;
    if (r == wire::Assembler::Result::Fault) return 1;
    const size_t descriptors = bodyFds.size();
    wire::Decoded reply;
    if (!wire::decode(body, std::move(bodyFds), &reply)) return 1;
    const char* error = reply.value.getString("error");
    std::printf("{\"ok\":%s,\"error\":\"%s\",\"descriptors\":%zu}\n",
                reply.value.getBool("ok") ? "true" : "false", error != nullptr ? error : "",
                descriptors);
    return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int fd = connectTo(argv[1]);
  if (fd < 0) return 1;
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) return askForRings(fd, parent, argv[2]);
  ::execv(argv[2], argv + 2);
  return 1;
}
