// The daemon's service for the menu-bar app: accepts a connection only from a process signed as
// the app by the maker's team, exports itself on it, checks the protocol version of every
// command and hands the work to the controller. It never waits for the controller's queue:
// status comes from the cached document, commands are scheduled and answered at once, and the
// audio test and the A/B take answer later from their own workers.
//
// Threads: calls arrive on each connection's queue; the service keeps no state of its own.
#pragma once

#include <memory>
#include <string>

#include "Daemon/DaemonController.h"
#include "Daemon/xpc_protocol.h"
#include "Platform/Xpc/ObjectListener.h"

namespace nv::daemon {

class XPCService final : public NuvroDaemonXPC,
                         public xpc::ListenerDelegate,
                         public std::enable_shared_from_this<XPCService> {
 public:
  // requirement: the code requirement a client must satisfy (the app's, from the code-signing
  // settings, by default).
  static std::shared_ptr<XPCService> create(std::shared_ptr<DaemonController> controller,
                                            std::string requirement);

  bool shouldAcceptNewConnection(const std::shared_ptr<xpc::ObjectConnection>& connection) override;

  void getStatus(StringReply reply) override;
  void setInferenceEnabled(bool enabled, int64_t version, IntegerReply reply) override;
  void setStrengthDb(double db, int64_t version, IntegerReply reply) override;
  void runDiagnostics(int64_t version, StringReply reply) override;
  void runABPreview(int64_t version, ABReply reply) override;
  void stopABPreview(bool cancel, int64_t version, IntegerReply reply) override;
  void setInputDeviceUID(std::string uid, int64_t version, IntegerReply reply) override;
  void setTelemetryEnabled(bool enabled, int64_t version, IntegerReply reply) override;
  void prepareForBrokerRestart(int64_t version, IntegerReply reply) override;
  void resumeAfterBrokerRestart(int64_t version, IntegerReply reply) override;

 private:
  XPCService(std::shared_ptr<DaemonController> controller, std::string requirement)
      : controller_(std::move(controller)), requirement_(std::move(requirement)) {}

  const std::shared_ptr<DaemonController> controller_;
  const std::string requirement_;
};

}  // namespace nv::daemon
