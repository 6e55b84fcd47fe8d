/*
 * Talks to the permission service with one fresh connection per call, one selector sent on it, and
 * the first of reply or error taken as the result through Answer. The two reads block on a promise
 * for up to five seconds and then invalidate the connection themselves; the two asynchronous calls
 * return at once and leave that to their handlers. Failures collapse into an ordinary value
 * (notDetermined, denied, false or an empty map), so a caller cannot tell them from a real answer
 * of that value.
 */
#include "Platform/Privacy/permission_client.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>

#include "Platform/Xpc/ObjectConnection.h"

namespace nv::privacy {

namespace {

// The first answer wins: the reply, or the proxy's error.
template <typename T>
struct Answer {
  std::function<void(T)> done;
  std::atomic<bool> given{false};
  void fire(T value) {
    // exchange() returns the old flag, so only the first caller sees false and runs done, even
    // with two threads racing. The blocking reads depend on this: a second set_value() on their
    // promise would throw.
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

// Both ends use this table: the client as its remote interface, the service as its exported one.
// Changing a selector's argument or reply types here changes both sides.
xpc::Interface permissionInterface() {
  xpc::Interface interface;
  interface.method(kRequestMicrophoneSelector, {}, std::vector<xpc::ArgType>{xpc::ArgType::Int64});
  interface.method(kMicrophoneStatusSelector, {xpc::ArgType::String},
                   std::vector<xpc::ArgType>{xpc::ArgType::Int64});
  interface.method(kSetMicrophoneDecisionSelector, {xpc::ArgType::String, xpc::ArgType::Int64},
                   std::vector<xpc::ArgType>{xpc::ArgType::Bool});
  interface.method(kMicrophoneDecisionsSelector, {},
                   std::vector<xpc::ArgType>{xpc::ArgType::String});
  return interface;
}

MicrophoneStatus currentMicrophoneStatus(std::string_view appId) {
  // Shared with the handlers, so a reply that comes after the timeout still finds a live promise,
  // though nobody reads it any more.
  auto answer = std::make_shared<std::promise<MicrophoneStatus>>();
  auto once = std::make_shared<Answer<MicrophoneStatus>>();
  once->done = [answer](MicrophoneStatus s) { answer->set_value(s); };
  std::shared_ptr<xpc::ObjectConnection> connection = connectToPermissionService();
  xpc::RemoteProxy proxy = connection->remoteProxy(
      [once](const xpc::CallError&) { once->fire(MicrophoneStatus::notDetermined); });
  proxy.call(kMicrophoneStatusSelector, {xpc::Object::string(std::string(appId))},
             [once](const xpc::Args& reply) {
               const int64_t raw = reply.at(0).int64Value();
               // Only the four raw values of MicrophoneStatus are cast: 2 becomes denied, while 7
               // or -1 becomes notDetermined.
               once->fire(raw >= 0 && raw <= 3 ? static_cast<MicrophoneStatus>(raw)
                                               : MicrophoneStatus::notDetermined);
             });
  std::future<MicrophoneStatus> status = answer->get_future();
  const bool ready = status.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  connection->invalidate();
  // get() would block without limit on an unanswered promise, so it is called only when the wait
  // succeeded.
  return ready ? status.get() : MicrophoneStatus::notDetermined;
}

void requestMicrophoneAccess(std::function<void(MicrophoneStatus)> done) {
  auto once = std::make_shared<Answer<MicrophoneStatus>>();
  once->done = std::move(done);
  std::shared_ptr<xpc::ObjectConnection> connection = connectToPermissionService();
  // No time limit here, because the service may be waiting for the user to answer. Both handlers
  // hold the connection, as this function returns before either of them has to run.
  xpc::RemoteProxy proxy = connection->remoteProxy([once, connection](const xpc::CallError&) {
    once->fire(MicrophoneStatus::denied);
    connection->invalidate();
  });
  proxy.call(kRequestMicrophoneSelector, {}, [once, connection](const xpc::Args& reply) {
    const int64_t raw = reply.at(0).int64Value();
    // Out of range counts as denied here, unlike in currentMicrophoneStatus().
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
               // False also arrives as a normal reply, when the service turns down the caller or
               // the status or cannot store it; the error handler covers the case without a reply.
               once->fire(reply.at(0).boolValue());
               connection->invalidate();
             });
}

std::map<std::string, MicrophoneStatus> currentMicrophoneDecisions() {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto once = std::make_shared<Answer<std::string>>();
  once->done = [answer](std::string s) { answer->set_value(std::move(s)); };
  std::shared_ptr<xpc::ObjectConnection> connection = connectToPermissionService();
  xpc::RemoteProxy proxy =
      connection->remoteProxy([once](const xpc::CallError&) { once->fire(std::string()); });
  proxy.call(kMicrophoneDecisionsSelector, {},
             [once](const xpc::Args& reply) { once->fire(reply.at(0).stringValue()); });
  std::future<std::string> text = answer->get_future();
  const bool ready = text.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  connection->invalidate();
  std::map<std::string, MicrophoneStatus> decisions;
  if (!ready) return decisions;
  std::istringstream lines(text.get());
  int64_t raw = 0;
  std::string appId;
  // For "3 com.nuvro.app" the number read stops at the space, std::ws skips it and getline takes
  // the rest of the line, giving authorized for com.nuvro.app. An identifier with inner spaces
  // therefore stays whole. Text that does not start with a number ends the loop, and so does the
  // empty text of a failed call.
  while (lines >> raw && std::getline(lines >> std::ws, appId)) {
    if (raw >= 0 && raw <= 3 && !appId.empty())
      decisions[appId] = static_cast<MicrophoneStatus>(raw);
  }
  return decisions;
}

}  // namespace nv::privacy
