// Attaching to the output ring: the broker exchange against a scripted broker on the real XPC
// transport, and the size, geometry and header checks on real descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <string>
#include <thread>

#include "Driver/RingAttach.h"
#include "Platform/Log/log.h"
#include "Platform/Xpc/xpc_listener.h"
#include "temp_sysroot.h"
#include "test_ring.h"

namespace nv::driver::test {
namespace {

using nv::xpc::Object;

bool fdOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The permissions column of /proc/self/maps for the mapping that starts at p.
std::string mappingPermissions(const void* p) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const uintptr_t want = reinterpret_cast<uintptr_t>(p);
  while (std::getline(maps, line)) {
    const uintptr_t start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    if (start == want) return line.substr(line.find(' ') + 1, 4);
  }
  return "";
}

// A descriptor of `size` bytes whose probe header carries the given geometry.
int objectWith(uint64_t size, uint32_t headerBytes, uint32_t slotBytes, uint32_t frameCount,
               bool validHeader = true) {
  const int fd = ::memfd_create("attach-test", MFD_CLOEXEC);
  EXPECT_EQ(::ftruncate(fd, off_t(size)), 0);
  if (size >= kNVRingHeaderBytes) {
    NVRingHeader h{};
    std::memset(static_cast<void*>(&h), 0, sizeof h);
    h.magic = validHeader ? kNVRingMagic : 0x12345678;
    h.ring_abi = kNVRingAbi;
    h.header_bytes = headerBytes;
    h.slot_bytes = slotBytes;
    h.frame_count = frameCount;
    EXPECT_EQ(::pwrite(fd, &h, sizeof h, 0), ssize_t(sizeof h));
  }
  return fd;
}

TEST(RingAttachAdopt, RefusesObjectsThatCannotHoldTheirRing) {
  struct Case {
    const char* name;
    uint64_t size;
    uint32_t header, slot, frames;
    bool validHeader;
    const char* line;
  };
  const uint64_t odd = 196 + 3 * 3904;
  const Case cases[] = {
      {"empty object", 0, 192, 3904, 64, true, "RingAttach: fd has non-positive size 0"},
      {"shorter than a header", 191, 192, 3904, 64, true, "RingAttach: fd too small: 191 < 192"},
      {"one byte short of its slots", odd - 1, 196, 3904, 3, true,
       "RingAttach: bad geometry vs fd_size=11907: header_bytes=196 frame_count=3 slot_bytes=3904 "
       "total=11908"},
      {"no slots", 4096, 192, 3904, 0, true, "RingAttach: bad geometry"},
      {"header below 192", 4096, 128, 64, 4, true, "RingAttach: bad geometry"},
      {"header not a multiple of 4", 4096, 194, 64, 4, true, "RingAttach: bad geometry"},
      {"slot below 4", 4096, 192, 2, 4, true, "RingAttach: bad geometry"},
      {"slot not a multiple of 4", 4096, 192, 66, 4, true, "RingAttach: bad geometry"},
      {"wrong magic", 250048, 192, 3904, 64, false,
       "RingAttach: header validation failed after full mmap"},
  };
  for (const Case& c : cases) {
    nv::log::MemorySink sink(true);
    const int fd = objectWith(c.size, c.header, c.slot, c.frames, c.validHeader);
    RingAttach a;
    EXPECT_FALSE(a.adopt(fd)) << c.name;
    EXPECT_TRUE(sink.contains(c.line)) << c.name;
    EXPECT_FALSE(fdOpen(fd)) << c.name << ": descriptor left open";
    EXPECT_EQ(a.header(), nullptr) << c.name;
    EXPECT_EQ(a.fd(), -1) << c.name;
    EXPECT_EQ(a.len(), 0u) << c.name;
  }
}

TEST(RingAttachAdopt, AcceptsLooseGeometryThatStillHoldsEverySlot) {
  nv::log::MemorySink sink(true);
  const int fd = objectWith(196 + 3 * 3904, 196, 3904, 3);
  RingAttach a;
  ASSERT_TRUE(a.adopt(fd));
  EXPECT_EQ(a.len(), 196u + 3 * 3904);
  EXPECT_TRUE(a.header_valid());
  EXPECT_TRUE(sink.contains("RingAttach: attached ok — fd="));
  a.detach();
  EXPECT_FALSE(fdOpen(fd));
  a.detach();  // harmless twice
  EXPECT_EQ(a.header(), nullptr);
}

TEST(RingAttachAdopt, MappingIsReadOnly) {
  TestRing ring;
  RingAttach a;
  ASSERT_TRUE(a.adopt(::dup(ring.fd())));
  // The ring is seen live through the read-only mapping.
  ring.writeCountingHops(3);
  EXPECT_EQ(a.header()->write_index.load(), 3u);
  // Mapped without write permission even though this descriptor would allow it.
  EXPECT_EQ(mappingPermissions(a.header()), "r--s");
}

// A broker on the real transport that answers "attach_driver" the way a test wants.
class ScriptedBroker {
 public:
  using Answer = std::function<void(const std::shared_ptr<nv::xpc::Connection>&, const Object&)>;
  explicit ScriptedBroker(Answer answer) : answer_(std::move(answer)) {
    queue_ = nv::dispatch::Queue::serial("test.broker");
    listener_ =
        nv::xpc::Listener::createMachService(kBrokerServiceName, queue_, nv::xpc::Domain::system());
    EXPECT_TRUE(listener_);
    listener_->setConnectionHandler([this](std::shared_ptr<nv::xpc::Connection> c) {
      connections_.push_back(c);
      c->setTargetQueue(queue_);
      c->setEventHandler([this, weak = std::weak_ptr<nv::xpc::Connection>(c)](const Object& m) {
        auto conn = weak.lock();
        if (conn && m.isDictionary()) answer_(conn, m);
      });
      c->resume();
    });
    listener_->resume();
  }
  ~ScriptedBroker() {
    listener_->cancel();
    queue_->sync([this] {
      for (auto& c : connections_) c->cancel();
      connections_.clear();
    });
  }

