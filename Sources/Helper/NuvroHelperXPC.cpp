/*
 * Carries the helper's calls across XPC from one set of selector strings. NuvroHelperProxy packs
 * typed arguments into xpc objects and unpacks the single reply value; at the other end
 * ExportedHelper matches the selector and calls the target with the unpacked arguments.
 * nuvroHelperInterface declares the types both depend on, so a changed signature has to be changed
 * in all three places. The parsing functions read a version or a refusal out of reply text.
 */
#include "Helper/NuvroHelperXPC.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace nv {

namespace {

// These strings are the wire contract, so both processes must agree on them exactly. The Legacy
// forms carry no authorization; of the others, those that change the system take it as their first
// argument.
constexpr const char* kPing = "pingWithReply:";
constexpr const char* kEnumerate = "enumerateActiveGuiDomainsWithReply:";
constexpr const char* kPrepareLegacy = "prepareForRemovalWithAcceptAudioInterruption:withReply:";
constexpr const char* kRemoveLegacy = "removeAppBundleWithPath:withReply:";
constexpr const char* kFinalizeLegacy = "finalizeRemoval";
constexpr const char* kInstallLegacy =
    "installSystemPkgWithPkgPath:manifestJSON:acceptAudioInterruption:withReply:";
constexpr const char* kPrepare = "prepareForRemovalWithAuthorization:acceptAudioInterruption:withReply:";
constexpr const char* kRemove = "removeAppBundleWithAuthorization:path:withReply:";
constexpr const char* kFinalize = "finalizeRemovalWithAuthorization:withReply:";
constexpr const char* kInstall =
    "installSystemPkgWithAuthorization:pkgPath:manifestJSON:acceptAudioInterruption:withReply:";

// The JSON object of a reply text, or null when there is none.
nlohmann::json replyObject(const std::optional<std::string>& text) {
  // Null stands for absent text, malformed JSON and values such as [1] alike, so callers need to
  // test only is_object.
  if (!text) return nullptr;
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  return doc.is_object() ? doc : nlohmann::json(nullptr);
}

NuvroHelperProtocol::Bytes bytesOf(const xpc::Object& value) {
  const auto span = value.dataValue();
  return NuvroHelperProtocol::Bytes(span.begin(), span.end());
}

class ExportedHelper final : public xpc::ExportedObject {
 public:
  explicit ExportedHelper(std::shared_ptr<NuvroHelperProtocol> target) : target_(std::move(target)) {}

  // The transport has checked the arguments against the interface before this runs.
  void invoke(const std::string& selector, const xpc::Args& a, xpc::Reply reply) override {
    // Each closure holds its own copy of reply, so the target may keep it and answer after invoke
    // has returned.
    auto text = [reply](std::string v) { reply({xpc::Object::string(v)}); };
    auto flag = [reply](bool v) { reply({xpc::Object::boolean(v)}); };
    NuvroHelperProtocol& t = *target_;
    if (selector == kPing) {
      t.ping(text);
    } else if (selector == kEnumerate) {
      t.enumerateActiveGuiDomains(text);
    } else if (selector == kPrepareLegacy) {
      t.prepareForRemoval(a[0].boolValue(), text);
    } else if (selector == kRemoveLegacy) {
      t.removeAppBundle(a[0].stringValue(), flag);
    } else if (selector == kFinalizeLegacy) {
      t.finalizeRemoval();
    } else if (selector == kInstallLegacy) {
      t.installSystemPkg(a[0].stringValue(), a[1].stringValue(), a[2].boolValue(), text);
    } else if (selector == kPrepare) {
      t.prepareForRemoval(bytesOf(a[0]), a[1].boolValue(), text);
    } else if (selector == kRemove) {
      t.removeAppBundle(bytesOf(a[0]), a[1].stringValue(), flag);
    } else if (selector == kFinalize) {
      t.finalizeRemoval(bytesOf(a[0]), flag);
    } else if (selector == kInstall) {
      t.installSystemPkg(bytesOf(a[0]), a[1].stringValue(), a[2].stringValue(), a[3].boolValue(),
                         text);
    }
  }

 private:
  std::shared_ptr<NuvroHelperProtocol> target_;
};

}  // namespace

// An unknown version counts as 0, which falls below any positive kNuvroHelperXPCVersion.
bool nuvroHelperSupportsAuthorization(std::optional<int64_t> helperVersion) {
  return helperVersion.value_or(0) >= kNuvroHelperXPCVersion;
}

// False also covers missing or unreadable text, so it does not mean that the call succeeded.
bool nuvroIsUnauthorizedReply(const std::optional<std::string>& text) {
  const nlohmann::json doc = replyObject(text);
  if (!doc.is_object()) return false;
  auto it = doc.find("code");
  // get_ref throws on another type, so is_string has to come first.
  return it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == "unauthorized";
}

