// What a hostile local peer can make a service on the transport hold, and what it cannot do to
// the service's other peers: a peer that never reads its replies, idle connections by the
// hundred, connections beyond the caps, requests beyond the pending cap, and partial messages.
#include <dirent.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Xpc/peer_limits.h"
#include "Platform/Xpc/xpc_connection.h"
#include "Platform/Xpc/xpc_listener.h"
#include "eventually.h"
#include "raw_peer.h"
#include "temp_sysroot.h"

namespace {

using namespace std::chrono_literals;
using nv::dispatch::Queue;
using nv::test::closedByPeer;
using nv::test::eventually;
using nv::test::firstPacket;
using nv::test::quietFor;
using nv::test::rawXpcConnect;
using nv::test::RawSent;
using nv::xpc::Connection;
using nv::xpc::Listener;
using nv::xpc::Object;
using nv::xpc::PeerLimits;
namespace wire = nv::xpc::wire;

Object request(const char* op) {
  Object m = Object::dictionary();
  m.setString("op", op);
  return m;
}

size_t threadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// A service on one serial queue, as the broker is: answers "echo", keeps "hold" requests
// unanswered until answerHeld(), and counts connections that began and ended.
class Service {
 public:
  Service(const std::filesystem::path& path, const PeerLimits& limits) {
    listener_ = Listener::createForPath(path, queue_);
    listener_->setPeerLimits(limits);
    listener_->setConnectionHandler([this](std::shared_ptr<Connection> c) {
      c->setTargetQueue(queue_);
      std::weak_ptr<Connection> weak = c;
      c->setEventHandler([this, weak](const Object& m) {
        auto self = weak.lock();
        if (m.isError()) {
          ended_.fetch_add(1);
          return;
        }
        if (!self) return;
        received_.fetch_add(1);
        Object reply = Object::createReply(m);
        if (!reply) return;
        const char* op = m.getString("op");
        if (op != nullptr && std::strcmp(op, "hold") == 0) {
          held_.push_back({self, reply});
          return;
        }
        reply.setBool("ok", true);
        self->send(reply);
      });
      c->resume();
      connections_.push_back(std::move(c));
    });
    listener_->resume();
  }
  ~Service() {
    listener_->cancel();
    queue_->sync([this] {
      held_.clear();
      for (auto& c : connections_) c->cancel();
      connections_.clear();
    });
    // The cancels queued each connection's last event behind that: let them run while the
    // counters they touch are still here.
    queue_->sync([] {});
  }
  void answerHeld() {
    queue_->sync([this] {
      for (auto& [c, reply] : held_) {
        reply.setBool("ok", true);
        c->send(reply);
      }
      held_.clear();
    });
  }
  size_t accepted() {
    size_t n = 0;
    queue_->sync([&] { n = connections_.size(); });
    return n;
  }
  std::atomic<int> received_{0};
  std::atomic<int> ended_{0};

 private:
  std::shared_ptr<Queue> queue_ = Queue::serial("test.limits");
  std::shared_ptr<Listener> listener_;
  std::vector<std::shared_ptr<Connection>> connections_;         // queue only
  std::vector<std::pair<std::shared_ptr<Connection>, Object>> held_;  // replies; queue only
};

class PeerLimitsTest : public nv::test::SysRootTest {
 protected:
  std::filesystem::path path() { return sys.base() / "svc.sock"; }

  static std::shared_ptr<Connection> client(const std::filesystem::path& p) {
    auto c = Connection::createForPath(p, nullptr);
    c->setEventHandler([](const Object&) {});
    c->resume();
    return c;
  }

  // An honest client's round trip, waited for with a bound: true when answered.
  static bool answered(const std::filesystem::path& p) {
    auto c = client(p);
    auto done = std::make_shared<std::promise<bool>>();
    c->sendWithReply(request("echo"), Queue::global(),
                     [done](const Object& r) { done->set_value(r.getBool("ok")); });
    auto f = done->get_future();
    bool ok = f.wait_for(10s) == std::future_status::ready && f.get();
    c->cancel();
    return ok;
  }
};

TEST_F(PeerLimitsTest, APeerThatNeverReadsStallsNobodyAndIsDropped) {
  Service service(path(), PeerLimits{});
  int hostile = rawXpcConnect(path());
  ASSERT_GE(hostile, 0);
  auto echo = nv::test::rawMessage(wire::Kind::Request, 1, request("echo"));
  ASSERT_EQ(echo.size(), 1u);
  // Sends until `count` requests went out or the service cut the connection; bounded in time.
  int sent = 0;
  bool dropped = false;
  auto flood = [&](int count) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (sent < count && !dropped && std::chrono::steady_clock::now() < until) {
      RawSent r = nv::test::rawSendPacket(hostile, echo[0], -1, false);
      if (r == RawSent::Sent) ++sent;
      if (r == RawSent::Broken) dropped = true;
      if (r == RawSent::Full) std::this_thread::sleep_for(1ms);
    }
  };
  // A thousand requests whose replies are never read fill the service's side of the socket.
  flood(1000);
  EXPECT_TRUE(answered(path()));  // the service's queue still turns
  // Going on, the hostile peer is cut off rather than let the service queue replies for it.
  flood(20000);
  EXPECT_TRUE(closedByPeer(hostile));
  EXPECT_TRUE(eventually([&] { return service.ended_.load() == 2; }));  // it and the honest one
  ::close(hostile);
  EXPECT_TRUE(answered(path()));
}

