/*
 * Runs connections and listeners over real Unix sockets, with the other side being an in-process
 * service, a child process or packets written by hand. EventLog records what a client is told, and
 * EchoService answers requests while recording what it received on its serial queue, which is why
 * tests look at those records through that queue. Both sides get their handlers before resume().
 * Waits end as soon as the expected thing happens; where nothing more may happen, a test sleeps
 * briefly and looks again.
 */
#include "Platform/Xpc/xpc_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include "Platform/Host/process_info.h"
#include "Platform/Xpc/service_path.h"
#include "Platform/Xpc/wire.h"
#include "Platform/Xpc/xpc_listener.h"
#include "peer_process.h"
#include "raw_peer.h"
#include "temp_sysroot.h"

namespace {

using namespace std::chrono_literals;
using nv::dispatch::Queue;
using nv::xpc::Connection;
using nv::xpc::Domain;
using nv::xpc::Listener;
using nv::xpc::Object;

// Collects the events a connection delivers, in order, and lets a test wait for them. The
// handler shares the log, so events delivered after the test body ends find it alive.
class EventLog {
 public:
  // Events arrive on another thread than the test's, so each one is appended under the mutex
  // before the waiter is woken.
  Connection::EventHandler handler() {
    return [inner = inner_](const Object& e) {
      std::lock_guard lock(inner->mutex);
      inner->events.push_back(e);
      inner->changed.notify_all();
    };
  }
  // Waits (bounded) until `n` events arrived; returns a copy of all of them.
  std::vector<Object> waitFor(size_t n) {
    // On timeout this returns whatever has arrived instead of failing here. A missing event then
    // shows up in the caller's comparison, for example as "" where "invalid" was expected.
    std::unique_lock lock(inner_->mutex);
    inner_->changed.wait_for(lock, 20s, [&] { return inner_->events.size() >= n; });
    return inner_->events;
  }
  // Returns the events so far without waiting; after a pause it shows that no further event
  // followed.
  std::vector<Object> now() {
    std::lock_guard lock(inner_->mutex);
    return inner_->events;
  }