std::optional<int64_t> nuvroParseHelperVersion(const std::optional<std::string>& text) {
  const nlohmann::json doc = replyObject(text);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("helper_version");
  if (it == doc.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) {
    // 9223372036854775808 is one past the int64_t maximum and would turn negative in the
    // conversion; it yields nothing instead.
    if (it->is_number_unsigned() &&
        it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return it->get<int64_t>();
  }
  const double v = it->get<double>();
  // A version written as 3.0 is accepted as 3, while 3.5 is refused. The bound lies just below
  // 2^63 (about 9.223e18), so the cast cannot overflow.
  if (!std::isfinite(v) || std::trunc(v) != v || std::fabs(v) >= 9.2e18) return std::nullopt;
  return static_cast<int64_t>(v);
}

xpc::Interface nuvroHelperInterface() {
  using T = xpc::ArgType;
  const std::vector<T> text{T::String};
  const std::vector<T> flag{T::Bool};
  xpc::Interface i;
  // The order of types is the order of the indices invoke reads and of the objects the proxy
  // methods build. std::nullopt in place of a reply list, as for kFinalizeLegacy, declares a call
  // without a reply.
  i.method(kPing, {}, text)
      .method(kEnumerate, {}, text)
      .method(kPrepareLegacy, {T::Bool}, text)
      .method(kRemoveLegacy, {T::String}, flag)
      .method(kFinalizeLegacy, {}, std::nullopt)
      .method(kInstallLegacy, {T::String, T::String, T::Bool}, text)
      .method(kPrepare, {T::Data, T::Bool}, text)
      .method(kRemove, {T::Data, T::String}, flag)
      .method(kFinalize, {T::Data}, flag)
      .method(kInstall, {T::Data, T::String, T::String, T::Bool}, text);
  return i;
}

std::shared_ptr<xpc::ExportedObject> exportNuvroHelper(std::shared_ptr<NuvroHelperProtocol> target) {
  return std::make_shared<ExportedHelper>(std::move(target));
}

// r[0] is read without a size check, so the selector must be one whose interface entry declares a
// single text reply.
void NuvroHelperProxy::textCall(const char* selector, xpc::Args args, TextReply reply) {
  proxy_.call(selector, std::move(args),
              [reply = std::move(reply)](const xpc::Args& r) { reply(r[0].stringValue()); });
}

// The counterpart for selectors that declare a Bool reply; the choice between the two helpers has
// to follow the interface entry.
void NuvroHelperProxy::flagCall(const char* selector, xpc::Args args, FlagReply reply) {
  proxy_.call(selector, std::move(args),
              [reply = std::move(reply)](const xpc::Args& r) { reply(r[0].boolValue()); });
}

void NuvroHelperProxy::ping(TextReply reply) { textCall(kPing, {}, std::move(reply)); }
void NuvroHelperProxy::enumerateActiveGuiDomains(TextReply reply) {
  textCall(kEnumerate, {}, std::move(reply));
}
void NuvroHelperProxy::prepareForRemoval(bool accept, TextReply reply) {
  textCall(kPrepareLegacy, {xpc::Object::boolean(accept)}, std::move(reply));
}
void NuvroHelperProxy::removeAppBundle(std::string path, FlagReply reply) {
  flagCall(kRemoveLegacy, {xpc::Object::string(path)}, std::move(reply));
}
// Nothing comes back, so the caller cannot tell from this call whether the helper ran it; the
// overload with authorization answers with a flag.
void NuvroHelperProxy::finalizeRemoval() { proxy_.call(kFinalizeLegacy, {}); }
void NuvroHelperProxy::installSystemPkg(std::string pkgPath, std::string manifestJSON, bool accept,
                                        TextReply reply) {
  textCall(kInstallLegacy,
           {xpc::Object::string(pkgPath), xpc::Object::string(manifestJSON),
            xpc::Object::boolean(accept)},
           std::move(reply));
}
// The first parameter's type picks the overload: Bytes leads to kPrepare, a bool to
// kPrepareLegacy.
void NuvroHelperProxy::prepareForRemoval(Bytes authorization, bool accept, TextReply reply) {
  textCall(kPrepare, {xpc::Object::data(std::move(authorization)), xpc::Object::boolean(accept)},
           std::move(reply));
}
void NuvroHelperProxy::removeAppBundle(Bytes authorization, std::string path, FlagReply reply) {
  flagCall(kRemove, {xpc::Object::data(std::move(authorization)), xpc::Object::string(path)},
           std::move(reply));
}
void NuvroHelperProxy::finalizeRemoval(Bytes authorization, FlagReply reply) {
  flagCall(kFinalize, {xpc::Object::data(std::move(authorization))}, std::move(reply));
}
void NuvroHelperProxy::installSystemPkg(Bytes authorization, std::string pkgPath,
                                        std::string manifestJSON, bool accept, TextReply reply) {
  // pkgPath and manifestJSON are both strings, so swapping them would still match the declared
  // types; only the order here and in invoke keeps them apart.
  textCall(kInstall,
           {xpc::Object::data(std::move(authorization)), xpc::Object::string(pkgPath),
            xpc::Object::string(manifestJSON), xpc::Object::boolean(accept)},
           std::move(reply));
}

}  // namespace nv
