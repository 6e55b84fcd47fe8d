#include "Platform/Privacy/permission_client.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "Platform/Xpc/ObjectConnection.h"

namespace nv::privacy {

namespace {

// The first answer wins: the reply, or the proxy's error.
struct Answer {
  std::function<void(MicrophoneStatus)> done;
  std::atomic<bool> given{false};
  void fire(MicrophoneStatus status) {
    if (!given.exchange(true)) done(status);
  }
};

}  // namespace

xpc::Interface permissionInterface() {
  xpc::Interface interface;
  interface.method(kRequestMicrophoneSelector, {}, std::vector<xpc::ArgType>{xpc::ArgType::Int64});
  interface.method(kMicrophoneStatusSelector, {xpc::ArgType::String},
                   std::vector<xpc::ArgType>{xpc::ArgType::Int64});
  return interface;
}

MicrophoneStatus currentMicrophoneStatus(std::string_view appId) {
  auto answer = std::make_shared<std::promise<MicrophoneStatus>>();
  auto once = std::make_shared<Answer>();
  once->done = [answer](MicrophoneStatus s) { answer->set_value(s); };
  std::shared_ptr<xpc::ObjectConnection> connection =
      xpc::ObjectConnection::connectToService(kPermissionService, xpc::kConnectionPrivileged);
  connection->setRemoteInterface(permissionInterface());
  connection->resume();
  xpc::RemoteProxy proxy = connection->remoteProxy(
      [once](const xpc::CallError&) { once->fire(MicrophoneStatus::notDetermined); });
  proxy.call(kMicrophoneStatusSelector, {xpc::Object::string(std::string(appId))},
             [once](const xpc::Args& reply) {
               const int64_t raw = reply.at(0).int64Value();
               once->fire(raw >= 0 && raw <= 3 ? static_cast<MicrophoneStatus>(raw)
                                               : MicrophoneStatus::notDetermined);
             });
  std::future<MicrophoneStatus> status = answer->get_future();
  const bool ready = status.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  connection->invalidate();
  return ready ? status.get() : MicrophoneStatus::notDetermined;
}

void requestMicrophoneAccess(std::function<void(MicrophoneStatus)> done) {
  auto once = std::make_shared<Answer>();
  once->done = std::move(done);
  std::shared_ptr<xpc::ObjectConnection> connection =
      xpc::ObjectConnection::connectToService(kPermissionService, xpc::kConnectionPrivileged);
  connection->setRemoteInterface(permissionInterface());
  connection->resume();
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

}  // namespace nv::privacy