 private:
  struct Inner {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Object> events;
  };
  std::shared_ptr<Inner> inner_ = std::make_shared<Inner>();
};

// Turns a list of events into one comparable string such as "interrupted,invalid", which checks
// kinds, order and count at once.
std::string kinds(const std::vector<Object>& events) {
  std::string out;
  for (const Object& e : events) {
    if (!out.empty()) out += ",";
    out += e.isConnectionInterrupted() ? "interrupted"
           : e.isConnectionInvalid()   ? "invalid"
           : e.isDictionary()          ? "message"
                                       : "other";
  }
  return out;
}

namespace wire = nv::xpc::wire;

// The caller closes the result. Close-on-exec keeps it out of the peer programs that tests start.
int devNullFd() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// The address of a Unix socket at `path` (test paths are short).
sockaddr_un unixAddress(const std::filesystem::path& path) {
  // The structure starts zeroed and at most size - 1 bytes are copied, so the path stays
  // terminated; a longer one would be cut off.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

Object request(const char* op) {
  Object m = Object::dictionary();
  m.setString("op", op);
  return m;
}

// An in-process echo service on a real socket, with every accepted connection kept.
class EchoService {
 public:
  explicit EchoService(const std::filesystem::path& path,
                       const nv::xpc::PeerLimits& limits = nv::xpc::PeerLimits{}) {
    // Limits and handler are set before resume(), so they already apply to the first connection.
    listener_ = Listener::createForPath(path, queue_);
    listener_->setPeerLimits(limits);
    listener_->setConnectionHandler([this](std::shared_ptr<Connection> c) {
      // The connection stores its event handler. A shared pointer captured in there would make the
      // connection own itself and never go away.
      std::weak_ptr<Connection> weak = c;
      // Messages are handled on the same serial queue that tests use to read the records, so the
      // vectors need no lock.
      c->setTargetQueue(queue_);
      c->setEventHandler([this, weak](const Object& m) {
        auto self = weak.lock();
        if (!self) return;
        if (m.isError()) {
          // Counts ended or broken connections. It is atomic because tests poll it without going
          // through the queue.
          serverEvents_.fetch_add(1);
          return;
        }
        // Recorded before the reply is sent, so a client that holds its reply knows the request is
        // already in the list.
        received_.push_back(m);
        Object reply = Object::createReply(m);
        replyable_.push_back(static_cast<bool>(reply));
        if (!reply) return;
        // The first reply has been made, so a second attempt for the same request has to come back
        // empty.
        if (Object::createReply(m)) secondReplyMade_ = true;
        const char* op = m.getString("op");
        // The request stays unanswered while the connection remains open, which leaves the client
        // with a pending reply.
        if (op && std::strcmp(op, "hold") == 0) return;
        reply.set("payload", m.get("payload"));
        self->send(reply);
      });
      c->resume();
      // This is the owning reference; the event handler above holds just a weak one.
      connections_.push_back(std::move(c));
    });
    listener_->resume();
  }
  // The listener is cancelled first so that no new connection joins the list. The sync then waits
  // for handlers already on the queue, which use this object, before the connections are cancelled
  // and released there.
  ~EchoService() {
    listener_->cancel();
    queue_->sync([this] {
      for (auto& c : connections_) c->cancel();
      connections_.clear();
    });
  }
  std::shared_ptr<Queue> queue() const { return queue_; }
  // Everything below is read through queue()->sync.
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<Object> received_;
  std::vector<bool> replyable_;
  bool secondReplyMade_ = false;
  std::atomic<int> serverEvents_{0};

 private:
  std::shared_ptr<Queue> queue_ = Queue::serial("test.echo");
  std::shared_ptr<Listener> listener_;
};

class XpcConnectionTest : public nv::test::SysRootTest {
 protected:
  // These sockets lie directly in the test's base folder and are opened by path, so no service
  // name or domain lookup is involved.
  std::filesystem::path socketPath(const char* name) { return sys.base() / name; }
  // A resumed client that ignores its events.
  static std::shared_ptr<Connection> openClient(const std::filesystem::path& path) {
    // The handler is set before resume(). The caller has to keep the returned pointer for as long
    // as it uses the connection.
    auto c = Connection::createForPath(path, nullptr);
    c->setEventHandler([](const Object&) {});
    c->resume();
    return c;
  }
};

TEST_F(XpcConnectionTest, AMissingServiceShowsUpAsInvalidAndFailsEveryReply) {
  EventLog log;
  auto c = Connection::createMachService("com.nuvro.nothing", nullptr);
  c->setEventHandler(log.handler());
  c->resume();
  std::atomic<int> replies{0};
  std::promise<Object> reply;
  // The handler refers to locals of the test, which is sound because the test waits for the reply
  // before it goes on.
  c->sendWithReply(request("ping"), Queue::global(), [&](const Object& r) {
    replies.fetch_add(1);
    reply.set_value(r);
  });
  EXPECT_TRUE(reply.get_future().get().isConnectionInvalid());
  EXPECT_TRUE(c->sendWithReplySync(request("ping")).isConnectionInvalid());
  EXPECT_EQ(kinds(log.waitFor(1)), "invalid");
  // Gives a repeated event or a second reply time to show up before the counts are checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(kinds(log.now()), "invalid");
  EXPECT_EQ(replies.load(), 1);
}

TEST_F(XpcConnectionTest, ServiceNamesReachTheListenerOfTheirDomain) {
  // The test runs as root: a system-domain listener, reached with and without the privileged flag.
  auto queue = Queue::serial("test.domain");
  // With this mask, modes left to the system would come out as 0600 for the socket and 0700 for
  // the folder. Seeing 0666 and 0755 below therefore shows that the listener sets them itself.
  mode_t savedMask = umask(077);
  auto listener = Listener::createMachService("com.nuvro.test", queue);
  // The mask belongs to the whole process, so it is put back at once.
  umask(savedMask);
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->path(), nv::xpc::servicePath("com.nuvro.test", Domain::system()));
  struct stat st {};
  ASSERT_EQ(stat(listener->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(stat(listener->path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // made by the listener, whatever the umask
  std::vector<std::shared_ptr<Connection>> accepted;
  listener->setConnectionHandler([&](std::shared_ptr<Connection> c) {
    std::weak_ptr<Connection> weak = c;
    c->setEventHandler([weak](const Object& m) {
      Object r = Object::createReply(m);
      // The reply is empty for anything that expects no answer, and the weak pointer is empty once
      // the connection is gone; in both cases nothing is sent.
      if (auto self = weak.lock(); self && r) self->send(r);
    });
    c->resume();
    accepted.push_back(std::move(c));
  });
  listener->resume();
  for (uint64_t flags : {uint64_t{0}, uint64_t{nv::xpc::kConnectionPrivileged}}) {
    auto c = Connection::createMachService("com.nuvro.test", nullptr, flags);
    c->setEventHandler([](const Object&) {});
    c->resume();
    EXPECT_TRUE(c->sendWithReplySync(request("ping")).isDictionary()) << flags;
    c->cancel();
  }
  listener->cancel();
  // Runs after the handlers already queued, which write to this local vector, and releases the
  // connections on the queue that filled it.
  queue->sync([&] { accepted.clear(); });
}

TEST_F(XpcConnectionTest, AUserProcessLooksInItsOwnGuiDomainFirstThenInTheSystemDomain) {
  constexpr uid_t kUser = 65534;
  // The user's process must be able to walk down to the sockets.
  std::filesystem::permissions(sys.base(), std::filesystem::perms(0755));
  std::filesystem::permissions(sys.root(), std::filesystem::perms(0755));
  auto queue = Queue::serial("test.domains");
  std::vector<nv::xpc::AuditToken> tokens;  // queue only
  std::vector<std::shared_ptr<Connection>> kept;
  auto serve = [&](const char* domainName, Domain domain) {
    auto l = Listener::createMachService("com.nuvro.where", queue, domain);
    // domainName is copied because it is a parameter of serve, and the handlers run after serve
    // has returned. The vectors and the queue belong to the test and may be referenced.
    l->setConnectionHandler([&, domainName](std::shared_ptr<Connection> c) {
      // One entry per accepted connection, so the vector also shows how many lookups reached a
      // listener.
      tokens.push_back(c->auditToken());
      std::weak_ptr<Connection> weak = c;
      c->setEventHandler([weak, domainName](const Object& m) {
        Object r = Object::createReply(m);
        auto self = weak.lock();
        if (!self || !r) return;
        r.setString("domain", domainName);
        self->send(r);
      });
      c->resume();
      kept.push_back(std::move(c));
    });
    l->resume();
    return l;
  };
  // Starts a separate process for each lookup, since the domain searched depends on the user the
  // process runs as. The peer prints its line after it has its answer, so the calls happen
  // strictly one after another.
  auto ask = [](uid_t uid) {
    nv::test::PeerProcess peer({"ask", "com.nuvro.where"}, uid);
    return peer.line();
  };
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  std::string nobody = ask(kUser);
  // An empty line means the peer never reported ready, for example because that user may not
  // execute it.
  if (nobody.empty()) GTEST_SKIP() << "the test peer cannot run as an unprivileged user here";
  EXPECT_EQ(nobody, "ready invalid");
  // The system listener comes first to show the fallback. The gui listener is then added while the
  // system one still runs, so the next answer shows which domain has precedence.
  auto system = serve("system", Domain::system());
  EXPECT_EQ(ask(kUser), "ready system");  // the user's domain has no such service
  auto gui = serve("gui", Domain::gui(kUser));
  EXPECT_EQ(ask(kUser), "ready gui");
  EXPECT_EQ(ask(static_cast<uid_t>(-1)), "ready system");  // root looks in the system domain only
  queue->sync([&] {
    // Four lookups were made, but the first found no listener, which leaves three tokens.
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[0].euid, kUser);  // the kernel's word on who connected
    EXPECT_EQ(tokens[1].euid, kUser);
    EXPECT_EQ(tokens[2].euid, 0u);
  });
  system->cancel();
  gui->cancel();
  queue->sync([&] { kept.clear(); });
}

TEST_F(XpcConnectionTest, AStaleSocketFileIsReplacedAndAnythingElseIsLeftAlone) {
  auto path = nv::xpc::servicePath("com.nuvro.stale", Domain::system());
  {
    auto first = Listener::createMachService("com.nuvro.stale", nullptr);
    ASSERT_TRUE(first);
  }  // cancelled: its file is removed
  EXPECT_FALSE(std::filesystem::exists(path));
  // A socket file left by a process that died without cleaning up.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr = unixAddress(path);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  // The listener is a temporary and ends with this statement.
  EXPECT_TRUE(Listener::createMachService("com.nuvro.stale", nullptr));
  // A regular file in the way is not deleted.
  auto other = nv::xpc::servicePath("com.nuvro.file", Domain::system());
  sys.writeSystemFile("/var/run/xpc/system/com.nuvro.file", "x");
  std::string error;
  EXPECT_FALSE(Listener::createMachService("com.nuvro.file", nullptr, std::nullopt, &error));
  EXPECT_NE(error.find("not a socket"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_regular_file(other));
}

TEST_F(XpcConnectionTest, ASecondInstanceCannotTakeTheNameOfALiveListener) {
  auto path = socketPath("live.sock");
  EchoService live(path);
  // The inode identifies the socket file, so a file deleted and made anew at the same path could
  // be told from the original.
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  std::string error;
  EXPECT_FALSE(Listener::createForPath(path, nullptr, &error));
  EXPECT_NE(error.find("service in use"), std::string::npos) << error;
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // still the live listener's socket file
  auto c = openClient(path);
  Object reply = c->sendWithReplySync(request("echo"));
  EXPECT_TRUE(reply.isDictionary());  // its clients still reach it
  c->cancel();
}

TEST_F(XpcConnectionTest, DescriptorsInAReplyMapTheSameSharedMemoryAndReadOnlyStaysReadOnly) {
  auto path = socketPath("peer.sock");
  // The constructor returns once the peer has printed "ready", so its socket is there before the
  // client connects.
  nv::test::PeerProcess peer({"serve", path.string()});
  ASSERT_GT(peer.pid(), 0);
  auto c = openClient(path);
  Object reply = c->sendWithReplySync(request("shm"));
  ASSERT_TRUE(reply.isDictionary());
  ASSERT_TRUE(reply.getBool("ok"));
  // Each dupFd result belongs to the test, apart from the reply's own descriptor, and is closed at
  // the end.
  int rw = reply.dupFd("cap_fd");
  int ro = reply.dupFd("out_fd");
  ASSERT_GE(rw, 0);
  ASSERT_GE(ro, 0);
  EXPECT_EQ(reply.dupFd("missing"), -1);

  auto* shared = static_cast<char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, rw, 0));
  ASSERT_NE(shared, MAP_FAILED);
  EXPECT_STREQ(shared, "peer-wrote");
  std::strcpy(shared, "test-wrote");
  Object seen = c->sendWithReplySync(request("read"));
  EXPECT_STREQ(seen.getString("text"), "test-wrote");  // the peer sees our write: same object

  // Cleared so that an EACCES left from an earlier call cannot satisfy the check.
  errno = 0;
  // A shared writable mapping needs a descriptor opened for writing. The peer opened this one anew
  // as read-only, since a plain duplicate would have kept write access.
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, ro, 0), MAP_FAILED);
  EXPECT_EQ(errno, EACCES);
  auto* readOnly = static_cast<char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, ro, 0));
  ASSERT_NE(readOnly, MAP_FAILED);
  EXPECT_STREQ(readOnly, "test-wrote");
  munmap(readOnly, 4096);
  munmap(shared, 4096);
  close(rw);
  close(ro);
}

