// Internal to the XPC stand-in: the shared state of one connection, kept alive by the
// Connection handle, its reader thread and work queued for it.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Dispatch/Queue.h"
#include "Platform/Xpc/audit_token.h"
#include "Platform/Xpc/wire.h"
#include "Platform/Xpc/xpc_connection.h"

namespace nv::xpc {

// A connected socket and the eventfd that wakes its reader. Closed when the last user (the
// core, the reader, a writer in the middle of a send) lets go.
struct Socket {
  Socket(int f, int w) : fd(f), wakeFd(w) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
    if (wakeFd >= 0) ::close(wakeFd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd;
  int wakeFd;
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
  };

  // Set at creation.
  std::string name;
  std::vector<std::filesystem::path> candidates;  // client: socket paths tried in order
  bool serverSide = false;

  // Everything below is guarded by `mutex`.
  std::mutex mutex;
  State state = State::Suspended;
  bool resumed = false;
  bool cancelled = false;
  bool finalPosted = false;  // the invalid event has been queued: no event after it
  std::shared_ptr<Socket> socket;
  uint64_t generation = 0;  // which socket the reader thread belongs to
  std::shared_ptr<dispatch::Queue> target;
  Connection::EventHandler handler;
  std::map<uint64_t, Pending> pending;
  uint64_t nextId = 1;
  std::vector<Outgoing> queued;  // sent before resume()
  AuditToken peer;

  // Serialises writers, so that the packets of two messages never mix. Taken after `mutex`
  // when both are needed, never the other way round.
  std::mutex writeMutex;

  // --- called with `mutex` held ---
  bool connectLocked();
  void startReaderLocked();
  void dropSocketLocked();
  void postEventLocked(const Object& event);
  void failPendingLocked(const Object& error);
  void becomeInvalidLocked();
  void peerGoneLocked();
  std::shared_ptr<dispatch::Queue> targetLocked();

  // --- any thread, `mutex` not held ---
  void readLoop(std::shared_ptr<Socket> sock, uint64_t gen);
  void deliver(wire::Decoded&& message, uint64_t gen);
  void peerGone(uint64_t gen);
  // Writes one encoded message (or runs a barrier's turn); on failure see readerDecides.
  void write(const std::shared_ptr<Socket>& sock, const Outgoing& out);
  void readerDecides(const std::shared_ptr<Socket>& sock);
  // Sends the "refused" notice and closes (a listener that did not accept the connection).
  void refuse();
  void cancel();
  void resume();
  void enqueue(Outgoing&& out, Pending* pendingReply, uint64_t id);
};

}  // namespace nv::xpc
