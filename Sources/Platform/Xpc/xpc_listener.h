// The listening side of a Mach service: accepts connections on the service's socket and hands
// each one, not yet resumed, to the connection handler on the listener's queue. The handler
// configures it (target queue, event handler) and resumes it to accept it; dropping it without
// resuming refuses it (the client then sees the invalid event).
//
// Socket activation: when NUVRO_XPC_SOCKETS ("name1=fd1,name2=fd2") names the service, the
// listener takes over that descriptor, which the service manager has already bound and put in
// listening state; connections waiting in its backlog are accepted then. Otherwise the listener
// binds servicePath(name, domain) itself: parent folders are created, a stale socket file is
// replaced (one where a listener still answers is not: creation fails, "service in use"), and
// the socket file is made connectable by every user (who may talk to a service is
// decided by checking the peer's audit token, not by file modes).
//
// Connections are accepted on the transport's reactor; a peer over a connection cap (see
// peer_limits.h) is refused there and never reaches the handler.
//
// Thread contract: every member may be called from any thread; the handler runs on the queue.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Dispatch/Queue.h"
#include "Platform/Xpc/peer_limits.h"
#include "Platform/Xpc/service_path.h"
#include "Platform/Xpc/xpc_connection.h"

namespace nv::xpc {

class Listener {
 public:
  using ConnectionHandler = std::function<void(std::shared_ptr<Connection>)>;

  // A listener for Mach service `name` in `domain` (default: the system domain for root, else the
  // caller's GUI domain). null when the socket can neither be taken over nor bound; *error (if
  // given) then says why. `queue` null: a private serial queue.
  static std::shared_ptr<Listener> createMachService(std::string_view name,
                                                     std::shared_ptr<dispatch::Queue> queue,
                                                     std::optional<Domain> domain = std::nullopt,
                                                     std::string* error = nullptr);

  // A listener bound to an explicit socket path (tools and tests).
  static std::shared_ptr<Listener> createForPath(const std::filesystem::path& path,
                                                 std::shared_ptr<dispatch::Queue> queue,
                                                 std::string* error = nullptr);

  // Cancels.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Before resume().
  void setConnectionHandler(ConnectionHandler handler);
  // What each peer may make this service hold (peer_limits.h); defaults otherwise.
  void setPeerLimits(const PeerLimits& limits);

  // Starts accepting. Once only.
  void resume();

  // Stops accepting and closes the listening descriptor (a socket file it bound is removed).
  // Connections already accepted are not affected. Idempotent.
  void cancel();

  const std::string& name() const { return name_; }
  // The listening socket's path ("" when taken over from the service manager).
  const std::filesystem::path& path() const { return path_; }

 private:
  struct State;
  Listener(std::string name, std::filesystem::path path, int fd, bool ownsPath,
           std::shared_ptr<dispatch::Queue> queue);
  std::string name_;
  std::filesystem::path path_;
  std::shared_ptr<State> state_;
};

// The descriptor NUVRO_XPC_SOCKETS names for `name`, or -1. Any thread.
int activatedSocket(std::string_view name);

}  // namespace nv::xpc
