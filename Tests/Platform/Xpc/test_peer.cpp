// A small program the XPC tests start as a separate process, so that peers are real processes
// with their own pid, start time and descriptors. Prints "ready" once it is set up.
//   xpc_test_peer serve <socket>    answer requests (ops below) until killed
//   xpc_test_peer connect <socket>  connect, send {"op":"hello"}, then wait to be killed
//   xpc_test_peer ask <service>     look the Mach service up as this user, send {"op":"where"}
//                                   and print "ready <the reply's "domain", or invalid>"; exit
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Platform/Dispatch/Queue.h"
#include "Platform/Xpc/xpc_connection.h"
#include "Platform/Xpc/xpc_listener.h"

using nv::xpc::Connection;
using nv::xpc::Listener;
using nv::xpc::Object;

namespace {

constexpr size_t kShmBytes = 4096;
int gShmFd = -1;
char* gShm = nullptr;

void handle(const std::shared_ptr<Connection>& c, const Object& msg) {
  if (!msg.isDictionary()) return;
  std::string op = msg.getString("op") ? msg.getString("op") : "";
  if (op == "exit") _exit(0);  // dies with the request unanswered
  if (op == "hold") return;    // never answers
  Object reply = Object::createReply(msg);
  if (!reply) return;
  if (op == "echo") {
    reply.set("payload", msg.get("payload"));
    reply.setInt64("pid", getpid());
  } else if (op == "shm") {
    if (gShmFd < 0) {
      gShmFd = memfd_create("xpc-test", MFD_CLOEXEC);
      if (gShmFd < 0 || ftruncate(gShmFd, kShmBytes) != 0) return;
      gShm = static_cast<char*>(
          mmap(nullptr, kShmBytes, PROT_READ | PROT_WRITE, MAP_SHARED, gShmFd, 0));
      std::strcpy(gShm, "peer-wrote");
    }
    std::string self = "/proc/self/fd/" + std::to_string(gShmFd);
    int ro = open(self.c_str(), O_RDONLY | O_CLOEXEC);
    reply.setBool("ok", true);
    reply.setFd("cap_fd", gShmFd);
    reply.setFd("out_fd", ro);
    close(ro);  // the message holds its own copy
  } else if (op == "read") {
    reply.setString("text", gShm ? std::string(gShm, strnlen(gShm, 64)) : "");
  } else {
    reply.setString("error", "unknown op");
  }
  c->send(reply);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string mode = argv[1];
  if (mode == "serve") {
    auto listener = Listener::createForPath(argv[2], nullptr);
    if (!listener) return 1;
    listener->setConnectionHandler([](std::shared_ptr<Connection> c) {
      std::weak_ptr<Connection> weak = c;
      c->setEventHandler([weak](const Object& m) {
        if (auto self = weak.lock()) handle(self, m);
      });
      c->resume();
      // Kept for the life of the process: the peer decides when the connection ends.
      new std::shared_ptr<Connection>(std::move(c));
    });
    listener->resume();
    std::printf("ready\n");
    std::fflush(stdout);
    nv::dispatch::dispatchMain();
  }
  if (mode == "connect") {
    auto c = Connection::createForPath(argv[2], nullptr);
    c->setEventHandler([](const Object&) {});
    c->resume();
    Object hello = Object::dictionary();
    hello.setString("op", "hello");
    c->send(hello);
    c->sendBarrier([] {
      std::printf("ready\n");
      std::fflush(stdout);
    });
    nv::dispatch::dispatchMain();
  }
  if (mode == "ask") {
    auto c = Connection::createMachService(argv[2], nullptr);
    c->setEventHandler([](const Object&) {});
    c->resume();
    Object where = Object::dictionary();
    where.setString("op", "where");
    Object reply = c->sendWithReplySync(where);
    const char* domain = reply.getString("domain");
    std::printf("ready %s\n", domain ? domain : (reply.isConnectionInvalid() ? "invalid" : "?"));
    std::fflush(stdout);
    return 0;
  }
  return 2;
}