TEST_F(XpcConnectionTest, TheSenderKeepsItsOwnDescriptor) {
  auto path = socketPath("echo.sock");
  EchoService echo(path);
  auto c = openClient(path);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Object m = request("echo");
  // The message takes a copy of the write end, so the test still owns and closes both ends of its
  // pipe.
  ASSERT_TRUE(m.setFd("payload", fds[1]));
  Object reply = c->sendWithReplySync(m);
  ASSERT_TRUE(reply.isDictionary());
  EXPECT_GE(fcntl(fds[1], F_GETFD), 0);  // still ours
  // Another descriptor for the same pipe end: the byte written to it must come out at fds[0].
  int back = reply.dupFd("payload");
  ASSERT_GE(back, 0);
  ASSERT_EQ(write(back, "x", 1), 1);  // the copy that went through both processes' hands
  char ch = 0;
  ASSERT_EQ(read(fds[0], &ch, 1), 1);
  EXPECT_EQ(ch, 'x');
  close(back);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(XpcConnectionTest, PayloadsOfSeveralMegabytesCrossIntact) {
  auto path = socketPath("echo.sock");
  // A service that takes messages this large says so (the defaults are for control messages).
  nv::xpc::PeerLimits large;
  // All three limits are raised to 16 MiB, because one 9 MiB message has to fit the message size
  // as well as the buffer totals per peer and per user.
  large.maxMessageBytes = large.maxBufferedBytesPerPeer = large.maxBufferedBytesPerUid = 16 << 20;
  EchoService echo(path, large);
  auto c = openClient(path);
  // The sizes cover no data, a single byte, roughly one packet, a few packets and several
  // megabytes.
  for (size_t size : {size_t{0}, size_t{1}, nv::xpc::wire::kPacketPayload - 100,
                      nv::xpc::wire::kPacketPayload * 3 + 7, size_t{3} << 20, size_t{9} << 20}) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = 12345;
    for (auto& b : bytes) {
      // A fixed starting value gives the same bytes on every run. Bits 16 to 23 are used because
      // the low bits of such a generator repeat after very few steps.
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>(x >> 16);
    }
    Object m = request("echo");
    m.setData("payload", bytes);
    Object reply = c->sendWithReplySync(m);
    ASSERT_TRUE(reply.isDictionary()) << size;
    auto back = reply.getData("payload");
    // The sizes have to match before std::equal, which walks both buffers by the length of the
    // first.
    ASSERT_EQ(back.size(), size);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin())) << size;
  }
}

