#include "Platform/Xpc/peer_check.h"

#include <vector>

#include "Platform/CodeSign/code.h"

namespace nv::xpc {
namespace {

template <typename C>
bool check(const C& connection, std::string_view requirementText, std::string* errorText) {
  const AuditToken token = connection.auditToken();
  std::vector<pid_t> holders;
  if (!connection.peerProcesses(&holders)) holders.clear();  // refused below: nobody to vouch for
  return codesign::validatePeerHolders(token.pid, token.startTime, holders, requirementText,
                                       errorText);
}

}  // namespace

bool checkPeer(const Connection& connection, std::string_view requirementText,
               std::string* errorText) {
  return check(connection, requirementText, errorText);
}

bool checkPeer(const ObjectConnection& connection, std::string_view requirementText,
               std::string* errorText) {
  return check(connection, requirementText, errorText);
}

}  // namespace nv::xpc