TEST_F(PeerLimitsTest, IdleConnectionsCostNoThreadsAndDelayNobody) {
  PeerLimits roomy;
  roomy.maxConnectionsPerPid = roomy.maxConnectionsPerUid = roomy.maxConnections = 1000;
  Service service(path(), roomy);
  ASSERT_TRUE(answered(path()));  // the transport's own threads are up
  const size_t before = threadCount();
  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) {
    int fd = rawXpcConnect(path());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  ASSERT_TRUE(eventually([&] { return service.accepted() >= 401; }));
  EXPECT_LT(threadCount(), before + 8);
  EXPECT_TRUE(answered(path()));
  for (int fd : idle) ::close(fd);
}

TEST_F(PeerLimitsTest, ConnectionsOverACapAreRefusedAndOthersStillGetIn) {
  PeerLimits caps;
  caps.maxConnectionsPerPid = 3;
  caps.maxConnectionsPerUid = 5;
  caps.maxConnections = 100;
  Service service(path(), caps);
  // This process: three get in, the fourth is refused (the client sees the end at once).
  std::vector<int> mine;
  for (int i = 0; i < 3; ++i) {
    mine.push_back(rawXpcConnect(path()));
    ASSERT_GE(mine.back(), 0);
  }
  ASSERT_TRUE(eventually([&] { return service.accepted() == 3; }));
  for (int fd : mine) EXPECT_TRUE(quietFor(fd, 50));
  int fourth = rawXpcConnect(path());
  EXPECT_TRUE(closedByPeer(fourth));
  ::close(fourth);
  auto refused = Connection::createForPath(path(), nullptr);
  refused->setEventHandler([](const Object&) {});
  refused->resume();
  EXPECT_TRUE(refused->sendWithReplySync(request("echo")).isConnectionInvalid());
  // One of this process's connections ends: its place is free again.
  ::close(mine.back());
  mine.pop_back();
  ASSERT_TRUE(eventually([&] { return service.ended_.load() == 1; }));
  EXPECT_TRUE(answered(path()));
  ASSERT_TRUE(eventually([&] { return service.ended_.load() == 2; }));

  // Another process of the same user: the user holds two, so three more, then the user's cap.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  if (child == 0) {
    char verdict[4] = {};
    for (int i = 0; i < 4; ++i) {
      bool welcomed = false;
      (void)rawXpcConnect(path(), &welcomed);  // kept open until the child is killed
      verdict[i] = welcomed ? 'a' : 'r';  // refused: the notice and the end come
    }
    (void)!::write(report[1], verdict, sizeof verdict);
    ::pause();
    _exit(0);
  }
  ::close(report[1]);
  char verdict[5] = {};
  ASSERT_EQ(::read(report[0], verdict, 4), 4);
  ::close(report[0]);
  EXPECT_STREQ(verdict, "aaar");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  for (int fd : mine) ::close(fd);
}

// Runs `body` in a child process as `uid` (raw sockets only); its one-byte verdict.
char asUser(uid_t uid, gid_t gid, const std::function<char()>& body, pid_t* keep = nullptr) {
  int report[2];
  if (pipe(report) != 0) return '?';
  pid_t child = fork();
  if (child == 0) {
    ::close(report[0]);
    char verdict = 'x';
    if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0) verdict = body();
    (void)!::write(report[1], &verdict, 1);
    if (keep != nullptr) ::pause();  // holds what it opened until killed
    _exit(0);
  }
  ::close(report[1]);
  char verdict = '?';
  if (::read(report[0], &verdict, 1) != 1) verdict = '?';
  ::close(report[0]);
  if (keep != nullptr) {
    *keep = child;
  } else {
    ::waitpid(child, nullptr, 0);
  }
  return verdict;
}

// One honest round trip over a raw socket: 'y' when the reply came.
char rawRoundTrip(const std::filesystem::path& p) {
  int fd = rawXpcConnect(p);
  if (fd < 0) return 'c';
  auto packets = nv::test::rawMessage(wire::Kind::Request, 1, request("echo"));
  if (packets.size() != 1 || !nv::test::rawSend(fd, packets[0])) return 's';
  pollfd in{fd, POLLIN, 0};
  char verdict = 'n';
  std::vector<uint8_t> reply(wire::kFirstHeaderBytes + wire::kPacketPayload);
  if (::poll(&in, 1, 20000) == 1 && ::recv(fd, reply.data(), reply.size(), 0) > 0) verdict = 'y';
  ::close(fd);
  return verdict;
}

