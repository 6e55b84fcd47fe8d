// The microphone permission of each application, per user: one property list per user at
// <sysroot>/var/db/nuvro-privacy/<uid>.plist, {"microphone": {<application identifier>: status}}.
// Only the permission service (root) reads and writes it; the folder (0700) and files (0600)
// are root's, so no user learns another's decisions and no application grants itself one. A
// user's programs read their own through the service (permission_client.h).
//
// Any thread, any process; every read parses the file afresh.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace nv::privacy {

// The platform's raw values.
enum class MicrophoneStatus : int { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

std::filesystem::path storeDirectory();
std::filesystem::path storePath(uid_t uid);

// The stored status; notDetermined when nothing (or nothing valid) is stored. A damaged store
// is kept aside and logged by a process that may write the folder (dictionary_file.h).
MicrophoneStatus microphoneStatus(std::string_view appId, uid_t uid);

// Every application with a valid stored status for the user, by identifier (the settings pane's
// list).
std::map<std::string, MicrophoneStatus> microphoneDecisions(uid_t uid);

// Root (the service) only: stores a status, atomically. false when it cannot be written.
bool setMicrophoneStatus(std::string_view appId, uid_t uid, MicrophoneStatus status);

}  // namespace nv::privacy
