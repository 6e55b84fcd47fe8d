// NSXPCListener-style listener for the object layer: every new connection is offered to the
// delegate, which may look at its audit token before accepting or refusing it.
//
// Thread contract: every member may be called from any thread; the delegate runs on the
// listener's queue.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Xpc/ObjectConnection.h"
#include "Platform/Xpc/peer_limits.h"
#include "Platform/Xpc/service_path.h"

namespace nv::xpc {

class ListenerDelegate {
 public:
  virtual ~ListenerDelegate() = default;
  // On the listener's queue, for each new connection (not resumed). To accept: configure it
  // (exported interface and object, handlers), resume it and answer true. Answering false
  // refuses it: the client is invalidated and none of its calls is delivered. The connection's
  // audit token is available here.
  virtual bool shouldAcceptNewConnection(const std::shared_ptr<ObjectConnection>& connection) = 0;
};

class Listener;

class ObjectListener {
 public:
  // As Listener::createMachService; null (with *error) when the socket cannot be had.
  static std::shared_ptr<ObjectListener> forService(std::string_view name,
                                                    std::optional<Domain> domain = std::nullopt,
                                                    std::string* error = nullptr);
  static std::shared_ptr<ObjectListener> forPath(const std::filesystem::path& path,
                                                 std::string* error = nullptr);

  // Kept until the listener is invalidated. Before resume().
  void setDelegate(std::shared_ptr<ListenerDelegate> delegate);
  // What each peer may make this service hold (peer_limits.h). Before resume().
  void setPeerLimits(const PeerLimits& limits);
  void resume();
  void invalidate();

 private:
  explicit ObjectListener(std::shared_ptr<Listener> listener);
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<ListenerDelegate> delegate_;
};

}  // namespace nv::xpc
