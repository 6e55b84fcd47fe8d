#include "Platform/Privacy/PermissionService.h"

#include <fstream>

#include "Platform/CodeSign/code.h"
#include "Platform/Host/process_integrity.h"
#include "Platform/Log/log.h"
#include "Platform/Privacy/permission_client.h"
#include "Platform/SysRoot/sysroot.h"

namespace nv::privacy {

bool SettingConsentAgent::ask(uid_t, const std::string&) {
  std::ifstream in(sysroot::resolve("/etc/nuvro-privacy/consent"));
  std::string word;
  in >> word;
  return word == "allow";
}

MicrophoneStatus PermissionService::answer(uid_t user, const std::string& appId) {
  {
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [&] { return asking_.count(user) == 0; });
    const MicrophoneStatus stored = microphoneStatus(appId, user);
    if (stored != MicrophoneStatus::notDetermined) return stored;
    asking_.insert(user);
  }
  const MicrophoneStatus decided =
      agent_->ask(user, appId) ? MicrophoneStatus::authorized : MicrophoneStatus::denied;
  if (!setMicrophoneStatus(appId, user, decided)) {
    log::defaultLog().error("privacyd: cannot store the microphone answer for uid %u", user);
  }
  {
    std::lock_guard lock(mutex_);
    asking_.erase(user);
  }
  answered_.notify_all();
  return decided;
}

namespace {

// The signed identifier of the connection's sender: the process that connected, still running the
// program it ran then, validly signed by a trusted signer and showing no injected code. "" when
// it cannot be vouched for.
std::string senderIdentifier(const xpc::ObjectConnection& connection) {
  const xpc::AuditToken token = connection.auditToken();
  std::string description;
  if (!connection.peerUnchanged(&description)) {
    log::defaultLog().info("privacyd: refused pid %d: %s", token.pid, description);
    return "";
  }
  codesign::Code code;
  if (codesign::Code::copyGuest(token.pid, token.startTime, &code) != codesign::kStatusOk)
    return "";
  codesign::SigningInfo info;
  const codesign::TrustStore trust = codesign::TrustStore::load();
  if (codesign::checkValidity(code, nullptr, trust, &description, &info) != codesign::kStatusOk) {
    log::defaultLog().info("privacyd: refused pid %d: %s", token.pid, description);
    return "";
  }
  description = host::injectedCodeReason(token.pid);
  // Asked again after the code check (an exec meanwhile); its text is set only on a failure.
  if (description.empty()) connection.peerUnchanged(&description);
  if (!description.empty()) {
    log::defaultLog().info("privacyd: refused pid %d: %s", token.pid, description);
    return "";
  }
  return info.directory.identifier;
}

}  // namespace

bool PermissionService::shouldAcceptNewConnection(
    const std::shared_ptr<xpc::ObjectConnection>& connection) {
  const xpc::AuditToken token = connection->auditToken();
  const std::string appId = senderIdentifier(*connection);
  if (appId.empty()) return false;
  const uid_t user = token.euid;
  // Every request is checked at its sender again: the same signed program must still be asking.
  std::weak_ptr<xpc::ObjectConnection> weakConnection = connection;
  connection->setCallCheck([weakConnection, appId] {
    auto c = weakConnection.lock();
    return c && senderIdentifier(*c) == appId;
  });
  std::weak_ptr<PermissionService> weak = weak_from_this();
  auto methods = std::make_shared<xpc::MethodTable>();
  methods->on(kMicrophoneStatusSelector, [user](const xpc::Args& args, xpc::Reply reply) {
    // The caller's own user only: another user's decisions are not its to read.
    const std::string asked = args.at(0).stringValue();
    reply({xpc::Object::int64(static_cast<int64_t>(microphoneStatus(asked, user)))});
  });
  methods->on(kRequestMicrophoneSelector, [weak, user, appId](const xpc::Args&, xpc::Reply reply) {
    auto self = weak.lock();
    if (!self) return;
    reply({xpc::Object::int64(static_cast<int64_t>(self->answer(user, appId)))});
  });
  connection->setExportedInterface(permissionInterface());
  connection->setExportedObject(methods);
  connection->resume();
  return true;
}

}  // namespace nv::privacy
