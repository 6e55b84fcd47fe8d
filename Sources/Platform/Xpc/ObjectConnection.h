// NSXPCConnection-style connections: a remote proxy that calls methods of the peer's exported
// object, an exported object that the peer calls, and interruption and invalidation handlers.
// Built on Connection (one private serial queue per connection, on the shared pool threads), so the event rules are the
// C layer's: interruption = the peer went away (a client's next call connects again),
// invalidation = over for good (invalidate(), refused by the listener, no such service, or an
// accepted connection whose client left); it comes last and releases the handlers.
//
// Every call with a reply block ends exactly once: in its reply block, or in the error handler
// of the proxy it was sent through (connection interrupted or invalid, refused call, a reply
// that does not fit the remote interface, or a callee that dropped the reply).
//
// A resumed connection keeps itself alive until it is invalidated (as the platform does), so a
// listener's delegate need not keep the connections it accepts.
//
// Thread contract: every member may be called from any thread; exported methods, reply blocks,
// error handlers and the interruption and invalidation handlers run on the connection's queue.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Platform/Dispatch/Queue.h"
#include "Platform/Xpc/XpcInterface.h"
#include "Platform/Xpc/audit_token.h"
#include "Platform/Xpc/xpc_connection.h"

namespace nv::xpc {

struct CallError {
  enum class Kind {
    Interrupted,   // the peer went away before the reply
    Invalid,       // the connection is over (or never existed)
    BadCall,       // not in the remote interface, or arguments that do not fit it (not sent)
    BadReply,      // the callee refused the call, dropped the reply, or replied the wrong types
  };
  Kind kind;
  std::string description;
};

class ObjectConnection;

// Sends calls through one connection; its error handler (optional) receives the failure of
// every call made through it that has a reply block.
class RemoteProxy {
 public:
  using ReplyBlock = std::function<void(const Args&)>;
  using ErrorHandler = std::function<void(const CallError&)>;

  // Sends `selector` with `args`. Methods with a reply: `reply` or the error handler runs once.
  // One-way methods: `reply` is ignored and nothing reports a failure.
  void call(std::string_view selector, Args args, ReplyBlock reply = {}) const;

 private:
  friend class ObjectConnection;
  std::shared_ptr<ObjectConnection> connection_;
  ErrorHandler onError_;
};

class ObjectConnection : public std::enable_shared_from_this<ObjectConnection> {
 public:
  // A client of Mach service `name` (kConnectionPrivileged: the system domain only).
  static std::shared_ptr<ObjectConnection> connectToService(std::string_view name,
                                                            uint64_t flags = 0);
  // A client of an explicit socket path (tools and tests).
  static std::shared_ptr<ObjectConnection> connectToPath(const std::filesystem::path& path);
  // Wraps a connection accepted by a listener (ObjectListener does this).
  static std::shared_ptr<ObjectConnection> accepted(std::shared_ptr<Connection> connection);

  ~ObjectConnection();
  ObjectConnection(const ObjectConnection&) = delete;
  ObjectConnection& operator=(const ObjectConnection&) = delete;

  // Configuration, before resume().
  void setRemoteInterface(Interface interface);
  void setExportedInterface(Interface interface);
  void setExportedObject(std::shared_ptr<ExportedObject> object);
  void setInterruptionHandler(std::function<void()> handler);
  void setInvalidationHandler(std::function<void()> handler);
  // A check run on the connection's queue before each call of the exported object (a service
  // checks every request at its sender, not only the connection when it came). A call it fails
  // is refused unrun and the connection is invalidated.
  void setCallCheck(std::function<bool()> check);

  // A proxy for calls to the peer; `onError` gets every failure of its calls.
  RemoteProxy remoteProxy(RemoteProxy::ErrorHandler onError = {});

  void resume();
  // Ends the connection: pending calls fail (Invalid), the invalidation handler runs last.
  void invalidate();
  // Runs `barrier` on the connection's queue once every call sent before has left.
  void scheduleSendBarrier(std::function<void()> barrier);

  AuditToken auditToken() const { return connection_->auditToken(); }
  // See Connection::peerUnchanged.
  bool peerUnchanged(std::string* why = nullptr) const { return connection_->peerUnchanged(why); }
  pid_t processIdentifier() const { return connection_->pid(); }
  const std::shared_ptr<dispatch::Queue>& queue() const { return queue_; }

 private:
  friend class RemoteProxy;
  explicit ObjectConnection(std::shared_ptr<Connection> connection);
  void onEvent(const Object& event);
  void onCall(const Object& message);
  void send(std::string_view selector, Args args, RemoteProxy::ReplyBlock reply,
            const RemoteProxy::ErrorHandler& onError);

  const std::shared_ptr<Connection> connection_;
  const std::shared_ptr<dispatch::Queue> queue_;
  // Set before resume(); the handlers are dropped once the invalidation handler has run.
  mutable std::mutex mutex_;
  Interface remote_;
  Interface exported_;
  std::shared_ptr<ExportedObject> object_;
  std::function<void()> onInterrupted_;
  std::function<void()> onInvalidated_;
  std::function<bool()> callCheck_;
  bool resumed_ = false;
};

}  // namespace nv::xpc
