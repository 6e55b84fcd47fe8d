/*
 * Defines, stores, reads back and judges the rule of one authorization right, and checks callers
 * against that right. The definition and the soundness test must be changed together, or a freshly
 * written rule would fail its own test. The authorizer does not look at the stored rule, so
 * testing its soundness is up to the caller.
 */
#include "Helper/AdminRight.h"

#include "Helper/NuvroHelperXPC.h"
#include "Platform/Authorization/authorization.h"

namespace nv::helper {

namespace {

template <typename T>
bool holds(const nv::plist::Dictionary& rule, const char* key, const T& expected) {
  auto it = rule.find(key);
  if (it == rule.end()) return false;
  const T* value = it->second.get<T>();
  return value != nullptr && *value == expected;
}

}  // namespace

nv::plist::Dictionary nuvroAdminRightDefinition() {
  return {{"class", std::string("user")},  {"group", std::string("admin")},
          {"authenticate-user", true},      {"allow-root", false},
          {"session-owner", false},         {"shared", false},
          {"timeout", int64_t{300}},        {"version", int64_t{1}}};
}

int32_t nuvroRegisterAdminRight() {
  return nv::authorization::rightSet(kNuvroAdminRight, nuvroAdminRightDefinition(),
                                     kNuvroAdminRightPrompt);
}

std::optional<nv::plist::Dictionary> nuvroReadAdminRight() {
  nv::plist::Dictionary rule;
  if (nv::authorization::rightGet(kNuvroAdminRight, &rule) != nv::authorization::kStatusOk) {
    return std::nullopt;
  }
  return rule;
}

bool nuvroAdminRightIsSound(const nv::plist::Dictionary& rule) {
  if (!holds<std::string>(rule, "class", "user")) return false;
  if (!holds<std::string>(rule, "group", "admin")) return false;
  if (!holds<bool>(rule, "authenticate-user", true)) return false;
  if (!holds<bool>(rule, "allow-root", false)) return false;
  if (!holds<bool>(rule, "shared", false)) return false;
  // Asked the other way round, so a missing key passes here: a rule without session-owner is
  // sound, while one without shared is not.
  return !holds<bool>(rule, "session-owner", true);
}

RealAdminAuthorizer::RealAdminAuthorizer(std::string right) : right_(std::move(right)) {}

bool RealAdminAuthorizer::isAuthorized(const std::vector<uint8_t>& externalForm, uid_t peerUid) {
  const auto form =
      nv::authorization::externalFormFromBytes(externalForm.data(), externalForm.size());
  // Bytes that do not make an external form are refused before the right is checked.
  if (!form) return false;
  // Any status but success is a refusal, so an error of the service never grants access.
  return nv::authorization::checkRight(*form, right_, peerUid) == nv::authorization::kStatusOk;
}

}  // namespace nv::helper