TEST_F(XpcConnectionTest, RepliesCanBeMadeOnlyForRequestsThatExpectOne) {
  auto path = socketPath("echo.sock");
  EchoService echo(path);
  auto c = openClient(path);
  c->send(request("one-way"));
  // Messages on one connection are handled in order, so this reply shows that the one-way message
  // before it was handled too.
  EXPECT_TRUE(c->sendWithReplySync(request("echo")).isDictionary());
  echo.queue()->sync([&] {
    ASSERT_EQ(echo.replyable_.size(), 2u);
    EXPECT_FALSE(echo.replyable_[0]);  // sent without expecting a reply
    EXPECT_TRUE(echo.replyable_[1]);
    EXPECT_FALSE(echo.secondReplyMade_);  // one reply per request
  });
}

TEST_F(XpcConnectionTest, APeerThatExitsGivesInterruptedThenTheServiceMayComeBack) {
  auto path = socketPath("peer.sock");
  EventLog log;
  auto c = Connection::createForPath(path, nullptr);
  c->setEventHandler(log.handler());
  {
    nv::test::PeerProcess peer({"serve", path.string()});
    ASSERT_GT(peer.pid(), 0);
    c->resume();
    std::atomic<int> calls{0};
    std::promise<Object> reply;
    // The peer exits on this request without answering: the reply handler still runs, once.
    c->sendWithReply(request("exit"), Queue::global(), [&](const Object& r) {
      // A promise can be set only once, so a repeated call is just counted here and fails the
      // check below.
      if (calls.fetch_add(1) == 0) reply.set_value(r);
    });
    EXPECT_TRUE(reply.get_future().get().isConnectionInterrupted());
    // The peer ends itself with status 0 on this request; any other result means that it died in
    // another way.
    EXPECT_EQ(peer.wait(), 0);
    EXPECT_EQ(kinds(log.waitFor(1)), "interrupted");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), 1);
  }
  // The service returns: the next send connects again.
  nv::test::PeerProcess again({"serve", path.string()});
  ASSERT_GT(again.pid(), 0);
  Object echo = c->sendWithReplySync(request("echo"));
  ASSERT_TRUE(echo.isDictionary());
  // The pid in the reply shows that it came from the new process.
  EXPECT_EQ(echo.getInt64("pid"), again.pid());
  again.stop();
  // Waits until the loss has been noticed. A request sent earlier could still go out on the dying
  // connection and come back as interrupted instead of invalid.
  EXPECT_EQ(kinds(log.waitFor(2)), "interrupted,interrupted");
  // Now nobody listens: the next send finds no service, and the connection is over.
  EXPECT_TRUE(c->sendWithReplySync(request("echo")).isConnectionInvalid());
  EXPECT_EQ(kinds(log.waitFor(3)), "interrupted,interrupted,invalid");
}

