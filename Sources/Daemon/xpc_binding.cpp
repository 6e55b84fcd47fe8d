/*
 * Carries the daemon protocol over the transport in both directions. nuvroDaemonInterface()
 * translates the method table into wire types. On the daemon's side ExportedDaemon picks a target
 * method by selector, unpacks the arguments by position and packs the answer; on the app's side
 * NuvroDaemonProxy packs the arguments and unpacks the answer. The selector, argument order and
 * reply shape of a method therefore appear in the table, in invoke() and in the proxy, and must be
 * changed together. Versions pass through without being compared here.
 */
#include "Daemon/xpc_binding.h"

namespace nv::daemon {

namespace {

// The switch has no default, so compiler warnings can point out a new NuvroArg that lacks a case.
// The return after it only serves a value outside the enum.
xpc::ArgType wireType(NuvroArg arg) {
  switch (arg) {
    case NuvroArg::Bool: return xpc::ArgType::Bool;
    case NuvroArg::Integer: return xpc::ArgType::Int64;
    case NuvroArg::Double: return xpc::ArgType::Double;
    case NuvroArg::String: return xpc::ArgType::String;
  }
  return xpc::ArgType::String;
}

// The order of the list is the order of the reply's slots. An A/B take has raw audio, processed
// audio and meta; the two audio slots are optional because a failed take sends null in them.
std::vector<xpc::ArgType> replyTypes(NuvroReply reply) {
  switch (reply) {
    case NuvroReply::String: return {xpc::ArgType::String};
    case NuvroReply::Integer: return {xpc::ArgType::Int64};
    case NuvroReply::ABTake:
      return {xpc::ArgType::OptionalData, xpc::ArgType::OptionalData, xpc::ArgType::String};
  }
  return {};
}

// Absent audio becomes null, while a present but empty vector still becomes a data object, so the
// receiver can tell the two apart.
xpc::Object bytesObject(NuvroBytes bytes) {
  return bytes ? xpc::Object::data(std::move(*bytes)) : xpc::Object::null();
}

// The inverse of bytesObject(): anything but data reads as absent. The bytes are copied, so the
// result does not depend on how long the received object lives.
NuvroBytes objectBytes(const xpc::Object& value) {
  if (value.type() != xpc::Type::Data) return std::nullopt;
  const auto span = value.dataValue();
  return std::vector<uint8_t>(span.begin(), span.end());
}

class ExportedDaemon final : public xpc::ExportedObject {
 public:
  explicit ExportedDaemon(std::shared_ptr<NuvroDaemonXPC> target) : target_(std::move(target)) {}

  // The transport has checked the arguments against the interface before this runs.
  void invoke(const std::string& selector, const xpc::Args& a, xpc::Reply reply) override {
    // These adapters hold their own copy of reply, so the target may keep them and answer after
    // invoke() has returned.
    auto integer = [reply](int64_t v) { reply({xpc::Object::int64(v)}); };
    auto text = [reply](std::string v) { reply({xpc::Object::string(v)}); };
    NuvroDaemonXPC& t = *target_;
    // A method added to the table needs a branch here as well, since a selector that matches none
    // gets no answer. The indexes follow the table's argument order with the version last: a[1]
    // after a value, a[0] when it stands alone.
    if (selector == "getStatusWithReply:") {
      t.getStatus(text);
    } else if (selector == "setInferenceEnabled:version:withReply:") {
      t.setInferenceEnabled(a[0].boolValue(), a[1].int64Value(), integer);
    } else if (selector == "setStrengthDb:version:withReply:") {
      t.setStrengthDb(a[0].doubleValue(), a[1].int64Value(), integer);
    } else if (selector == "runDiagnosticsWithVersion:withReply:") {
      t.runDiagnostics(a[0].int64Value(), text);
    } else if (selector == "runABPreviewWithVersion:withReply:") {
      // The three parts are packed in the slot order that replyTypes() declares for ABTake and
      // that the proxy's runABPreview() reads back.
      t.runABPreview(a[0].int64Value(), [reply](NuvroBytes raw, NuvroBytes processed,
                                                std::string meta) {
        reply({bytesObject(std::move(raw)), bytesObject(std::move(processed)),
               xpc::Object::string(meta)});
      });
    } else if (selector == "stopABPreviewWithCancel:version:withReply:") {
      t.stopABPreview(a[0].boolValue(), a[1].int64Value(), integer);
    } else if (selector == "setInputDeviceUID:version:withReply:") {
      t.setInputDeviceUID(a[0].stringValue(), a[1].int64Value(), integer);
    } else if (selector == "setTelemetryEnabled:version:withReply:") {
      t.setTelemetryEnabled(a[0].boolValue(), a[1].int64Value(), integer);
    } else if (selector == "prepareForBrokerRestartWithVersion:withReply:") {
      t.prepareForBrokerRestart(a[0].int64Value(), integer);
    } else if (selector == "resumeAfterBrokerRestartWithVersion:withReply:") {
      t.resumeAfterBrokerRestart(a[0].int64Value(), integer);
    }
  }

