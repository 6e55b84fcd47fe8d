// The client side of the authorization service (the stand-in for Authorization Services): what
// the app calls to obtain a right from the user, and what a root helper calls to check, without
// any prompt, that an authorization it was sent holds a right.
//
// An Authorization is a reference to a session kept by the root service "com.apple.authd" (system
// domain). The session belongs to the user who created it (the uid the kernel gave the service
// for the creating connection) and lives until every reference to it is freed or the processes
// holding them are gone. Rights are granted into the session by the rule stored for the right:
//   class "allow"      always granted
//   class "deny"       never granted
//   class "user"       granted when a user of the rule's "group" authenticates through the
//                      agent ("authenticate-user" true, needs kFlagInteractionAllowed), or when
//                      the requester itself belongs to the group ("authenticate-user" false);
//                      "allow-root" true grants a root requester without asking; "session-owner"
//                      true demands that the user who authenticates is the session's owner;
//                      "shared" true lets a live grant of another session of the same owner
//                      serve without asking again.
// A grant lasts "timeout" seconds from the authentication (missing: as long as the session;
// 0: only for the call that authenticated). Any other class is stored but grants nothing.
//
// The 32-byte external form names the session; it is the secret that the app sends the helper.
// Only the session's owner and root may turn it back into a reference.
//
// Thread contract: every function may be called from any thread; an Authorization object is
// used by one thread at a time. Calls block until the service answers (copyRights with
// interaction waits for the user). A missing service gives kStatusInternal.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Preferences/plist_value.h"

namespace nv::authorization {

using OSStatus = int32_t;

// The platform's status numbers, so logs mean what they meant there.
inline constexpr OSStatus kStatusOk = 0;
inline constexpr OSStatus kStatusInvalidSet = -60001;       // malformed rights or rule
inline constexpr OSStatus kStatusInvalidRef = -60002;       // no such (live) reference
inline constexpr OSStatus kStatusInvalidTag = -60003;       // malformed right name
inline constexpr OSStatus kStatusInvalidPointer = -60004;   // a required output is missing
inline constexpr OSStatus kStatusDenied = -60005;           // the rule refuses, or no rule
inline constexpr OSStatus kStatusCanceled = -60006;         // the user cancelled the prompt
inline constexpr OSStatus kStatusInteractionNotAllowed = -60007;  // would need a prompt
inline constexpr OSStatus kStatusInternal = -60008;         // service unreachable or failed
inline constexpr OSStatus kStatusExternalizeNotAllowed = -60009;
inline constexpr OSStatus kStatusInternalizeNotAllowed = -60010;  // form of another user
inline constexpr OSStatus kStatusInvalidFlags = -60011;

// Flags of create, copyRights and free.
enum : uint32_t {
  kFlagDefaults = 0,
  kFlagInteractionAllowed = 1 << 0,  // the agent may ask the user
  kFlagExtendRights = 1 << 1,        // obtain rights not held yet (else only report held ones)
  kFlagPartialRights = 1 << 2,       // succeed with the rights that could be had
  kFlagDestroyRights = 1 << 3,       // free: revoke the session's grants for every holder
  kFlagPreAuthorize = 1 << 4,        // same as kFlagExtendRights here
};

inline constexpr size_t kExternalFormLength = 32;
using ExternalForm = std::array<uint8_t, kExternalFormLength>;

// The Mach service of the authority (system domain).
inline constexpr std::string_view kServiceName = "com.apple.authd";

// Rule dictionaries as stored: string keys to typed values. Known keys and their types:
// "class", "group", "comment" strings; "authenticate-user", "allow-root", "session-owner",
// "shared" truth values; "timeout", "version" integers. A known key of another type makes the
// rule invalid (kStatusInvalidSet); other keys are kept as given.
using Rule = nv::plist::Dictionary;

// A right name: 1..255 characters of [A-Za-z0-9._-], not starting or ending with '.'.
bool isValidRightName(std::string_view right);

class Authorization {
 public:
  Authorization() = default;
  ~Authorization();  // frees the reference (default flags)
  Authorization(Authorization&& other) noexcept;
  Authorization& operator=(Authorization&& other) noexcept;
  Authorization(const Authorization&) = delete;
  Authorization& operator=(const Authorization&) = delete;

  // A new session owned by the caller, then copyRights(rights, flags) when rights is not empty.
  // On a copyRights failure the reference is still made (*out set) and its status returned.
  static OSStatus create(const std::vector<std::string>& rights, uint32_t flags,
                         Authorization* out);

  // A reference to the session that form names. kStatusInvalidRef when the form names no live
  // session, kStatusInternalizeNotAllowed when the caller is neither its owner nor root.
  static OSStatus createFromExternalForm(const ExternalForm& form, Authorization* out);

  // Asks for every right of the list (kStatusInvalidSet when empty). kStatusOk when all are
  // held afterwards; *granted (when given) lists those held. Without kFlagInteractionAllowed a
  // right that would need the user's authentication gives kStatusInteractionNotAllowed.
  OSStatus copyRights(const std::vector<std::string>& rights, uint32_t flags,
                      std::vector<std::string>* granted = nullptr);

  // The session's external form.
  OSStatus makeExternalForm(ExternalForm* out) const;

  // Releases this reference; kFlagDestroyRights also revokes every grant of the session.
  // The object is empty afterwards. kStatusInvalidRef when it holds no reference.
  OSStatus free(uint32_t flags = kFlagDefaults);

  bool valid() const { return handle_ != 0; }

 private:
  uint64_t handle_ = 0;      // the service's id of this reference on this process's connection
  uint64_t generation_ = 0;  // which connection it belongs to (a restarted service forgets all)
};

// The rule database. rightSet replaces the rule of right (root callers only: kStatusDenied
// otherwise); description is the prompt text the agent shows. rightGet fills *rule with the
// stored rule (every key kept); kStatusDenied when there is none.
OSStatus rightSet(std::string_view right, const Rule& rule, std::string_view description);
OSStatus rightGet(std::string_view right, Rule* rule);
OSStatus rightRemove(std::string_view right);  // root only

// The helper's check, never interactive: kStatusOk when form names a live session owned by
// forUser that holds a live grant of right. kStatusInvalidRef (no such session),
// kStatusInternalizeNotAllowed (the session belongs to another user), kStatusDenied (the right
// is not held, or its grant expired). Root callers only (kStatusDenied otherwise).
OSStatus checkRight(const ExternalForm& form, std::string_view right, uid_t forUser);

// Copies bytes into a form; nothing unless exactly kExternalFormLength long.
std::optional<ExternalForm> externalFormFromBytes(const uint8_t* data, size_t size);

}  // namespace nv::authorization
