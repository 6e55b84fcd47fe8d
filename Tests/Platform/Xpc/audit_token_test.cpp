/*
 * Checks that an audit token taken from a socket identifies one particular process, not just a
 * pid. A separate peer program connects to a listener here, and the token is read from the
 * accepted connection. The tests compare it with the peer's real pid, user, group and start time,
 * then end the peer and expect the token to go stale, even when a new process takes the same pid.
 * The last test covers a socket pair, an empty token and a descriptor that is not a socket.
 */
#include "Platform/Xpc/audit_token.h"

#include <gtest/gtest.h>
#include <linux/sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "Platform/Host/process_info.h"
#include "Platform/Xpc/xpc_connection.h"
#include "Platform/Xpc/xpc_listener.h"
#include "peer_process.h"
#include "temp_sysroot.h"

namespace {

using namespace std::chrono_literals;
using nv::xpc::AuditToken;
using nv::xpc::Connection;
using nv::xpc::Listener;
using nv::xpc::Object;

class AuditTokenTest : public nv::test::SysRootTest {
 protected:
  // Starts the peer program as a client of a listener here; returns the token its connection
  // carried when accepted.
  AuditToken tokenOfPeer(nv::test::PeerProcess** peerOut) {
    auto path = sys.base() / "token.sock";
    auto queue = nv::dispatch::Queue::serial("test.token");
    auto listener = Listener::createForPath(path, queue);
    std::promise<AuditToken> accepted;
    // Keeps the accepted connection alive after the handler returns, until the token has been
    // read.
    std::shared_ptr<Connection> kept;
    listener->setConnectionHandler([&](std::shared_ptr<Connection> c) {
      c->setEventHandler([](const Object&) {});
      c->resume();
      // The token is read before the pointer is moved away in the next line.
      accepted.set_value(c->auditToken());
      kept = std::move(c);
    });
    listener->resume();
    *peerOut = new nv::test::PeerProcess({"connect", path.string()});
    auto f = accepted.get_future();
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    AuditToken token = f.get();
    listener->cancel();
    // The promise is fulfilled before `kept` is set, so the handler may still be running here.
    // Going through its serial queue puts the reset after it, before the locals it refers to
    // disappear.
    queue->sync([&] { kept.reset(); });
    return token;
  }
};

TEST_F(AuditTokenTest, TheTokenNamesTheConnectingProcessUntilItEnds) {
  nv::test::PeerProcess* peer = nullptr;
  AuditToken token = tokenOfPeer(&peer);
  // Takes ownership before the first ASSERT, which could return early.
  std::unique_ptr<nv::test::PeerProcess> owner(peer);
  ASSERT_GT(peer->pid(), 0);
  EXPECT_EQ(token.pid, peer->pid());
  EXPECT_EQ(token.euid, geteuid());
  EXPECT_EQ(token.egid, getegid());
  uint64_t start = 0;
  ASSERT_TRUE(nv::host::processStartTime(peer->pid(), &start));
  // The start time, read here independently, is what separates this process from a later one with
  // the same pid.
  EXPECT_EQ(token.startTime, start);
  EXPECT_TRUE(token.valid());
  EXPECT_TRUE(token.isSameProcessRunning());
  peer->stop();
  EXPECT_FALSE(token.isSameProcessRunning());
}

TEST_F(AuditTokenTest, AProcessThatGetsTheSamePidLaterIsNotTheOldProcess) {
  nv::test::PeerProcess* peer = nullptr;
  AuditToken token = tokenOfPeer(&peer);
  std::unique_ptr<nv::test::PeerProcess> owner(peer);
  ASSERT_TRUE(token.valid());
  peer->stop();
  std::this_thread::sleep_for(50ms);  // start times count in clock ticks (10 ms)
  // Put a new process at the very same pid (clone3 with set_tid needs root).
  pid_t wanted = token.pid;
  clone_args args{};
  // Without other flags this acts like fork; SIGCHLD lets the plain waitpid below collect the
  // child.
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uint64_t>(&wanted);
  args.set_tid_size = 1;
  long child = syscall(SYS_clone3, &args, sizeof args);
  if (child == 0) {
    // The child must not return into the test program, so it sleeps until it is killed.
    for (;;) pause();
  }
  // Missing rights or a pid already taken again make the call fail; the test is then skipped, not
  // failed.
  if (child < 0) GTEST_SKIP() << "cannot place a process at a chosen pid here: " << errno;
  EXPECT_EQ(child, token.pid);
  uint64_t start = 0;
  EXPECT_TRUE(nv::host::processStartTime(static_cast<pid_t>(child), &start));
  EXPECT_NE(start, token.startTime);
  EXPECT_FALSE(token.isSameProcessRunning());
  kill(static_cast<pid_t>(child), SIGKILL);
  waitpid(static_cast<pid_t>(child), nullptr, 0);
}

TEST(AuditToken, ASocketPairNamesThisProcessAndAnEmptyTokenNamesNobody) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  AuditToken t;
  // This process created both ends, so the peer of either is the process itself.
  ASSERT_TRUE(nv::xpc::peerAuditToken(sv[0], &t));
  EXPECT_EQ(t.pid, getpid());
  EXPECT_TRUE(t.isSameProcessRunning());
  close(sv[0]);
  close(sv[1]);
  EXPECT_FALSE(AuditToken{}.valid());
  EXPECT_FALSE(AuditToken{}.isSameProcessRunning());
  int notSocket[2];
  ASSERT_EQ(pipe(notSocket), 0);
  // A pipe end has no peer credentials, so the call must fail and not fill in a token.
  EXPECT_FALSE(nv::xpc::peerAuditToken(notSocket[0], &t));
  close(notSocket[0]);
  close(notSocket[1]);
}

}  // namespace