 private:
  std::shared_ptr<NuvroDaemonXPC> target_;
};

}  // namespace

xpc::Interface nuvroDaemonInterface() {
  xpc::Interface interface;
  // The table row of setStrengthDb, for example, has the arguments Double and Integer and an
  // Integer reply, and is declared as Double and Int64 answered by one Int64.
  for (const NuvroMethod& m : nuvroDaemonMethods()) {
    std::vector<xpc::ArgType> args;
    for (NuvroArg a : m.arguments) args.push_back(wireType(a));
    interface.method(m.selector, std::move(args), replyTypes(m.reply));
  }
  return interface;
}

std::shared_ptr<xpc::ExportedObject> exportNuvroDaemon(std::shared_ptr<NuvroDaemonXPC> target) {
  return std::make_shared<ExportedDaemon>(std::move(target));
}

// For selectors whose table row has an Integer reply, because the callback reads slot 0 as an
// int64. The reply is moved into the callback, which keeps it alive until the answer arrives.
void NuvroDaemonProxy::integerCall(const char* selector, xpc::Args args, IntegerReply reply) {
  proxy_.call(selector, std::move(args),
              [reply = std::move(reply)](const xpc::Args& r) { reply(r[0].int64Value()); });
}

// The counterpart of integerCall() for rows with a String reply; slot 0 is read as text.
void NuvroDaemonProxy::stringCall(const char* selector, xpc::Args args, StringReply reply) {
  proxy_.call(selector, std::move(args),
              [reply = std::move(reply)](const xpc::Args& r) { reply(r[0].stringValue()); });
}

void NuvroDaemonProxy::getStatus(StringReply reply) {
  // The one method without a version, so its argument list is empty, as in the table.
  stringCall("getStatusWithReply:", {}, std::move(reply));
}
void NuvroDaemonProxy::setInferenceEnabled(bool enabled, int64_t version, IntegerReply reply) {
  integerCall("setInferenceEnabled:version:withReply:",
              {xpc::Object::boolean(enabled), xpc::Object::int64(version)}, std::move(reply));
}
void NuvroDaemonProxy::setStrengthDb(double db, int64_t version, IntegerReply reply) {
  integerCall("setStrengthDb:version:withReply:",
              {xpc::Object::real(db), xpc::Object::int64(version)}, std::move(reply));
}
void NuvroDaemonProxy::runDiagnostics(int64_t version, StringReply reply) {
  stringCall("runDiagnosticsWithVersion:withReply:", {xpc::Object::int64(version)},
             std::move(reply));
}
// Calls the transport directly because a three-part reply suits neither helper. objectBytes()
// turns a null slot back into absent audio.
void NuvroDaemonProxy::runABPreview(int64_t version, ABReply reply) {
  proxy_.call("runABPreviewWithVersion:withReply:", {xpc::Object::int64(version)},
              [reply = std::move(reply)](const xpc::Args& r) {
                reply(objectBytes(r[0]), objectBytes(r[1]), r[2].stringValue());
              });
}
void NuvroDaemonProxy::stopABPreview(bool cancel, int64_t version, IntegerReply reply) {
  integerCall("stopABPreviewWithCancel:version:withReply:",
              {xpc::Object::boolean(cancel), xpc::Object::int64(version)}, std::move(reply));
}
// An empty uid is sent as an empty string, not as null, since the table declares this argument as
// a String.
void NuvroDaemonProxy::setInputDeviceUID(std::string uid, int64_t version, IntegerReply reply) {
  integerCall("setInputDeviceUID:version:withReply:",
              {xpc::Object::string(uid), xpc::Object::int64(version)}, std::move(reply));
}
void NuvroDaemonProxy::setTelemetryEnabled(bool enabled, int64_t version, IntegerReply reply) {
  integerCall("setTelemetryEnabled:version:withReply:",
              {xpc::Object::boolean(enabled), xpc::Object::int64(version)}, std::move(reply));
}
void NuvroDaemonProxy::prepareForBrokerRestart(int64_t version, IntegerReply reply) {
  integerCall("prepareForBrokerRestartWithVersion:withReply:", {xpc::Object::int64(version)},
              std::move(reply));
}
void NuvroDaemonProxy::resumeAfterBrokerRestart(int64_t version, IntegerReply reply) {
  integerCall("resumeAfterBrokerRestartWithVersion:withReply:", {xpc::Object::int64(version)},
              std::move(reply));
}

}  // namespace nv::daemon