TEST_F(XpcConnectionTest, EveryPendingReplyHandlerRunsExactlyOnceWhenThePeerDies) {
  auto path = socketPath("peer.sock");
  nv::test::PeerProcess peer({"serve", path.string()});
  ASSERT_GT(peer.pid(), 0);
  auto c = openClient(path);
  constexpr int kRequests = 200;
  // Atomics cannot be moved, so the vector gets its full size here and never grows.
  std::vector<std::atomic<int>> calls(kRequests);
  std::atomic<int> interrupted{0}, done{0};
  std::promise<void> all;
  auto replyQueue = Queue::serial("test.replies");
  for (int i = 0; i < kRequests; ++i) {
    // Odd requests reply on a serial queue and even ones on the global queue, which covers both
    // kinds of delivery. The index is captured by value because the loop moves on.
    c->sendWithReply(request("hold"), i % 2 ? replyQueue : Queue::global(), [&, i](const Object& r) {
      calls[i].fetch_add(1);
      if (r.isConnectionInterrupted()) interrupted.fetch_add(1);
      // fetch_add returns the old count, so just the call that sees 199 completes the promise,
      // whatever the order.
      if (done.fetch_add(1) + 1 == kRequests) all.set_value();
    });
  }
  c->sendBarrier([&] { peer.stop(); });  // every request is on the wire before the peer dies
  ASSERT_EQ(all.get_future().wait_for(20s), std::future_status::ready);
  std::this_thread::sleep_for(20ms);
  // An empty block on the serial queue returns after everything queued there before it, so a late
  // duplicate has been counted by then.
  replyQueue->sync([] {});
  EXPECT_EQ(interrupted.load(), kRequests);
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
}

