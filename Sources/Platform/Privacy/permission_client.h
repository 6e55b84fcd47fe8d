// An application's side of the microphone permission: its current status (read from the store)
// and the one-time request, which the permission service answers after asking the user through
// its consent agent. The service knows the asking application by its code signature, never by
// what the request says.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "Platform/Privacy/permission_store.h"
#include "Platform/Xpc/XpcInterface.h"

namespace nv::privacy {

// The service's Mach service name (system domain).
inline constexpr const char* kPermissionService = "com.nuvro.privacyd";
inline constexpr const char* kRequestMicrophoneSelector = "requestMicrophoneAccess";
inline constexpr const char* kMicrophoneStatusSelector = "microphoneStatus";

inline constexpr const char* kSetMicrophoneDecisionSelector = "setMicrophoneDecision";
inline constexpr const char* kMicrophoneDecisionsSelector = "microphoneDecisions";

// The privacy settings pane (under the system root), the one program besides root whose
// decisions the service takes, and the address that opens it.
inline constexpr const char* kPrivacyPaneProgram = "/usr/libexec/nuvro-privacy-settings";
inline constexpr const char* kPrivacyPaneScheme = "x-apple.systempreferences";

// The service's methods: the request (no arguments, the stored status's raw value as its reply),
// the status an application has for the caller's user (its identifier; the raw value), which
// never asks, the pane's decision (identifier and raw status; whether it was stored) and the
// pane's list (one line "<raw> <identifier>" per application of the user it sets for). The
// store is root's alone: the service is how a user's programs read it.
xpc::Interface permissionInterface();

// The status of application `appId` for the calling user, as the service reads it from the
// store. notDetermined when the service cannot be reached, refuses the caller (an unsigned
// program) or does not answer within a few seconds. Blocks; any thread but the main queue's
// own callbacks of this call.
MicrophoneStatus currentMicrophoneStatus(std::string_view appId);

// Asks the service; `done` runs exactly once, on the connection's queue, with the status the
// service stored (denied when the service cannot be reached or refuses the caller).
void requestMicrophoneAccess(std::function<void(MicrophoneStatus)> done);

// The pane's switch: stores the console user's decision for an application through the service.
// `done` runs exactly once, on the connection's queue: true when stored; false when the service
// cannot be reached or refuses the caller or the status (only authorized or denied are taken).
void setMicrophoneDecision(const std::string& appId, MicrophoneStatus status,
                           std::function<void(bool)> done);

// The pane's list: every application's decision for the user the pane sets for, read by the
// service (the store is root's alone). Empty when the service cannot be reached, refuses the
// caller or does not answer within a few seconds. Blocks.
std::map<std::string, MicrophoneStatus> currentMicrophoneDecisions();

}  // namespace nv::privacy