// The lock-out of a service that sets no limits of its own, on the transport's real defaults:
// one user opens connection after connection, each announcing the largest message the service
// takes and never finishing it. The user gets its share and no more, root and other users are
// served all along, and what it began is dropped once its arrival deadline has passed.
TEST_F(PeerLimitsTest, OnTheDefaultsOneUserCannotLockOthersOutWithMessagesItNeverFinishes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run peers as other users";
  constexpr uid_t kOtherUser = 4242;  // any other account: raw sockets need no user record
  ::chmod(sys.base().c_str(), 0755);
  const PeerLimits defaults;
  Service service(path(), defaults);
  constexpr int kHeld = 12;
  pid_t hog = 0;
  const char opened = asUser(65534, 65534, [&] {
    const std::vector<uint8_t> start(wire::kPacketPayload, 0x01);
    int sent = 0;
    for (int i = 0; i < kHeld; ++i) {
      int fd = rawXpcConnect(path());
      if (fd >= 0 && nv::test::rawSend(fd, firstPacket(static_cast<uint32_t>(
                                                           defaults.maxMessageBytes),
                                                       0, start))) {
        ++sent;
      }
    }
    return sent == kHeld ? 'y' : 'n';
  }, &hog);
  EXPECT_EQ(opened, 'y');
  EXPECT_TRUE(answered(path()));  // root
  EXPECT_EQ(asUser(kOtherUser, kOtherUser, [&] { return rawRoundTrip(path()); }), 'y');
  // Every one of its connections ends: over its share at once, the rest at their deadline.
  EXPECT_TRUE(eventually([&] { return service.ended_.load() >= kHeld; }, 60s))
      << service.ended_.load();
  ::kill(hog, SIGKILL);
  ::waitpid(hog, nullptr, 0);
}

TEST_F(PeerLimitsTest, RequestsBeyondThePendingCapWaitInsteadOfPilingUp) {
  PeerLimits limits;
  limits.maxPendingPerPeer = 4;
  Service service(path(), limits);
  auto c = client(path());
  std::atomic<int> replies{0};
  for (int i = 0; i < 10; ++i) {
    c->sendWithReply(request("hold"), Queue::global(), [&](const Object& r) {
      if (r.getBool("ok")) replies.fetch_add(1);
    });
  }
  ASSERT_TRUE(eventually([&] { return service.received_.load() == 4; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service.received_.load(), 4);  // the rest wait in the socket, not in the service
  EXPECT_TRUE(answered(path()));           // other peers are served meanwhile
  // Answered, the held ones make room for the next ones.
  while (replies.load() < 10) {
    int before = replies.load();
    service.answerHeld();
    ASSERT_TRUE(eventually([&] { return replies.load() > before; }));
  }
  EXPECT_EQ(service.received_.load(), 10 + 1);  // the ten and the other peer's echo
  c->cancel();
}

TEST_F(PeerLimitsTest, PartialMessagesAreBoundedPerPeerAndForAll) {
  PeerLimits limits;
  limits.maxMessageBytes = 1 << 20;
  limits.maxBufferedBytesPerPeer = 1 << 20;
  limits.maxBufferedBytesTotal = (2 << 20) + (64 << 10);
  // The peers here are root's, which the total leaves out: their user's share bounds them alike.
  limits.maxBufferedBytesPerUid = limits.maxBufferedBytesTotal;
  Service service(path(), limits);
  const std::vector<uint8_t> start(wire::kPacketPayload, 0x01);
  // A message announced larger than any the service takes is refused on its first packet.
  int big = rawXpcConnect(path());
  ASSERT_TRUE(nv::test::rawSend(big, firstPacket(2u << 20, 0, start)));
  EXPECT_TRUE(closedByPeer(big));
  ::close(big);
  // Two peers may each have a whole message on the way; a third would take the service over
  // its total and is cut off.
  std::vector<int> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(rawXpcConnect(path()));
    ASSERT_TRUE(nv::test::rawSend(peers.back(), firstPacket(1u << 20, 0, start))) << i;
    if (i < 2) {
      EXPECT_TRUE(quietFor(peers.back(), 100)) << i;
    }
  }
  EXPECT_TRUE(closedByPeer(peers[2]));
  // One of them leaves: what it had sent is let go, and a newcomer fits again.
  ::close(peers[0]);
  ASSERT_TRUE(eventually([&] { return service.ended_.load() == 3; }));
  int newcomer = rawXpcConnect(path());
  ASSERT_TRUE(nv::test::rawSend(newcomer, firstPacket(1u << 20, 0, start)));
  EXPECT_TRUE(quietFor(newcomer, 100));
  EXPECT_TRUE(answered(path()));  // a small message still fits
  for (int fd : {peers[1], peers[2], newcomer}) ::close(fd);
}

}  // namespace
