// An application's side of the microphone permission: its current status (read from the store)
// and the one-time request, which the permission service answers after asking the user through
// its consent agent. The service knows the asking application by its code signature, never by
// what the request says.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string_view>

#include "Platform/Privacy/permission_store.h"
#include "Platform/Xpc/XpcInterface.h"

namespace nv::privacy {

// The service's Mach service name (system domain).
inline constexpr const char* kPermissionService = "com.nuvro.privacyd";
inline constexpr const char* kRequestMicrophoneSelector = "requestMicrophoneAccess";
inline constexpr const char* kMicrophoneStatusSelector = "microphoneStatus";

// The service's methods: the request (no arguments, the stored status (raw value) as its reply),
// and the status an application has for the caller's user (its identifier; the raw value),
// which never asks. The store is root's alone: the service is how a user's programs read it.
xpc::Interface permissionInterface();

// The status of application `appId` for the calling user, as the service reads it from the
// store. notDetermined when the service cannot be reached, refuses the caller (an unsigned
// program) or does not answer within a few seconds. Blocks; any thread but the main queue's
// own callbacks of this call.
MicrophoneStatus currentMicrophoneStatus(std::string_view appId);

// Asks the service; `done` runs exactly once, on the connection's queue, with the status the
// service stored (denied when the service cannot be reached or refuses the caller).
void requestMicrophoneAccess(std::function<void(MicrophoneStatus)> done);

}  // namespace nv::privacy
