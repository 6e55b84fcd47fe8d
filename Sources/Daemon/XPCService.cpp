/*
 * Exposes the daemon controller over XPC. A connection is accepted only if its peer meets the
 * requirement; it then gets the interface, an object bound to this service and a check for later
 * calls. Requests other than the status carry the caller's protocol version and reach the
 * controller only when it matches. Setters answer with the daemon's own version, without waiting
 * for the work they queued.
 */
#include "Daemon/XPCService.h"

#include "Daemon/xpc_binding.h"
#include "Platform/Xpc/peer_check.h"

namespace nv::daemon {

std::shared_ptr<XPCService> XPCService::create(std::shared_ptr<DaemonController> controller,
                                               std::string requirement) {
  return std::shared_ptr<XPCService>(new XPCService(std::move(controller), std::move(requirement)));
}

bool XPCService::shouldAcceptNewConnection(
    const std::shared_ptr<xpc::ObjectConnection>& connection) {
  std::string error;
  if (!xpc::checkPeer(*connection, requirement_, &error)) return false;
  connection->setExportedInterface(nuvroDaemonInterface());
  connection->setExportedObject(exportNuvroDaemon(shared_from_this()));
  // Every request is checked at its sender too: the app may have exec'ed or been injected since
  // it connected.
  std::weak_ptr<xpc::ObjectConnection> weak = connection;
  // The connection keeps this check, so a strong pointer back to it would form a cycle. If the
  // connection is already gone, the call is refused.
  connection->setCallCheck([weak] {
    auto c = weak.lock();
    std::string why;
    return c && xpc::checkPeerUnchanged(*c, &why);
  });
  // Requests can arrive from here on, so the interface, object and check must already be in place.
  connection->resume();
  return true;
}

namespace {
bool matches(int64_t version) { return nuvroXPCVersionMatches(version, kNuvroDaemonXPCVersion); }
}  // namespace

void XPCService::getStatus(StringReply reply) { reply(controller_->statusJSON()); }

void XPCService::setInferenceEnabled(bool enabled, int64_t version, IntegerReply reply) {
  if (matches(version)) controller_->setInferenceEnabled(enabled);
  // Sent on a mismatch too: the caller can compare versions and tell that its request was dropped.
  reply(kNuvroDaemonXPCVersion);
}

void XPCService::setStrengthDb(double db, int64_t version, IntegerReply reply) {
  if (matches(version)) controller_->setStrengthDb(db);
  reply(kNuvroDaemonXPCVersion);
}

void XPCService::runDiagnostics(int64_t version, StringReply reply) {
  if (!matches(version)) {
    // This reply has no field for a version, so a mismatch is answered with empty text.
    reply("");
    return;
  }
  controller_->runDiagnostics(std::move(reply));
}

void XPCService::runABPreview(int64_t version, ABReply reply) {
  if (!matches(version)) {
    reply(std::nullopt, std::nullopt, kNuvroABVersionMismatchMeta);
    return;
  }
  controller_->runABPreview(std::move(reply));
}

void XPCService::stopABPreview(bool cancel, int64_t version, IntegerReply reply) {
  if (matches(version)) controller_->stopABPreview(cancel);
  reply(kNuvroDaemonXPCVersion);
}

void XPCService::setInputDeviceUID(std::string uid, int64_t version, IntegerReply reply) {
  if (matches(version)) controller_->setInputDeviceUID(std::move(uid));
  reply(kNuvroDaemonXPCVersion);
}

void XPCService::setTelemetryEnabled(bool enabled, int64_t version, IntegerReply reply) {
  if (matches(version)) controller_->setTelemetryEnabled(enabled);
  reply(kNuvroDaemonXPCVersion);
}

void XPCService::prepareForBrokerRestart(int64_t version, IntegerReply reply) {
  if (matches(version)) controller_->quiesceForBrokerRestart();
  reply(kNuvroDaemonXPCVersion);
}

void XPCService::resumeAfterBrokerRestart(int64_t version, IntegerReply reply) {
  if (matches(version)) controller_->resumeAfterBrokerRestart();
  reply(kNuvroDaemonXPCVersion);
}

}  // namespace nv::daemon