TEST_F(XpcConnectionTest, AfterALocalCancelInvalidIsTheLastEventAndPendingRepliesFail) {
  auto path = socketPath("echo.sock");
  EchoService echo(path);
  EventLog log;
  auto c = Connection::createForPath(path, nullptr);
  c->setEventHandler(log.handler());
  c->resume();
  std::promise<Object> held;
  c->sendWithReply(request("hold"), nullptr, [&](const Object& r) { held.set_value(r); });
  ASSERT_TRUE(c->sendWithReplySync(request("echo")).isDictionary());  // "hold" has arrived
  // The second call must have no effect; a further event would show up in the log check below.
  c->cancel();
  c->cancel();
  EXPECT_TRUE(held.get_future().get().isConnectionInvalid());
  EXPECT_TRUE(c->sendWithReplySync(request("echo")).isConnectionInvalid());
  c->send(request("echo"));  // dropped
  EXPECT_EQ(kinds(log.waitFor(1)), "invalid");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(kinds(log.now()), "invalid");
  // The server sees its side end.
  for (int i = 0; i < 2000 && echo.serverEvents_.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(echo.serverEvents_.load(), 1);
}

TEST_F(XpcConnectionTest, AConnectionTheListenerDropsIsRefusedAsInvalid) {
  auto path = socketPath("refuse.sock");
  auto listener = Listener::createForPath(path, nullptr);
  // Letting go of the only reference is how a service turns a client away. Unlike a peer that
  // dies, this gives the client invalid, not interrupted.
  listener->setConnectionHandler([](std::shared_ptr<Connection>) {});  // dropped, never resumed
  listener->resume();
  EventLog log;
  auto c = Connection::createForPath(path, nullptr);
  c->setEventHandler(log.handler());
  c->resume();
  EXPECT_TRUE(c->sendWithReplySync(request("echo")).isConnectionInvalid());
  EXPECT_EQ(kinds(log.waitFor(1)), "invalid");
}

TEST_F(XpcConnectionTest, ASocketHandedOverByTheServiceManagerServesConnectionsWaitingInItsBacklog) {
  // The manager binds and listens; a client connects and sends before the service even exists.
  auto path = nv::xpc::servicePath("com.nuvro.activated", Domain::system());
  // No listener has run yet to make the service folder, and bind does not create one.
  std::filesystem::create_directories(path.parent_path());
  int managerFd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr = unixAddress(path);
  ASSERT_EQ(bind(managerFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // From here on the kernel completes connects and queues them, although nobody accepts.
  ASSERT_EQ(listen(managerFd, 16), 0);

  auto c = Connection::createMachService("com.nuvro.activated", nullptr);
  c->setEventHandler([](const Object&) {});
  c->resume();
  std::promise<Object> reply;
  Object m = request("echo");
  m.setString("payload", "early");
  c->sendWithReply(m, Queue::global(), [&](const Object& r) { reply.set_value(r); });

  // Entries have the form name=descriptor and are separated by commas. Ours comes second, so the
  // search has to get past another service's entry.
  std::string env = "other=99,com.nuvro.activated=" + std::to_string(managerFd);
  setenv("NUVRO_XPC_SOCKETS", env.c_str(), 1);
  EXPECT_EQ(nv::xpc::activatedSocket("com.nuvro.activated"), managerFd);
  // A name that is merely the beginning of a listed one must not match.
  EXPECT_EQ(nv::xpc::activatedSocket("com.nuvro"), -1);
  auto queue = Queue::serial("test.activated");
  auto listener = Listener::createMachService("com.nuvro.activated", queue);
  // The variable is read while the listener is created; leaving it set would affect later
  // listeners in this process.
  unsetenv("NUVRO_XPC_SOCKETS");
  ASSERT_TRUE(listener);
  // The listener did not bind this socket itself, so it reports no path and has no file to remove.
  EXPECT_TRUE(listener->path().empty());
  // The socket was made without close-on-exec, so the listener must have set the flag on the
  // descriptor it was handed.
  EXPECT_EQ(fcntl(managerFd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  std::vector<std::shared_ptr<Connection>> accepted;
  listener->setConnectionHandler([&](std::shared_ptr<Connection> a) {
    std::weak_ptr<Connection> weak = a;
    a->setEventHandler([weak](const Object& in) {
      Object r = Object::createReply(in);
      if (!r) return;
      r.set("payload", in.get("payload"));
      if (auto self = weak.lock()) self->send(r);
    });
    a->resume();
    accepted.push_back(std::move(a));
  });
  listener->resume();
  auto f = reply.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_STREQ(f.get().getString("payload"), "early");
  listener->cancel();
  EXPECT_TRUE(std::filesystem::exists(path));  // the manager's socket file is not ours to remove
  queue->sync([&] { accepted.clear(); });
}

TEST_F(XpcConnectionTest, MessagesAndABarrierKeepTheirOrder) {
  auto path = socketPath("echo.sock");
  EchoService echo(path);
  auto c = Connection::createForPath(path, nullptr);
  c->setEventHandler([](const Object&) {});
  // Sent before resume(): queued, then sent in order.
  for (int i = 0; i < 50; ++i) {
    Object m = request("one-way");
    // The number lets the service's record show the order of arrival.
    m.setInt64("n", i);
    c->send(m);
  }
  std::promise<void> barrier;
  // Queued behind the 50 messages and also before resume(), so it must wait its turn after them.
  c->sendBarrier([&] { barrier.set_value(); });
  c->resume();
  ASSERT_EQ(barrier.get_future().wait_for(20s), std::future_status::ready);
  // The barrier only tells that the messages were sent. This round trip shows that the service has
  // handled them, and it adds the 51st entry.
  ASSERT_TRUE(c->sendWithReplySync(request("echo")).isDictionary());
  echo.queue()->sync([&] {
    ASSERT_EQ(echo.received_.size(), 51u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(echo.received_[i].getInt64("n"), i);
  });
}

}  // namespace

namespace {

using nv::test::closedByPeer;
using nv::test::firstPacket;
using nv::test::rawConnect;
using nv::test::rawSend;

}  // namespace

TEST_F(XpcConnectionTest, HostileBytesCutOffThatPeerAndTheListenerServesOthers) {
  auto path = socketPath("echo.sock");
  EchoService echo(path);
  std::vector<uint8_t> garbageBody = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0xFF, 0xFF, 0xFF, 0x7F};
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool withFd;
  };
  // The later stages get packets that pass the earlier checks: the unannounced descriptor comes
  // with three announced and three carried bytes, and the body that does not decode is framed with
  // its true length.
  std::vector<Case> cases = {
      {"random bytes", {0x13, 0x37, 0x00, 0xFF, 0x42}, false},
      {"a declared size beyond the limit", firstPacket(0xFFFFFFFF, 0, {1, 2, 3}), false},
      {"a descriptor the header does not announce", firstPacket(3, 0, {1, 2, 3}), true},
      {"a body that does not decode", firstPacket(static_cast<uint32_t>(garbageBody.size()), 0,
                                                  garbageBody),
       false},
      {"a packet larger than any packet may be",
       std::vector<uint8_t>(wire::kFirstHeaderBytes + wire::kPacketPayload + 100, 0x50), false},
  };
  int passed = devNullFd();
  for (size_t k = 0; k < cases.size(); ++k) {
    // Waits for the listener's first packet, so the connection has been answered before the bad
    // packet is sent.
    int fd = nv::test::rawXpcConnect(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(rawSend(fd, cases[k].packet, cases[k].withFd ? passed : -1)) << cases[k].name;
    EXPECT_TRUE(closedByPeer(fd)) << cases[k].name;
    close(fd);
    // The service counts the end on its own queue, after the client may already have seen the
    // socket close. Waiting for k + 1 ties each count to its own case.
    for (int i = 0; i < 2000 && echo.serverEvents_.load() < static_cast<int>(k + 1); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(echo.serverEvents_.load(), static_cast<int>(k + 1)) << cases[k].name;
  }
  close(passed);
  auto c = openClient(path);
  EXPECT_TRUE(c->sendWithReplySync(request("echo")).isDictionary());
  echo.queue()->sync([&] { EXPECT_EQ(echo.received_.size(), 1u); });  // nothing hostile got through
}