 private:
  Answer answer_;
  std::shared_ptr<nv::dispatch::Queue> queue_;
  std::shared_ptr<nv::xpc::Listener> listener_;
  std::vector<std::shared_ptr<nv::xpc::Connection>> connections_;  // events queue only
};

class RingAttachBroker : public nv::test::SysRootTest {};

TEST_F(RingAttachBroker, NoBrokerFailsAtOnceAsUnreachable) {
  nv::log::MemorySink sink(true);
  RingAttach a;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(a.attach());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_TRUE(sink.contains("RingAttach: broker unreachable (connection error)"));
  EXPECT_EQ(a.fd(), -1);
}

// How many of this process's descriptors refer to the same file as `fd` (itself included).
int descriptorsOnSameFile(int fd) {
  struct stat want {};
  if (::fstat(fd, &want) != 0) return -1;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == want.st_dev &&
        st.st_ino == want.st_ino) {
      ++count;
    }
  }
  return count;
}

// Waits (bounded) until only the ring's own descriptor is left open on it in this process.
bool onlyOwnDescriptorLeft(const TestRing& ring) {
  for (int i = 0; i < 200; ++i) {
    if (descriptorsOnSameFile(ring.fd()) == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Answers `reply` after `delay` on a thread of its own with a good reply (ok, with the ring), so
// that taking it by mistake would show; `sent` is set once it has gone.
void answerLate(std::shared_ptr<nv::xpc::Connection> c, Object reply, std::chrono::milliseconds delay,
                int ringFd, std::promise<void>* sent) {
  std::thread([c, reply, delay, ringFd, sent]() mutable {
    std::this_thread::sleep_for(delay);
    reply.setBool("ok", true);
    reply.setFd("out_fd", ringFd);
    c->send(reply);
    reply = Object();
    sent->set_value();
  }).detach();
}

TEST_F(RingAttachBroker, SilentBrokerTimesOutAfter500MsAndItsLateReplyIsDropped) {
  TestRing ring;
  std::promise<void> lateSent;
  ScriptedBroker broker([&](const std::shared_ptr<nv::xpc::Connection>& c, const Object& m) {
    answerLate(c, Object::createReply(m), std::chrono::milliseconds(700), ring.fd(), &lateSent);
  });
  nv::log::MemorySink sink(true);
  RingAttach a;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(a.attach());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_TRUE(sink.contains("RingAttach: broker gave no reply within 500 ms"));
  ASSERT_EQ(lateSent.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Neither adopted nor kept: the ring's descriptor does not stay open in the driver.
  EXPECT_TRUE(onlyOwnDescriptorLeft(ring));
  EXPECT_EQ(a.fd(), -1);
  EXPECT_EQ(a.header(), nullptr);
  EXPECT_FALSE(sink.contains("attached ok"));
  EXPECT_FALSE(sink.contains("rejected"));
}

// The wait itself: a reply that arrives on a connection still open after the wait gave up is
// not returned, and its descriptor is closed rather than left to leak.
TEST_F(RingAttachBroker, AReplyAfterTheWaitGaveUpIsClosedNotLeaked) {
  TestRing ring;
  std::promise<void> lateSent;
  ScriptedBroker broker([&](const std::shared_ptr<nv::xpc::Connection>& c, const Object& m) {
    Object reply = Object::createReply(m);
    const char* op = m.getString("op");
    if (op != nullptr && std::string(op) == "ping") {
      reply.setBool("ok", true);
      c->send(reply);
      return;
    }
    answerLate(c, reply, std::chrono::milliseconds(300), ring.fd(), &lateSent);
  });
  auto conn = nv::xpc::Connection::createMachService(kBrokerServiceName, nullptr, 0);
  conn->setEventHandler([](const Object&) {});
  conn->resume();
  Object request = Object::dictionary();
  request.setString("op", "attach_driver");
  bool timedOut = false;
  EXPECT_FALSE(SendWithReplyTimeout(*conn, request, 100, &timedOut));
  EXPECT_TRUE(timedOut);
  ASSERT_EQ(lateSent.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Replies come back in order: once the ping's is here, the late one has been handled.
  Object ping = Object::dictionary();
  ping.setString("op", "ping");
  EXPECT_TRUE(conn->sendWithReplySync(ping).getBool("ok"));
  EXPECT_TRUE(onlyOwnDescriptorLeft(ring));
  conn->cancel();
}

TEST_F(RingAttachBroker, RefusalsAreLoggedWithTheirText) {
  struct Case {
    const char* error;  // null: no "error" member
    const char* line;
  };
  for (const Case& c : {Case{nullptr, "RingAttach: broker rejected attach_driver: (no detail)"},
                        Case{"output fd unavailable",
                             "RingAttach: broker rejected attach_driver: output fd unavailable"}}) {
    ScriptedBroker broker([&c](const std::shared_ptr<nv::xpc::Connection>& conn, const Object& m) {
      Object reply = Object::createReply(m);
      reply.setBool("ok", false);
      if (c.error != nullptr) reply.setString("error", c.error);
      conn->send(reply);
    });
    nv::log::MemorySink sink(true);
    RingAttach a;
    EXPECT_FALSE(a.attach());
    EXPECT_TRUE(sink.contains(c.line)) << c.line;
  }
}

TEST_F(RingAttachBroker, OkWithoutDescriptorFails) {
  ScriptedBroker broker([](const std::shared_ptr<nv::xpc::Connection>& conn, const Object& m) {
    Object reply = Object::createReply(m);
    reply.setBool("ok", true);
    conn->send(reply);
  });
  nv::log::MemorySink sink(true);
  RingAttach a;
  EXPECT_FALSE(a.attach());
  EXPECT_TRUE(sink.contains("RingAttach: xpc_dictionary_dup_fd returned -1"));
}

TEST_F(RingAttachBroker, AttachesToTheRingTheBrokerHandsOut) {
  TestRing ring(64, 0xAB);
  ring.writeCountingHops(2);
  std::string op;
  ScriptedBroker broker([&](const std::shared_ptr<nv::xpc::Connection>& conn, const Object& m) {
    op = m.getString("op") != nullptr ? m.getString("op") : "";
    Object reply = Object::createReply(m);
    reply.setBool("ok", true);
    reply.setFd("out_fd", ring.fd());
    conn->send(reply);
  });
  nv::log::MemorySink sink(true);
  RingAttach a;
  ASSERT_TRUE(a.attach());
  EXPECT_EQ(op, "attach_driver");
  EXPECT_EQ(a.len(), ring.size());
  EXPECT_EQ(a.header()->session_key[0], 0xAB);
  EXPECT_EQ(a.header()->write_index.load(), 2u);
}

}  // namespace
}  // namespace nv::driver::test
