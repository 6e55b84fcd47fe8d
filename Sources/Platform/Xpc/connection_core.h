// Internal to the XPC stand-in: the shared state of one connection, kept alive by the
// Connection handle, work queued for it and the reactor's pending waits.
//
// Data flow: the reactor thread reads packets, rebuilds messages (bounded by PeerLimits),
// and hands each to the target queue as an event, or to the waiting reply handler; sends from
// any thread append to the outgoing queue, which the reactor writes as the peer makes room.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Dispatch/Queue.h"
#include "Platform/Host/peer_caps.h"
#include "Platform/Host/process_pin.h"
#include "Platform/Xpc/audit_token.h"
#include "Platform/Xpc/peer_limits.h"
#include "Platform/Xpc/wire.h"
#include "Platform/Xpc/xpc_connection.h"

namespace nv::xpc {

// The limits of one listener (or of all client connections of the process) and what its
// connections hold against them. Any thread.
struct ServiceBudget {
  explicit ServiceBudget(PeerLimits l)
      : limits(l),
        connections(host::PeerCaps{l.maxConnectionsPerUid, l.maxConnectionsPerPid,
                                   l.maxConnections}) {}
  const PeerLimits limits;
  host::PeerCounter connections;      // slots of accepted connections
  std::atomic<uint64_t> buffered{0};  // received bytes held for all peers but root's

  // The counter of received bytes held for all peers of `uid`, shared by its connections (and
  // gone with the last of them).
  std::shared_ptr<std::atomic<uint64_t>> bytesOfUid(uid_t uid);

  // The budget every client connection of this process shares.
  static const std::shared_ptr<ServiceBudget>& clients();

 private:
  std::mutex uidMutex_;
  std::map<uid_t, std::weak_ptr<std::atomic<uint64_t>>> uids_;
};

// Received bytes held for one peer: its message still arriving and its messages not yet
// handled; with the counter of its uid (null for client connections) and whether the listener's
// total counts them (not for root). Any thread.
struct PeerBytes {
  std::atomic<uint64_t> held{0};
  std::shared_ptr<std::atomic<uint64_t>> ofUid;
  bool inTotal = true;

  // Claims `n` bytes everywhere they count; false when that took a share over its limit (the
  // claim stays, to be given back as usual).
  bool claim(ServiceBudget& budget, uint64_t n);
  void giveBack(ServiceBudget& budget, uint64_t n);
};

struct ConnectionCore;

// One received message's claim on the budgets (its bytes) and, when counted, on the peer's
// pending work. Released once: when the message has been handled (a request: answered, or
// dropped unanswered), or when the last holder lets go. Any thread.
struct WorkToken {
  WorkToken(std::weak_ptr<ConnectionCore> c, std::shared_ptr<ServiceBudget> b,
            std::shared_ptr<PeerBytes> p, uint64_t n, bool counts)
      : core(std::move(c)), budget(std::move(b)), peer(std::move(p)), bytes(n), counted(counts) {}
  ~WorkToken() { release(); }
  WorkToken(const WorkToken&) = delete;
  WorkToken& operator=(const WorkToken&) = delete;
  void release();

  std::weak_ptr<ConnectionCore> core;
  std::shared_ptr<ServiceBudget> budget;
  std::shared_ptr<PeerBytes> peer;
  uint64_t bytes;
  bool counted;
  std::atomic<bool> released{false};
};

// A connected socket, registered with the reactor. The descriptor closes when the last user
// (the core, a pending reactor wait) lets go. `desc`, `assembler` and `partial` are touched
// only on the reactor thread.
struct Socket {
  Socket(int fd, std::shared_ptr<ServiceBudget> budget, std::shared_ptr<void> slot);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  const int fd;
  asio::posix::stream_descriptor desc;
  asio::steady_timer arrival;  // the deadline of the message still arriving
  wire::Assembler assembler;
  uint64_t partial = 0;  // bytes reserved for the message still arriving
  uint64_t started = 0;  // messages begun, so a deadline knows the message it was set for
  const std::shared_ptr<ServiceBudget> budget;
  const std::shared_ptr<PeerBytes> peerBytes = std::make_shared<PeerBytes>();
  const std::shared_ptr<void> slot;  // the listener's connection slot (accepted connections)
};

struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
  enum class State { Suspended, Connected, Interrupted, Invalid };

  struct Pending {
    std::shared_ptr<dispatch::Queue> queue;  // null for a synchronous wait
    Connection::ReplyHandler handler;
    std::shared_ptr<std::promise<Object>> sync;
  };

  struct Outgoing {
    wire::Encoded encoded;
    Object keepAlive;  // owns the descriptors named in `encoded`
    std::function<void()> barrier;  // set instead of a message for sendBarrier
    size_t sent = 0;  // body bytes already handed to the kernel
  };

  // Set at creation.
  std::string name;
  std::vector<std::filesystem::path> candidates;  // client: socket paths tried in order
  bool serverSide = false;
  std::shared_ptr<ServiceBudget> budget = ServiceBudget::clients();
  // Accepted connections: the process that connected, pinned before it was welcomed. Every
  // packet must come from it (the kernel's credentials on each packet say who sent it).
  std::shared_ptr<host::ProcessPin> pin;

  // Everything below is guarded by `mutex`.
  std::mutex mutex;
  State state = State::Suspended;
  bool resumed = false;
  bool cancelled = false;
  bool finalPosted = false;  // the invalid event has been queued: no event after it
  std::shared_ptr<Socket> socket;
  uint64_t generation = 0;  // which socket the reactor's work belongs to
  std::shared_ptr<dispatch::Queue> target;
  Connection::EventHandler handler;
  std::map<uint64_t, Pending> pending;
  std::deque<Outgoing> outgoing;  // in send order; held while suspended
  size_t outgoingBytes = 0;
  bool flushScheduled = false;  // a flush is posted to the reactor or waits for room
  bool welcomed = false;  // client: the listener has pinned us; nothing is sent before
  AuditToken peer;

  // Reactor thread only.
  size_t pendingWork = 0;  // messages delivered and not yet handled
  bool readPaused = false;

  // --- called with `mutex` held ---
  bool connectLocked();
  void startReaderLocked();
  void dropSocketLocked();
  void postEventLocked(const Object& event, std::shared_ptr<WorkToken> work = nullptr);
  void failPendingLocked(const Object& error);
  void becomeInvalidLocked();
  void peerGoneLocked();
  void scheduleFlushLocked();
  std::shared_ptr<dispatch::Queue> targetLocked();

  // --- reactor thread ---
  void armRead(const std::shared_ptr<Socket>& sock, uint64_t gen);
  void onReadable(const std::shared_ptr<Socket>& sock, uint64_t gen);
  void flush(const std::shared_ptr<Socket>& sock, uint64_t gen);
  void workDone();

  // --- any thread, `mutex` not held ---
  void deliver(wire::Decoded&& message, uint64_t gen, std::shared_ptr<WorkToken> work);
  void peerGone(uint64_t gen);
  // Sends the "refused" notice and closes (a listener that did not accept the connection).
  void refuse();
  void cancel();
  void resume();
  void enqueue(Outgoing&& out, Pending* pendingReply, uint64_t id);
};

// Sends the one-packet "refused" notice on `fd` without waiting (a fresh socket has room).
void sendRefusedNotice(int fd);
// The same for the "welcome" notice: the listener has pinned the client, which may send now.
void sendWelcomeNotice(int fd);

}  // namespace nv::xpc
