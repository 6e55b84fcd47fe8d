#include "Platform/Privacy/permission_client.h"

#include <atomic>
#include <memory>

#include "Platform/Xpc/ObjectConnection.h"

namespace nv::privacy {

namespace {

// The first answer wins: the reply, or the proxy's error.
template <typename T>
struct Answer {
  std::function<void(T)> done;
  std::atomic<bool> given{false};
  void fire(T value) {
    if (!given.exchange(true)) done(value);
  }
};

std::shared_ptr<xpc::ObjectConnection> connectToPermissionService() {
  std::shared_ptr<xpc::ObjectConnection> connection =
      xpc::ObjectConnection::connectToService(kPermissionService, xpc::kConnectionPrivileged);
  connection->setRemoteInterface(permissionInterface());
  connection->resume();
  return connection;
}

}  // namespace

xpc::Interface permissionInterface() {
  xpc::Interface interface;
  interface.method(kRequestMicrophoneSelector, {}, std::vector<xpc::ArgType>{xpc::ArgType::Int64});
  interface.method(kSetMicrophoneDecisionSelector, {xpc::ArgType::String, xpc::ArgType::Int64},
                   std::vector<xpc::ArgType>{xpc::ArgType::Bool});
  return interface;
}

void requestMicrophoneAccess(std::function<void(MicrophoneStatus)> done) {
  auto once = std::make_shared<Answer<MicrophoneStatus>>();
  once->done = std::move(done);
  std::shared_ptr<xpc::ObjectConnection> connection = connectToPermissionService();
  xpc::RemoteProxy proxy = connection->remoteProxy([once, connection](const xpc::CallError&) {
    once->fire(MicrophoneStatus::denied);
    connection->invalidate();
  });
  proxy.call(kRequestMicrophoneSelector, {}, [once, connection](const xpc::Args& reply) {
    const int64_t raw = reply.at(0).int64Value();
    once->fire(raw >= 0 && raw <= 3 ? static_cast<MicrophoneStatus>(raw)
                                    : MicrophoneStatus::denied);
    connection->invalidate();
  });
}

void setMicrophoneDecision(const std::string& appId, MicrophoneStatus status,
                           std::function<void(bool)> done) {
  auto once = std::make_shared<Answer<bool>>();
  once->done = std::move(done);
  std::shared_ptr<xpc::ObjectConnection> connection = connectToPermissionService();
  xpc::RemoteProxy proxy = connection->remoteProxy([once, connection](const xpc::CallError&) {
    once->fire(false);
    connection->invalidate();
  });
  proxy.call(kSetMicrophoneDecisionSelector,
             {xpc::Object::string(appId), xpc::Object::int64(static_cast<int64_t>(status))},
             [once, connection](const xpc::Args& reply) {
               once->fire(reply.at(0).boolValue());
               connection->invalidate();
             });
}

}  // namespace nv::privacy
