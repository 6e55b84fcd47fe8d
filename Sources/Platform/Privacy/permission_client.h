// An application's side of the microphone permission: its current status (read from the store)
// and the one-time request, which the permission service answers after asking the user through
// its consent agent. The service knows the asking application by its code signature, never by
// what the request says.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "Platform/Privacy/permission_store.h"
#include "Platform/Xpc/XpcInterface.h"

namespace nv::privacy {

// The service's Mach service name (system domain).
inline constexpr const char* kPermissionService = "com.nuvro.privacyd";
inline constexpr const char* kRequestMicrophoneSelector = "requestMicrophoneAccess";

inline constexpr const char* kSetMicrophoneDecisionSelector = "setMicrophoneDecision";

// The privacy settings pane (under the system root), the one program besides root whose
// decisions the service takes, and the address that opens it.
inline constexpr const char* kPrivacyPaneProgram = "/usr/libexec/nuvro-privacy-settings";
inline constexpr const char* kPrivacyPaneScheme = "x-apple.systempreferences";

// The service's methods: the request (no arguments, the stored status's raw value as its reply)
// and the pane's decision (identifier and raw status; whether it was stored).
xpc::Interface permissionInterface();

// Asks the service; `done` runs exactly once, on the connection's queue, with the status the
// service stored (denied when the service cannot be reached or refuses the caller).
void requestMicrophoneAccess(std::function<void(MicrophoneStatus)> done);

// The pane's switch: stores the console user's decision for an application through the service.
// `done` runs exactly once, on the connection's queue: true when stored; false when the service
// cannot be reached or refuses the caller or the status (only authorized or denied are taken).
void setMicrophoneDecision(const std::string& appId, MicrophoneStatus status,
                           std::function<void(bool)> done);

}  // namespace nv::privacy
