// XPC connections over Unix SOCK_SEQPACKET sockets (the C-style interface).
//
// A client connection to a Mach service name is created without touching the system and never
// fails; resume() connects to the service's socket (servicePath): a missing service shows up as
// the invalid event. Events go to the event handler on the target queue, in order:
//   - dictionaries sent by the peer (those sent expecting a reply carry a reply route:
//     Object::createReply(message) makes the reply, send() on this connection sends it);
//   - Object::errorInterrupted(): the peer went away. A client connection stays usable: the next
//     send connects again (and if the service is gone by then: invalid);
//   - Object::errorInvalid(): cancelled locally, refused by the listener, no such service, or (on
//     a connection accepted by a listener) the peer went away. It is always the last event.
// Every reply handler runs exactly once: with the reply, or with the connection error that ended
// the wait (interrupted or invalid), also when the connection dies before the reply comes.
//
// Thread contract: every member may be called from any thread. Handlers run on the queues named
// here, never on the caller's stack. Messages are sent in the order the send calls happen; a
// send never waits for the peer: it queues the message, and the transport's reactor writes it as
// the peer reads. A peer that leaves too much unread is dropped (peer_limits.h): for an accepted
// connection that is the invalid event, for a client the interrupted one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Dispatch/Queue.h"
#include "Platform/Xpc/audit_token.h"
#include "Platform/Xpc/xpc_object.h"

namespace nv::xpc {

struct ConnectionCore;
class Listener;

// Flags of createMachService.
enum : uint64_t {
  kConnectionPrivileged = 1,  // the service is in the system domain (a root launch daemon)
};

class Connection {
 public:
  using EventHandler = std::function<void(const Object&)>;
  using ReplyHandler = std::function<void(const Object&)>;

  // A client connection to the Mach service `name`. Without kConnectionPrivileged the caller's
  // own GUI domain is looked in first, then the system domain (as a user process reaches the
  // system's services); with it, only the system domain. `target` receives the events (null:
  // a private serial queue). Never fails.
  static std::shared_ptr<Connection> createMachService(std::string_view name,
                                                       std::shared_ptr<dispatch::Queue> target,
                                                       uint64_t flags = 0);

  // A client connection to an explicit socket path (tools and tests).
  static std::shared_ptr<Connection> createForPath(const std::filesystem::path& path,
                                                   std::shared_ptr<dispatch::Queue> target);

  // Cancels the connection when it was not cancelled yet (a connection accepted by a listener
  // and never resumed is refused: its peer sees invalid).
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Before resume(): where events (and replies sent without a reply queue) go, and the handler.
  void setTargetQueue(std::shared_ptr<dispatch::Queue> queue);
  void setEventHandler(EventHandler handler);

  // Starts the connection: a client connects (failure: the invalid event), an accepted
  // connection starts receiving. Messages sent before are sent now, in order. Once only.
  void resume();

  // Ends the connection: pending reply handlers get errorInvalid, the event handler gets
  // errorInvalid as its last event (then the handler is released), nothing is sent any more.
  // Idempotent.
  void cancel();

  // Sends a dictionary (or a reply made by Object::createReply for a message received here).
  // Dropped silently on a cancelled or invalid connection, or when the value cannot be encoded.
  void send(const Object& message);

  // Sends a dictionary expecting a reply; `handler` runs once on `replyQueue` (null: the target
  // queue) with the reply or a connection error.
  void sendWithReply(const Object& message, std::shared_ptr<dispatch::Queue> replyQueue,
                     ReplyHandler handler);

  // Sends expecting a reply and waits for it: the reply dictionary, or errorInterrupted /
  // errorInvalid. Must not be called before resume(). Safe on the target queue itself (the
  // reply does not pass through the queue).
  Object sendWithReplySync(const Object& message);

  // Runs `barrier` on the target queue once every message sent before it has been handed to
  // the kernel (or dropped because the connection ended).
  void sendBarrier(std::function<void()> barrier);

  // The peer as the kernel saw it when the connection was made (see audit_token.h). Zero values
  // until a client connection has connected.
  AuditToken auditToken() const;
  pid_t pid() const { return auditToken().pid; }
  uid_t euid() const { return auditToken().euid; }
  gid_t egid() const { return auditToken().egid; }

  // Accepted connections: true while the process that connected (pinned when it was accepted,
  // see Host/process_pin.h) still runs the program it ran then. Every message delivered on an
  // accepted connection was sent by that process after it was pinned (a packet from any other
  // process ends the connection), so a check of the pinned process made when a request is
  // handled is a check of the request's sender. false (with *why) on client connections.
  bool peerUnchanged(std::string* why = nullptr) const;

  // The service name ("" for path connections and accepted ones).
  const std::string& name() const;

 private:
  friend class Listener;
  explicit Connection(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}
  std::shared_ptr<ConnectionCore> core_;
};

}  // namespace nv::xpc
