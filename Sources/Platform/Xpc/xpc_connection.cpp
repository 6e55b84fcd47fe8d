/*
 * Carries messages over Unix packet sockets, for the connecting end and the accepted end alike. A
 * sender encodes on its own thread and enqueue() stores the result under the core's mutex; flush()
 * writes it on the reactor. In the other direction onReadable() charges, assembles and decodes
 * packets, and deliver() completes waiting requests or posts events to the target queue. Nothing
 * is transmitted before resume(), and a client also waits for the listener's Welcome. Each socket
 * gets a generation number, so that callbacks left over from an earlier socket have no effect.
 */
#include "Platform/Xpc/xpc_connection.h"

#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <asio/post.hpp>
#include <utility>

#include "Platform/Host/fd_passing.h"
#include "Platform/Xpc/connection_core.h"
#include "Platform/Xpc/reactor.h"
#include "Platform/Xpc/reply_route.h"
#include "Platform/Xpc/service_path.h"
#include "Platform/Xpc/socket_io.h"

namespace nv::xpc {
namespace {

// Completes one waiting request, either by filling the promise of a blocked caller or by queueing
// the handler. The handler is not called directly because some callers hold the connection's
// mutex, which the handler may need. It is moved out of `p`, so an entry must be delivered only
// once.
void deliverReply(ConnectionCore::Pending& p, const Object& value) {
  if (p.sync) {
    p.sync->set_value(value);
  } else if (p.queue && p.handler) {
    p.queue->async([handler = std::move(p.handler), value] { handler(value); });
  }
}

// Connects a SOCK_SEQPACKET socket to `path`; -1 when nobody listens there.
int connectTo(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // servicePath() returns an empty path for a name it rejects, and that ends here. The size test
  // leaves room for the terminating NUL: where sun_path has 108 bytes, the longest usable path has
  // 107.
  if (p.empty() || p.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Shared by all connections of the process. It starts at 1 because messages without a reply and
// notices carry id 0.
std::atomic<uint64_t> gNextRequestId{1};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Budgets, tokens and sockets.

PeerLimits PeerLimits::forClients() {
  // A peer may hold one message of the largest size the wire format allows, 64 MiB; a uid and the
  // whole service may hold two such messages.
  PeerLimits l;
  l.maxMessageBytes = wire::kMaxMessageBytes;
  l.maxBufferedBytesPerPeer = wire::kMaxMessageBytes;
  l.maxBufferedBytesPerUid = size_t(128) << 20;
  l.maxBufferedBytesTotal = size_t(128) << 20;
  return l;
}

PeerLimits PeerLimits::forSmallRequests() {
  // The figures fit together: four pending messages of 16 KiB make the 64 KiB of a peer, four such
  // peers fill the 256 KiB of a uid, and 32 such uids fill the total of 8 MiB.
  PeerLimits l;
  l.maxMessageBytes = size_t(16) << 10;
  l.maxBufferedBytesPerPeer = size_t(64) << 10;
  l.maxBufferedBytesPerUid = size_t(256) << 10;
  l.maxBufferedBytesTotal = size_t(8) << 20;
  l.maxArrivalTime = std::chrono::seconds(5);
  l.maxPendingPerPeer = 4;
  l.maxOutgoingMessages = 64;
  l.maxOutgoingBytes = size_t(1) << 20;
  l.maxConnectionsPerUid = 16;
  l.maxConnectionsPerPid = 8;
  l.maxConnections = 256;
  return l;
}

const std::shared_ptr<ServiceBudget>& ServiceBudget::clients() {
  // Never deleted, since the detached reactor thread may still use the budget while static objects
  // are destroyed at exit.
  static auto* b = new std::shared_ptr<ServiceBudget>(
      std::make_shared<ServiceBudget>(PeerLimits::forClients()));
  return *b;
}

std::shared_ptr<std::atomic<uint64_t>> ServiceBudget::bytesOfUid(uid_t uid) {
  // Connections of one uid share a counter for as long as one of them holds it. The map keeps only
  // weak references, and each call sweeps out the expired ones, so it does not grow with every uid
  // ever seen.
  std::lock_guard lock(uidMutex_);
  for (auto it = uids_.begin(); it != uids_.end();) {  // forget the uids nobody holds
    it = it->second.expired() ? uids_.erase(it) : std::next(it);
  }
  std::shared_ptr<std::atomic<uint64_t>> counter = uids_[uid].lock();
  if (!counter) {
    counter = std::make_shared<std::atomic<uint64_t>>(0);
    uids_[uid] = counter;
  }
  return counter;
}

// Adds `n` to every counter that applies, even when the answer is false. With a peer limit of 64
// KiB and 60 KiB held, a claim of 8 KiB returns false and leaves 68 KiB on the counter, so a
// refused claim must be given back too.
bool PeerBytes::claim(ServiceBudget& budget, uint64_t n) {
  const PeerLimits& limits = budget.limits;
  bool fits = held.fetch_add(n) + n <= limits.maxBufferedBytesPerPeer;
  // The addition stands to the left of `&& fits` so that it is always carried out; the other way
  // round, an earlier failure would skip it and giveBack() would subtract too much.
  if (ofUid) fits = ofUid->fetch_add(n) + n <= limits.maxBufferedBytesPerUid && fits;
  if (inTotal) fits = budget.buffered.fetch_add(n) + n <= limits.maxBufferedBytesTotal && fits;
  return fits;
}

// Must be called once per claim with the same amount. Relaxed order is enough because the counters
// guard no other data.
void PeerBytes::giveBack(ServiceBudget& budget, uint64_t n) {
  held.fetch_sub(n, std::memory_order_relaxed);
  if (ofUid) ofUid->fetch_sub(n, std::memory_order_relaxed);
  if (inTotal) budget.buffered.fetch_sub(n, std::memory_order_relaxed);
}

void WorkToken::release() {
  // Both an answer and the end of the token may lead here, from different threads; the exchange
  // lets only the first caller through, so bytes and work are given back once.
  if (released.exchange(true, std::memory_order_acq_rel)) return;
  if (bytes != 0) peer->giveBack(*budget, bytes);
  if (!counted) return;
  if (std::shared_ptr<ConnectionCore> c = core.lock()) {
    // workDone() touches pendingWork and readPaused, which have no lock because only the reactor
    // thread uses them.
    asio::post(reactor(), [c] { c->workDone(); });
  }
}

Socket::Socket(int f, std::shared_ptr<ServiceBudget> b, std::shared_ptr<void> s)
    : fd(f), desc(reactor(), f), arrival(reactor()), budget(std::move(b)), slot(std::move(s)) {}

Socket::~Socket() {
  // A nonzero `partial` is the claim of a message that never became whole, or that was refused;
  // complete messages have handed theirs to a WorkToken.
  if (partial != 0) peerBytes->giveBack(*budget, partial);
  asio::error_code ignored;
  desc.close(ignored);
}

namespace {

void sendNotice(int fd, wire::Kind kind) {
  // The body is 11 bytes (version, kind, eight of id, a null tag), so a single packet of 27 bytes
  // carries the whole notice.
  wire::Encoded notice;
  wire::encode(kind, 0, Object(), &notice);
  std::vector<uint8_t> packet;
  wire::packetAt(notice, 0, &packet);
  io::sendPacket(fd, packet, {});
}

}  // namespace

void sendRefusedNotice(int fd) { sendNotice(fd, wire::Kind::Refused); }

void sendWelcomeNotice(int fd) { sendNotice(fd, wire::Kind::Welcome); }

// ---------------------------------------------------------------------------------------------
// ConnectionCore: state changes happen under `mutex`; events are queued to the target queue
// under it too, so their order is the order of the changes. Socket work runs on the reactor.

std::shared_ptr<dispatch::Queue> ConnectionCore::targetLocked() {
  // Created on first need, so a target set before that costs no extra queue. The queue is serial,
  // which keeps events one at a time and in order.
  if (!target) {
    target = dispatch::Queue::serialOnPool("com.nuvro.xpc." + (name.empty() ? "peer" : name));
  }
  return target;
}

// Tries the candidate paths in order and keeps the first that accepts. Needs the mutex. The new
// generation must be set before the reader starts, because the reader's callbacks compare against
// it.
bool ConnectionCore::connectLocked() {
  for (const auto& path : candidates) {
    int fd = connectTo(path);
    if (fd < 0) continue;
    try {
      socket = std::make_shared<Socket>(fd, budget, nullptr);
    } catch (const std::system_error&) {
      ::close(fd);
      return false;
    }
    AuditToken token;
    if (peerAuditToken(fd, &token)) peer = token;
    state = State::Connected;
    welcomed = false;
    ++generation;
    startReaderLocked();
    return true;
  }
  return false;
}

void ConnectionCore::startReaderLocked() {
  // The socket and generation are captured by value: by the time the reactor runs this, the
  // members may already describe another connection.
  asio::post(reactor(), [self = shared_from_this(), sock = socket, gen = generation] {
    self->armRead(sock, gen);
  });
  // Messages may have been queued before resume(). For a client this does nothing yet, as the
  // Welcome has not arrived.
  if (!outgoing.empty()) scheduleFlushLocked();
}

void ConnectionCore::dropSocketLocked() {
  if (!socket) return;
  ::shutdown(socket->fd, SHUT_RDWR);  // the peer sees the end now, not when the last user goes
  // The waits are used on the reactor thread, so they are cancelled there. The captured pointer
  // keeps the socket alive until then.
  asio::post(reactor(), [sock = socket] {
    asio::error_code ignored;
    sock->desc.cancel(ignored);  // pending waits end and let go of the socket
    sock->arrival.cancel();
  });
  socket.reset();
  // A flush still on its way belongs to the old socket and returns without clearing the flag. Left
  // set, it would keep the next socket from ever being written to.
  flushScheduled = false;
}

// Queues an event for the handler. The invalid event is the last one: finalPosted turns away
// whatever follows, so repeated teardown reports the end once.
void ConnectionCore::postEventLocked(const Object& event, std::shared_ptr<WorkToken> work) {
  if (finalPosted) return;
  bool final = event.isConnectionInvalid();
  if (final) finalPosted = true;
  targetLocked()->async([self = shared_from_this(), event, final, work] {
    Connection::EventHandler h;
    {
      std::lock_guard lock(self->mutex);
      // The handler is looked up when the event runs, not when it is queued, and is called after
      // the lock is released so that it can use the connection itself.
      h = self->handler;
      if (final) self->handler = nullptr;  // releases what the handler holds (often the connection)
    }
    if (h) h(event);
    // The work of a plain message counts as done when its handler returns. Requests come without a
    // token here, since theirs travels in the reply route.
    if (work) work->release();
  });
}

void ConnectionCore::failPendingLocked(const Object& error) {
  std::map<uint64_t, Pending> failing;
  failing.swap(pending);
  for (auto& [id, p] : failing) deliverReply(p, error);
}

// Ends the connection for good: waiting requests fail, unsent messages are dropped, and the final
// event is posted last, behind the barriers on the target queue. Running it again is harmless,
// because the collections are then empty and the final event is filtered out.
void ConnectionCore::becomeInvalidLocked() {
  state = State::Invalid;
  dropSocketLocked();
  failPendingLocked(Object::errorInvalid());
  for (Outgoing& out : outgoing) {
    // A barrier still runs although the messages before it were not sent, so code waiting on it is
    // not left hanging.
    if (out.barrier) targetLocked()->async(std::move(out.barrier));
  }
  outgoing.clear();
  outgoingBytes = 0;
  postEventLocked(Object::errorInvalid());
}

void ConnectionCore::peerGoneLocked() {
  dropSocketLocked();
  if (serverSide) {
    becomeInvalidLocked();  // an accepted connection cannot be re-established from this side
    return;
  }
  // Unlike the invalid state, this one can be left again: the next enqueue() tries to reconnect.
  // Unsent messages are not carried over to the new socket.
  state = State::Interrupted;
  failPendingLocked(Object::errorInterrupted());
  for (Outgoing& out : outgoing) {
    if (out.barrier) targetLocked()->async(std::move(out.barrier));
  }
  outgoing.clear();
  outgoingBytes = 0;
  postEventLocked(Object::errorInterrupted());
}

void ConnectionCore::peerGone(uint64_t gen) {
  std::lock_guard lock(mutex);
  // A late report about an earlier socket must not tear down its successor.
  if (gen != generation || cancelled || state != State::Connected) return;
  peerGoneLocked();
}

void ConnectionCore::scheduleFlushLocked() {
  // At most one flush is under way per socket, which keeps the packets of a message together and
  // in order.
  if (flushScheduled || !socket || state != State::Connected) return;
  if (!serverSide && !welcomed) return;  // sent once the listener has pinned us
  flushScheduled = true;
  asio::post(reactor(), [self = shared_from_this(), sock = socket, gen = generation] {
    self->flush(sock, gen);
  });
}

// ---- reactor thread ----

void ConnectionCore::armRead(const std::shared_ptr<Socket>& sock, uint64_t gen) {
  sock->desc.async_wait(asio::posix::stream_descriptor::wait_read,
                        [self = shared_from_this(), sock, gen](const asio::error_code& ec) {
                          // The wait is good for one wakeup, so onReadable() arms it again once
                          // the socket is empty. A cancelled wait arrives with an error and ends
                          // the chain, dropping its references.
                          if (!ec) self->onReadable(sock, gen);
                        });
}

void ConnectionCore::onReadable(const std::shared_ptr<Socket>& sock, uint64_t gen) {
  // A turn reads a bounded number of packets, so that one busy peer does not hold the others.
  constexpr int kPacketsPerTurn = 64;
  static thread_local std::vector<uint8_t> packet;
  std::vector<int> fds;
  ucred sender{};
  const PeerLimits& limits = budget->limits;
  for (int n = 0; n < kPacketsPerTurn; ++n) {
    {
      // Checked before every packet: the previous one may have ended the connection, or another
      // thread may have cancelled it.
      std::lock_guard lock(mutex);
      if (gen != generation || cancelled || state != State::Connected) return;
    }
    if (readPaused) return;  // workDone() reads on once the service has caught up
    io::Received r = io::receivePacket(sock->fd, &packet, &fds, pin ? &sender : nullptr);
    if (r == io::Received::Empty) {
      armRead(sock, gen);
      return;
    }
    if (r != io::Received::Packet) {
      peerGone(gen);
      return;
    }
    if (pin && sender.pid != pin->pid()) {
      // Sent by a process other than the one that connected (a child, or one the socket was
      // handed to): nothing it sends is taken, and the connection ends.
      nv::host::closeDescriptors(&fds);
      peerGone(gen);
      return;
    }
    uint32_t total = 0;
    const bool first = wire::declaredTotal(packet, &total);
    if (first) {
      // Room for the whole message is claimed when it starts; a peer that would go over its
      // own share or the service's is cut off before it can make the service hold more.
      bool fits = total <= limits.maxMessageBytes && sock->partial == 0;
      if (fits) {
        // Recorded before the claim, because a refused claim still raises the counters and
        // ~Socket() gives back whatever `partial` says.
        sock->partial = total;
        ++sock->started;
        fits = sock->peerBytes->claim(*budget, total);
      }
      if (!fits) {
        nv::host::closeDescriptors(&fds);
        peerGone(gen);
        return;
      }
    }
    std::vector<uint8_t> body;
    std::vector<int> bodyFds;
    wire::Assembler::Result res = sock->assembler.feed(packet, std::move(fds), &body, &bodyFds);
    fds.clear();
    if (res == wire::Assembler::Result::NeedMore) {
      if (first) {
        // A message that has begun and is not whole: it must be whole in time.
        sock->arrival.expires_after(limits.maxArrivalTime);
        sock->arrival.async_wait([self = shared_from_this(), sock, gen,
                                  message = sock->started](const asio::error_code& ec) {
          // Cancelling a timer cannot recall a callback already queued. If the one for message 7
          // runs when message 8 has begun, `started` is 8 and the callback does nothing.
          if (!ec && sock->partial != 0 && sock->started == message) self->peerGone(gen);
        });
      }
      continue;
    }
    if (sock->partial != 0) sock->arrival.cancel();
    if (res == wire::Assembler::Result::Fault) {
      peerGone(gen);
      return;
    }
    wire::Decoded message;
    if (!wire::decode(body, std::move(bodyFds), &message)) {  // a peer that lies is cut off
      peerGone(gen);
      return;
    }
    const bool counts = message.kind == wire::Kind::Request || message.kind == wire::Kind::Message;
    // The byte claim moves from the socket to the token. Setting `partial` to 0 in the same step
    // keeps ~Socket() from giving the bytes back a second time.
    auto work = std::make_shared<WorkToken>(weak_from_this(), budget, sock->peerBytes,
                                            std::exchange(sock->partial, 0), counts);
    // Replies are not counted, so a client's own answers do not hold up its reading. With a limit
    // of 4, the fourth unfinished message is still delivered and the loop stops before the next
    // packet.
    if (counts && ++pendingWork >= limits.maxPendingPerPeer) readPaused = true;
    deliver(std::move(message), gen, std::move(work));
  }
  // More may be waiting: come back after the reactor's other work.
  asio::post(reactor(), [self = shared_from_this(), sock, gen] { self->onReadable(sock, gen); });
}

// Runs on the reactor for each finished request or message. With a limit of 4, the step from 4 to
// 3 starts reading again; no read wait is armed during a pause, so onReadable() has to be called
// from here.
void ConnectionCore::workDone() {
  if (pendingWork > 0) --pendingWork;
  if (!readPaused || pendingWork >= budget->limits.maxPendingPerPeer) return;
  readPaused = false;
  std::shared_ptr<Socket> sock;
  uint64_t gen;
  {
    // The lock covers only the copying, since onReadable() takes the same mutex.
    std::lock_guard lock(mutex);
    if (!socket || state != State::Connected) return;
    sock = socket;
    gen = generation;
  }
  onReadable(sock, gen);
}

// Writes queued messages until the queue is empty or the socket is full. The mutex can be held
// throughout because sendPacket() does not wait.
void ConnectionCore::flush(const std::shared_ptr<Socket>& sock, uint64_t gen) {
  std::vector<uint8_t> packet;
  bool failed = false;
  {
    std::lock_guard lock(mutex);
    if (gen != generation || socket != sock) return;
    while (!outgoing.empty()) {
      Outgoing& out = outgoing.front();
      // A barrier reaches the front when everything queued before it has been written to the
      // socket; that does not mean the peer has read it.
      if (out.barrier) {
        targetLocked()->async(std::move(out.barrier));
        outgoing.pop_front();
        continue;
      }
      const bool first = out.sent == 0;
      // `sent` advances only after a successful write, so a packet that found no room is built
      // again from the same offset on the next flush.
      size_t chunk = wire::packetAt(out.encoded, out.sent, &packet);
      io::Sent r = io::sendPacket(sock->fd, packet,
                                  first ? std::span<const int>(out.encoded.fds)
                                        : std::span<const int>());
      if (r == io::Sent::WouldBlock) {
        // Written on when the peer has read: the wait keeps flushScheduled set.
        sock->desc.async_wait(asio::posix::stream_descriptor::wait_write,
                              [self = shared_from_this(), sock, gen](const asio::error_code& ec) {
                                if (!ec) self->flush(sock, gen);
                              });
        return;
      }
      if (r == io::Sent::Failed) {
        failed = true;
        break;
      }
      out.sent += chunk;
      if (out.sent >= out.encoded.body.size()) {
        outgoingBytes -= out.encoded.body.size();
        outgoing.pop_front();
      }
    }
    flushScheduled = false;
  }
  if (!failed) return;
  // The peer is gone or the socket broke. A reading reader still gets what the peer sent before
  // (a refusal notice, replies), then sees the end; one that waits for the service ends it here.
  ::shutdown(sock->fd, SHUT_RDWR);
  if (readPaused) peerGone(gen);
}

// ---- any thread ----

void ConnectionCore::deliver(wire::Decoded&& message, uint64_t gen,
                             std::shared_ptr<WorkToken> work) {
  std::lock_guard lock(mutex);
  // Checked again because the mutex was free while the packet was being read and decoded.
  if (gen != generation || cancelled || state != State::Connected) return;
  switch (message.kind) {
    case wire::Kind::Reply: {
      auto it = pending.find(message.id);
      if (it == pending.end()) return;  // not ours, or already failed: dropped
      // The entry is removed before delivery, so a second reply with the same id finds nothing and
      // is dropped.
      Pending p = std::move(it->second);
      pending.erase(it);
      deliverReply(p, message.value);
      return;
    }
    case wire::Kind::Request: {
      auto route = std::make_shared<ReplyRoute>();
      route->connection = weak_from_this();
      route->id = message.id;
      route->work = std::move(work);  // released by the reply, or when nobody can reply
      message.value.setReplyRoute(std::move(route));
      postEventLocked(message.value);
      return;
    }
    case wire::Kind::Message:
      postEventLocked(message.value, std::move(work));
      return;
    case wire::Kind::Refused:
      // A refusal is final for a client, which becomes invalid rather than interrupted and so does
      // not reconnect. An accepted connection ignores this kind.
      if (!serverSide) becomeInvalidLocked();
      return;
    case wire::Kind::Welcome:
      if (!serverSide && !welcomed) {
        welcomed = true;
        scheduleFlushLocked();
      }
      return;
  }
}

// The one way into the outgoing queue, for messages, requests, replies and barriers. If the item
// cannot be queued, its waiting reply gets an error and its barrier is still run, so no caller
// waits in vain.
void ConnectionCore::enqueue(Outgoing&& out, Pending* pendingReply, uint64_t id) {
  std::lock_guard lock(mutex);
  // The first send after an interruption reconnects; if no candidate accepts, the connection
  // becomes invalid and the next test handles the item.
  if (!cancelled && state == State::Interrupted && !connectLocked()) becomeInvalidLocked();
  if (cancelled || state == State::Invalid) {
    if (pendingReply) deliverReply(*pendingReply, Object::errorInvalid());
    if (out.barrier) targetLocked()->async(std::move(out.barrier));
    return;
  }
  const PeerLimits& limits = budget->limits;
  // An empty queue takes a message of any encodable size. With a limit of 1 MiB, a message of 3
  // MiB is queued, but another one sent while it is still unfinished drops the peer.
  if (state == State::Connected && !outgoing.empty() &&
      (outgoing.size() >= limits.maxOutgoingMessages ||
       outgoingBytes + out.encoded.body.size() > limits.maxOutgoingBytes)) {
    // The peer does not read what it is sent: it is dropped rather than let the queue grow.
    peerGoneLocked();
    // This request is not in `pending` yet, so peerGoneLocked() did not fail it.
    if (pendingReply) {
      deliverReply(*pendingReply,
                   serverSide ? Object::errorInvalid() : Object::errorInterrupted());
    }
    if (out.barrier) targetLocked()->async(std::move(out.barrier));
    return;
  }
  // Registered before the flush is scheduled and under the same lock, so a quick reply cannot
  // arrive ahead of its entry.
  if (pendingReply) pending.emplace(id, std::move(*pendingReply));
  outgoingBytes += out.encoded.body.size();
  outgoing.push_back(std::move(out));
  scheduleFlushLocked();
}

void ConnectionCore::resume() {
  std::lock_guard lock(mutex);
  if (resumed || cancelled) return;
  // From here on setTargetQueue() has no effect, and targetLocked() settles which queue is used.
  resumed = true;
  targetLocked();
  // An accepted connection already has its socket and only starts reading; a client connects now,
  // not when it was created.
  if (serverSide) {
    state = State::Connected;
    ++generation;
    startReaderLocked();
  } else if (!connectLocked()) {
    becomeInvalidLocked();  // no such service
  }
}

void ConnectionCore::cancel() {
  std::lock_guard lock(mutex);
  if (cancelled) return;
  cancelled = true;
  becomeInvalidLocked();
}

// The lock is released before cancel(), which takes it again. The notice is written ahead of the
// shutdown so that the peer can still read it.
void ConnectionCore::refuse() {
  {
    std::lock_guard lock(mutex);
    if (cancelled) return;
    if (socket) sendRefusedNotice(socket->fd);
  }
  cancel();
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<Connection> Connection::createMachService(std::string_view name,
                                                          std::shared_ptr<dispatch::Queue> target,
                                                          uint64_t flags) {
  auto core = std::make_shared<ConnectionCore>();
  core->name.assign(name);
  uid_t uid = ::geteuid();
  // An unprivileged lookup by a user other than root tries that user's GUI domain first and the
  // system domain second: for uid 501, gui/501/<name> and then system/<name>.
  if ((flags & kConnectionPrivileged) == 0 && uid != 0) {
    core->candidates.push_back(servicePath(name, Domain::gui(uid)));
  }
  core->candidates.push_back(servicePath(name, Domain::system()));
  core->target = std::move(target);
  return std::shared_ptr<Connection>(new Connection(std::move(core)));
}

std::shared_ptr<Connection> Connection::createForPath(const std::filesystem::path& path,
                                                      std::shared_ptr<dispatch::Queue> target) {
  auto core = std::make_shared<ConnectionCore>();
  core->candidates.push_back(path);
  core->target = std::move(target);
  return std::shared_ptr<Connection>(new Connection(std::move(core)));
}

Connection::~Connection() {
  bool refuse = false;
  {
    std::lock_guard lock(core_->mutex);
    // An accepted connection dropped without ever being resumed counts as refused, so the peer
    // gets a notice instead of a bare end of stream.
    refuse = core_->serverSide && !core_->resumed;
  }
  if (refuse) {
    core_->refuse();
  } else {
    core_->cancel();
  }
}

void Connection::setTargetQueue(std::shared_ptr<dispatch::Queue> queue) {
  std::lock_guard lock(core_->mutex);
  if (!core_->resumed && queue) core_->target = std::move(queue);
}

void Connection::setEventHandler(EventHandler handler) {
  std::lock_guard lock(core_->mutex);
  // After the final event nothing would clear the handler again, so storing one then would keep
  // its captures, often this connection, alive.
  if (!core_->finalPosted) core_->handler = std::move(handler);
}

void Connection::resume() { core_->resume(); }

void Connection::cancel() { core_->cancel(); }

void Connection::send(const Object& message) {
  std::shared_ptr<ReplyRoute> route = message.replyRoute();
  ConnectionCore::Outgoing out;
  if (route && route->isReply) {
    // A reply goes back over the connection its request came from.
    std::shared_ptr<ConnectionCore> origin = route->connection.lock();
    if (!origin || !wire::encode(wire::Kind::Reply, route->id, message, &out.encoded)) return;
    // The encoded form only borrows the descriptors, so the message is kept with it until it has
    // been written.
    out.keepAlive = message;
    origin->enqueue(std::move(out), nullptr, 0);
    if (route->work) route->work->release();  // answered: the peer may send more
    return;
  }
  if (!wire::encode(wire::Kind::Message, 0, message, &out.encoded)) return;
  out.keepAlive = message;
  core_->enqueue(std::move(out), nullptr, 0);
}

void Connection::sendWithReply(const Object& message, std::shared_ptr<dispatch::Queue> replyQueue,
                               ReplyHandler handler) {
  if (!replyQueue) {
    std::lock_guard lock(core_->mutex);
    // Without a queue of its own the reply goes to the target queue, in line with the events.
    replyQueue = core_->targetLocked();
  }
  ConnectionCore::Pending p{std::move(replyQueue), std::move(handler), nullptr};
  uint64_t id = gNextRequestId.fetch_add(1);
  ConnectionCore::Outgoing out;
  if (!wire::encode(wire::Kind::Request, id, message, &out.encoded)) {
    deliverReply(p, Object::errorInvalid());  // nothing can be sent: the wait ends at once
    return;
  }
  out.keepAlive = message;
  core_->enqueue(std::move(out), &p, id);
}

// Blocks the caller until the reply or an error arrives. The promise is filled directly and not
// through the target queue, so waiting on that queue does not block the answer. Before resume()
// the request stays queued and the call waits.
Object Connection::sendWithReplySync(const Object& message) {
  auto promise = std::make_shared<std::promise<Object>>();
  std::future<Object> reply = promise->get_future();
  ConnectionCore::Pending p{nullptr, nullptr, promise};
  uint64_t id = gNextRequestId.fetch_add(1);
  ConnectionCore::Outgoing out;
  if (!wire::encode(wire::Kind::Request, id, message, &out.encoded)) return Object::errorInvalid();
  out.keepAlive = message;
  core_->enqueue(std::move(out), &p, id);
  return reply.get();
}

void Connection::sendBarrier(std::function<void()> barrier) {
  ConnectionCore::Outgoing out;
  out.barrier = std::move(barrier);
  core_->enqueue(std::move(out), nullptr, 0);
}

AuditToken Connection::auditToken() const {
  // Returned by value under the lock, since a reconnect may replace the token.
  std::lock_guard lock(core_->mutex);
  return core_->peer;
}

bool Connection::peerUnchanged(std::string* why) const {
  // Without a pin there is nothing to compare with, so the answer is false rather than an assumed
  // match.
  if (!core_->pin) {
    if (why) *why = "is not pinned";
    return false;
  }
  return core_->pin->stillSame(why);
}

const std::string& Connection::name() const { return core_->name; }

}  // namespace nv::xpc
