#include "Helper/HelperService.h"

#include "Platform/Log/log.h"
#include "Platform/Xpc/peer_check.h"

namespace nv::helper {

std::string nuvroClientCodeRequirement(std::string_view teamID, std::string_view appIdentifier) {
  return "identifier \"" + std::string(appIdentifier) +
         "\" and anchor apple generic and certificate leaf[subject.OU] = \"" +
         std::string(teamID) + "\"";
}

bool CodeSignClientValidator::isAuthorized(const xpc::ObjectConnection& connection) {
  if (!connection.auditToken().valid()) return false;
  std::string error;
  return nv::xpc::checkPeer(connection, requirement_, &error);
}

bool HelperService::shouldAcceptNewConnection(
    const std::shared_ptr<xpc::ObjectConnection>& connection) {
  const xpc::AuditToken token = connection->auditToken();
  if (!validator_->isAuthorized(*connection)) {
    nv::log::nslog("nuvro-helper: rejected unauthorized client pid=%d",
                   static_cast<int>(connection->processIdentifier()));
    return false;
  }
  connection->setExportedInterface(nuvroHelperInterface());
  connection->setExportedObject(exportNuvroHelper(makeHandler_(token)));
  // Every request is checked at its sender too: the client may have exec'ed or been injected
  // since it connected (its signature was checked then; the app removes its own bundle before
  // its last call, so the file is not read again).
  std::weak_ptr<xpc::ObjectConnection> weak = connection;
  connection->setCallCheck([weak] {
    auto c = weak.lock();
    std::string error;
    if (c && nv::xpc::checkPeerUnchanged(*c, &error)) return true;
    nv::log::nslog("nuvro-helper: refused a request of a client that changed pid=%d",
                   c ? static_cast<int>(c->processIdentifier()) : 0);
    return false;
  });
  connection->resume();
  return true;
}

}  // namespace nv::helper
