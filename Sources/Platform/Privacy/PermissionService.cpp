#include "Platform/Privacy/PermissionService.h"

#include <fstream>

#include "Platform/CodeSign/code.h"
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
  const MicrophoneStatus stored = microphoneStatus(appId, user);
  if (stored != MicrophoneStatus::notDetermined) return stored;
  const MicrophoneStatus decided =
      agent_->ask(user, appId) ? MicrophoneStatus::authorized : MicrophoneStatus::denied;
  if (!setMicrophoneStatus(appId, user, decided)) {
    log::defaultLog().error("privacyd: cannot store the microphone answer for uid %u", user);
  }
  return decided;
}

bool PermissionService::shouldAcceptNewConnection(
    const std::shared_ptr<xpc::ObjectConnection>& connection) {
  const xpc::AuditToken token = connection->auditToken();
  codesign::Code code;
  if (codesign::Code::copyGuest(token.pid, token.startTime, &code) != codesign::kStatusOk)
    return false;
  std::string description;
  codesign::SigningInfo info;
  const codesign::TrustStore trust = codesign::TrustStore::load();
  if (codesign::checkValidity(code, nullptr, trust, &description, &info) != codesign::kStatusOk) {
    log::defaultLog().info("privacyd: refused pid %d: %s", token.pid, description);
    return false;
  }
  const std::string appId = info.directory.identifier;
  const uid_t user = token.euid;
  std::weak_ptr<PermissionService> weak = weak_from_this();
  auto methods = std::make_shared<xpc::MethodTable>();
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
