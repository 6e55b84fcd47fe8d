#include "Helper/HelperService.h"

#include "Platform/CodeSign/code.h"
#include "Platform/Log/log.h"

namespace nv::helper {

std::string nuvroClientCodeRequirement(std::string_view teamID, std::string_view appIdentifier) {
  return "identifier \"" + std::string(appIdentifier) +
         "\" and anchor apple generic and certificate leaf[subject.OU] = \"" +
         std::string(teamID) + "\"";
}

bool CodeSignClientValidator::isAuthorized(const xpc::AuditToken& token) {
  if (!token.valid()) return false;
  std::string error;
  return nv::codesign::validatePeer(token.pid, token.startTime, requirement_, &error);
}

bool HelperService::shouldAcceptNewConnection(
    const std::shared_ptr<xpc::ObjectConnection>& connection) {
  const xpc::AuditToken token = connection->auditToken();
  if (!validator_->isAuthorized(token)) {
    nv::log::nslog("nuvro-helper: rejected unauthorized client pid=%d",
                   static_cast<int>(connection->processIdentifier()));
    return false;
  }
  connection->setExportedInterface(nuvroHelperInterface());
  connection->setExportedObject(exportNuvroHelper(makeHandler_(token)));
  connection->resume();
  return true;
}

}  // namespace nv::helper
