// The administrator right that every call changing the machine must carry. The helper owns the
// right's rule: at every start it writes the rule into the authorization database and reads it
// back; while the stored rule is not sound, every authorized call is refused. A call's
// authorization is the 32-byte external form of the client's authorization; the helper checks,
// never interactively, that it holds the right and belongs to the very user on the other end of
// the connection.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Preferences/plist_value.h"

namespace nv::helper {

inline constexpr const char* kNuvroAdminRightPrompt =
    "Nuvro wants to change its system audio components.";

// class user, group admin, authenticate-user, not allow-root, not session-owner, not shared,
// timeout 300, version 1.
nv::plist::Dictionary nuvroAdminRightDefinition();
// Writes the rule (replacing what was stored); the database's status, 0 on success.
int32_t nuvroRegisterAdminRight();
// The rule as stored now, every key kept; nothing when it cannot be read.
std::optional<nv::plist::Dictionary> nuvroReadAdminRight();
// class "user", group "admin", authenticate-user true, allow-root false, shared false (each of
// the right type), and session-owner not true.
bool nuvroAdminRightIsSound(const nv::plist::Dictionary& rule);

class AdminAuthorizer {
 public:
  virtual ~AdminAuthorizer() = default;
  // externalForm: the bytes a call carried; peerUid: the connection's user.
  virtual bool isAuthorized(const std::vector<uint8_t>& externalForm, uid_t peerUid) = 0;
};

// On the authorization service: exactly 32 bytes, naming a live session of peerUid that holds
// a live grant of the right. Nothing is shown to anyone and nothing is logged.
class RealAdminAuthorizer final : public AdminAuthorizer {
 public:
  explicit RealAdminAuthorizer(std::string right);
  bool isAuthorized(const std::vector<uint8_t>& externalForm, uid_t peerUid) override;

 private:
  std::string right_;
};

}  // namespace nv::helper
