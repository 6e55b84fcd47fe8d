// The app protocol on the object-protocol transport: the interface both ends declare (built from
// the method table, so the two cannot drift apart), the exported object that turns a received
// call into a call of a NuvroDaemonXPC, and the client proxy that turns NuvroDaemonXPC calls into
// messages. Arguments are type-checked by the transport; absent audio travels as null.
#pragma once

#include <functional>
#include <memory>

#include "Daemon/xpc_protocol.h"
#include "Platform/Xpc/ObjectConnection.h"
#include "Platform/Xpc/XpcInterface.h"

namespace nv::daemon {

xpc::Interface nuvroDaemonInterface();

// Exports `target` (kept strongly). Each call goes to target on the connection's queue.
std::shared_ptr<xpc::ExportedObject> exportNuvroDaemon(std::shared_ptr<NuvroDaemonXPC> target);

// The client side over one connection. A call that fails in transport never reaches its reply;
// `onError` (given to the connection's proxy) hears about it instead.
class NuvroDaemonProxy final : public NuvroDaemonXPC {
 public:
  explicit NuvroDaemonProxy(xpc::RemoteProxy proxy) : proxy_(std::move(proxy)) {}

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
  void integerCall(const char* selector, xpc::Args args, IntegerReply reply);
  void stringCall(const char* selector, xpc::Args args, StringReply reply);
  xpc::RemoteProxy proxy_;
};

}  // namespace nv::daemon
