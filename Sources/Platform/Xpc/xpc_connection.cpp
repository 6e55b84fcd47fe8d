#include "Platform/Xpc/xpc_connection.h"

#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "Platform/Xpc/connection_core.h"
#include "Platform/Xpc/reply_route.h"
#include "Platform/Xpc/service_path.h"
#include "Platform/Xpc/socket_io.h"

namespace nv::xpc {
namespace {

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

std::atomic<uint64_t> gNextRequestId{1};

}  // namespace

// ---------------------------------------------------------------------------------------------
// ConnectionCore: state changes happen under `mutex`; events are queued to the target queue
// under it too, so their order is the order of the changes.

std::shared_ptr<dispatch::Queue> ConnectionCore::targetLocked() {
  if (!target) target = dispatch::Queue::serial("com.nuvro.xpc." + (name.empty() ? "peer" : name));
  return target;
}

bool ConnectionCore::connectLocked() {
  for (const auto& path : candidates) {
    int fd = connectTo(path);
    if (fd < 0) continue;
    int wakeFd = io::makeWakeFd();
    if (wakeFd < 0) {
      ::close(fd);
      return false;
    }
    socket = std::make_shared<Socket>(fd, wakeFd);
    AuditToken token;
    if (peerAuditToken(fd, &token)) peer = token;
    state = State::Connected;
    ++generation;
    startReaderLocked();
    return state == State::Connected;
  }
  return false;
}

void ConnectionCore::startReaderLocked() {
  try {
    std::thread([self = shared_from_this(), sock = socket, gen = generation] {
      self->readLoop(sock, gen);
    }).detach();
  } catch (const std::system_error&) {
    peerGoneLocked();
  }
}

void ConnectionCore::dropSocketLocked() {
  if (!socket) return;
  ::shutdown(socket->fd, SHUT_RDWR);  // wakes a writer blocked on a full socket
  io::wake(socket->wakeFd);
  socket.reset();
}

void ConnectionCore::postEventLocked(const Object& event) {
  if (finalPosted) return;
  bool final = event.isConnectionInvalid();
  if (final) finalPosted = true;
  targetLocked()->async([self = shared_from_this(), event, final] {
    Connection::EventHandler h;
    {
      std::lock_guard lock(self->mutex);
      h = self->handler;
      if (final) self->handler = nullptr;  // releases what the handler holds (often the connection)
    }
    if (h) h(event);
  });
}

void ConnectionCore::failPendingLocked(const Object& error) {
  std::map<uint64_t, Pending> failing;
  failing.swap(pending);
  for (auto& [id, p] : failing) deliverReply(p, error);
}

void ConnectionCore::becomeInvalidLocked() {
  state = State::Invalid;
  dropSocketLocked();
  failPendingLocked(Object::errorInvalid());
  for (Outgoing& out : queued) {
    if (out.barrier) targetLocked()->async(std::move(out.barrier));
  }
  queued.clear();
  postEventLocked(Object::errorInvalid());
}

void ConnectionCore::peerGoneLocked() {
  dropSocketLocked();
  if (serverSide) {
    becomeInvalidLocked();  // an accepted connection cannot be re-established from this side
    return;
  }
  state = State::Interrupted;
  failPendingLocked(Object::errorInterrupted());
  postEventLocked(Object::errorInterrupted());
}

void ConnectionCore::peerGone(uint64_t gen) {
  std::lock_guard lock(mutex);
  if (gen != generation || cancelled || state != State::Connected) return;
  peerGoneLocked();
}

void ConnectionCore::readLoop(std::shared_ptr<Socket> sock, uint64_t gen) {
  wire::Assembler assembler;
  std::vector<uint8_t> packet;
  std::vector<int> fds;
  for (;;) {
    io::Received r = io::receivePacket(sock->fd, sock->wakeFd, &packet, &fds);
    if (r == io::Received::Woken) return;
    if (r != io::Received::Packet) break;
    if (packet.empty()) continue;
    std::vector<uint8_t> body;
    std::vector<int> bodyFds;
    wire::Assembler::Result res = assembler.feed(packet, std::move(fds), &body, &bodyFds);
    fds.clear();
    if (res == wire::Assembler::Result::NeedMore) continue;
    if (res == wire::Assembler::Result::Fault) break;
    wire::Decoded message;
    if (!wire::decode(body, std::move(bodyFds), &message)) break;  // a peer that lies is cut off
    deliver(std::move(message), gen);
  }
  peerGone(gen);
}

void ConnectionCore::deliver(wire::Decoded&& message, uint64_t gen) {
  std::lock_guard lock(mutex);
  if (gen != generation || cancelled || state != State::Connected) return;
  switch (message.kind) {
    case wire::Kind::Reply: {
      auto it = pending.find(message.id);
      if (it == pending.end()) return;  // not ours, or already failed: dropped
      Pending p = std::move(it->second);
      pending.erase(it);
      deliverReply(p, message.value);
      return;
    }
    case wire::Kind::Request: {
      auto route = std::make_shared<ReplyRoute>();
      route->connection = weak_from_this();
      route->id = message.id;
      message.value.setReplyRoute(std::move(route));
      postEventLocked(message.value);
      return;
    }
    case wire::Kind::Message:
      postEventLocked(message.value);
      return;
    case wire::Kind::Refused:
      if (!serverSide) becomeInvalidLocked();
      return;
  }
}

void ConnectionCore::write(const std::shared_ptr<Socket>& sock, const Outgoing& out) {
  bool ok = true;
  {
    std::lock_guard w(writeMutex);
    if (!out.barrier) {
      ok = wire::forEachPacket(out.encoded, [&](std::span<const uint8_t> p, bool first) {
        return io::sendPacket(sock->fd, p,
                              first ? std::span<const int>(out.encoded.fds) : std::span<const int>());
      });
    }
  }
  if (out.barrier) {
    std::lock_guard lock(mutex);
    targetLocked()->async(out.barrier);
  }
  if (!ok) readerDecides(sock);
}

void ConnectionCore::readerDecides(const std::shared_ptr<Socket>& sock) {
  // A failed send means the peer is gone or the socket broke. The reader still gets to read
  // what the peer sent before (a refusal notice, replies), then sees the end and reports it.
  ::shutdown(sock->fd, SHUT_RDWR);
}

void ConnectionCore::enqueue(Outgoing&& out, Pending* pendingReply, uint64_t id) {
  std::shared_ptr<Socket> sock;
  {
    std::lock_guard lock(mutex);
    if (!cancelled && state == State::Interrupted && !connectLocked()) becomeInvalidLocked();
    if (cancelled || state == State::Invalid) {
      if (pendingReply) deliverReply(*pendingReply, Object::errorInvalid());
      if (out.barrier) targetLocked()->async(std::move(out.barrier));
      return;
    }
    if (pendingReply) pending.emplace(id, std::move(*pendingReply));
    if (state == State::Suspended) {
      queued.push_back(std::move(out));
      return;
    }
    sock = socket;
  }
  write(sock, out);
}

void ConnectionCore::resume() {
  std::vector<Outgoing> flush;
  std::shared_ptr<Socket> sock;
  std::unique_lock<std::mutex> w;
  {
    std::lock_guard lock(mutex);
    if (resumed || cancelled) return;
    resumed = true;
    targetLocked();
    if (serverSide) {
      state = State::Connected;
      ++generation;
      startReaderLocked();
    } else if (!connectLocked()) {
      becomeInvalidLocked();  // no such service
      return;
    }
    if (state != State::Connected) return;
    flush.swap(queued);
    sock = socket;
    // Taken before `mutex` is released, so no later send can overtake the queued ones.
    w = std::unique_lock<std::mutex>(writeMutex);
  }
  bool ok = true;
  std::vector<std::function<void()>> barriers;
  for (const Outgoing& out : flush) {
    if (out.barrier) {
      barriers.push_back(out.barrier);
      continue;
    }
    if (!ok) continue;
    ok = wire::forEachPacket(out.encoded, [&](std::span<const uint8_t> p, bool first) {
      return io::sendPacket(sock->fd, p,
                            first ? std::span<const int>(out.encoded.fds) : std::span<const int>());
    });
  }
  w.unlock();
  if (!barriers.empty()) {
    std::lock_guard lock(mutex);
    for (auto& b : barriers) targetLocked()->async(std::move(b));
  }
  if (!ok) readerDecides(sock);
}

void ConnectionCore::cancel() {
  std::lock_guard lock(mutex);
  if (cancelled) return;
  cancelled = true;
  becomeInvalidLocked();
}

void ConnectionCore::refuse() {
  wire::Encoded notice;
  wire::encode(wire::Kind::Refused, 0, Object(), &notice);
  std::shared_ptr<Socket> sock;
  {
    std::lock_guard lock(mutex);
    if (cancelled) return;
    sock = socket;
  }
  if (sock) {
    std::lock_guard w(writeMutex);
    wire::forEachPacket(notice, [&](std::span<const uint8_t> p, bool) {
      return io::sendPacket(sock->fd, p, {});
    });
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
    out.keepAlive = message;
    origin->enqueue(std::move(out), nullptr, 0);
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
  std::lock_guard lock(core_->mutex);
  return core_->peer;
}

const std::string& Connection::name() const { return core_->name; }

}  // namespace nv::xpc
