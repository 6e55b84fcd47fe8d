/*
 * Decides whether a connection's peer may still be served, by placing each inspection of the
 * process between two peerUnchanged calls. checkPeer inspects the code against a requirement,
 * while checkPeerUnchanged looks only for injected code. The first step to fail ends the check and
 * supplies the error text.
 */
#include "Platform/Xpc/peer_check.h"

#include "Platform/CodeSign/code.h"
#include "Platform/Host/process_integrity.h"

namespace nv::xpc {
namespace {

// The pinned sender still runs the program it ran when it connected; else the text says why.
template <typename C>
bool unchanged(const C& connection, pid_t pid, std::string* errorText) {
  std::string why;
  if (connection.peerUnchanged(&why)) return true;
  // A null errorText loses only the explanation; the verdict is the same.
  if (errorText != nullptr) {
    *errorText = "SecCodeCopyGuestWithAttributes: OSStatus=" +
                 std::to_string(codesign::kStatusNoSuchCode) + " desc=process " +
                 std::to_string(pid) + " " + why;
  }
  return false;
}

// A template because Connection and ObjectConnection share no base class; it needs just their
// auditToken() and peerUnchanged().
template <typename C>
bool check(const C& connection, std::string_view requirementText, std::string* errorText) {
  const AuditToken token = connection.auditToken();
  // Asked again after the code check, so that an exec while it ran is not let through.
  return unchanged(connection, token.pid, errorText) &&
         codesign::validatePeerProcess(token.pid, token.startTime, requirementText, errorText) &&
         unchanged(connection, token.pid, errorText);
}

}  // namespace

bool checkPeerUnchanged(const ObjectConnection& connection, std::string* errorText) {
  const AuditToken token = connection.auditToken();
  if (!unchanged(connection, token.pid, errorText)) return false;
  std::string reason = host::injectedCodeReason(token.pid);
  // An empty reason means no injected code was found. The peer is asked about once more because
  // the inspection went by pid alone, and the process could have exec'ed or exited meanwhile.
  if (reason.empty()) return unchanged(connection, token.pid, errorText);
  if (errorText != nullptr) {
    *errorText = "SecCodeCheckValidityWithErrors: OSStatus=" +
                 std::to_string(codesign::kStatusReqFailed) + " desc=process " +
                 std::to_string(token.pid) + " " + reason;
  }
  return false;
}

bool checkPeer(const Connection& connection, std::string_view requirementText,
               std::string* errorText) {
  return check(connection, requirementText, errorText);
}

bool checkPeer(const ObjectConnection& connection, std::string_view requirementText,
               std::string* errorText) {
  return check(connection, requirementText, errorText);
}

}  // namespace nv::xpc
