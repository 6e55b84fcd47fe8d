/*
 * Holds the method table from which the transport interface is built, and a search of it by
 * selector. Each row must agree with the method's declaration in NuvroDaemonXPC.
 */
#include "Daemon/xpc_protocol.h"

namespace nv {

const std::vector<NuvroMethod>& nuvroDaemonMethods() {
  using A = NuvroArg;
  using R = NuvroReply;
  // Built on the first call, which C++ makes thread-safe for a local static, and unchanged
  // afterwards, so pointers to its rows stay valid.
  static const std::vector<NuvroMethod> methods = {
      {"getStatusWithReply:", {}, R::String},
      {"setInferenceEnabled:version:withReply:", {A::Bool, A::Integer}, R::Integer},
      {"setStrengthDb:version:withReply:", {A::Double, A::Integer}, R::Integer},
      {"runDiagnosticsWithVersion:withReply:", {A::Integer}, R::String},
      {"runABPreviewWithVersion:withReply:", {A::Integer}, R::ABTake},
      {"stopABPreviewWithCancel:version:withReply:", {A::Bool, A::Integer}, R::Integer},
      {"setInputDeviceUID:version:withReply:", {A::String, A::Integer}, R::Integer},
      {"setTelemetryEnabled:version:withReply:", {A::Bool, A::Integer}, R::Integer},
      {"prepareForBrokerRestartWithVersion:withReply:", {A::Integer}, R::Integer},
      {"resumeAfterBrokerRestartWithVersion:withReply:", {A::Integer}, R::Integer},
  };
  return methods;
}

const NuvroMethod* nuvroDaemonMethod(std::string_view selector) {
  for (const NuvroMethod& m : nuvroDaemonMethods()) {
    // Compares the characters, not the pointers; the whole selector must match, colons included.
    if (selector == m.selector) return &m;
  }
  return nullptr;
}

}  // namespace nv
