/*
 * Puts the object layer on top of a Listener: the factories create one, setDelegate wraps what it
 * accepts in ObjectConnections for the delegate to judge, and resume and invalidate pass through
 * to it.
 */
#include "Platform/Xpc/ObjectListener.h"

#include "Platform/Xpc/xpc_listener.h"

namespace nv::xpc {

ObjectListener::ObjectListener(std::shared_ptr<Listener> listener)
    : listener_(std::move(listener)) {}

std::shared_ptr<ObjectListener> ObjectListener::forService(std::string_view name,
                                                           std::optional<Domain> domain,
                                                           std::string* error) {
  auto l = Listener::createMachService(name, nullptr, domain, error);
  if (!l) return nullptr;
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<ObjectListener>(new ObjectListener(std::move(l)));
}

std::shared_ptr<ObjectListener> ObjectListener::forPath(const std::filesystem::path& path,
                                                        std::string* error) {
  auto l = Listener::createForPath(path, nullptr, error);
  if (!l) return nullptr;
  return std::shared_ptr<ObjectListener>(new ObjectListener(std::move(l)));
}

void ObjectListener::setDelegate(std::shared_ptr<ListenerDelegate> delegate) {
  delegate_ = delegate;
  // The lambda holds its own reference to the delegate and not `this`, so it never reads delegate_
  // from the listener's queue. With a null delegate each connection is refused. An accepted one
  // outlives `oc` because the delegate has resumed it.
  listener_->setConnectionHandler([delegate](std::shared_ptr<Connection> c) {
    auto oc = ObjectConnection::accepted(std::move(c));
    if (!delegate || !delegate->shouldAcceptNewConnection(oc)) {
      // Refused: the wrapped connection was never resumed, so dropping it refuses the client.
      return;
    }
  });
}

void ObjectListener::setPeerLimits(const PeerLimits& limits) { listener_->setPeerLimits(limits); }

void ObjectListener::resume() { listener_->resume(); }

void ObjectListener::invalidate() {
  listener_->cancel();
  delegate_.reset();
}

}  // namespace nv::xpc
