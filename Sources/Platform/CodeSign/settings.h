// Trust values: the maker's team and the requirements each service applies to its peers.
// Each is a setting whose default is the shipped value. Where a value comes from, first match:
//   1. an environment variable (named below) that is set and not empty;
//   2. the key of the same meaning in <sysroot>/etc/nuvro-trust/settings.json, a JSON object
//      of strings (root-owned like the trust roots; a missing or malformed file is ignored);
//   3. the default.
// Environment overrides exist for tests and development systems; a service started by the
// service manager gets only the environment its root-owned job file names.
// Any thread; each call reads the environment and the file afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::codesign::settings {

inline constexpr std::string_view kDefaultTeamId = "Q3ZL8T5MXR";
inline constexpr std::string_view kDaemonIdentifier = "com.nuvro.daemon";
inline constexpr std::string_view kAppIdentifier = "com.nuvro.app";

// <sysroot>/etc/nuvro-trust/settings.json
std::filesystem::path settingsFile();

// One setting by the rule above: the environment variable, else the file's string under key;
// nothing when neither is set (other services keep their own settings in the same file).
std::optional<std::string> lookup(const char* envName, const char* key);
// The hexadecimal digits of a fingerprint, upper-cased; everything else dropped.
std::string normaliseFingerprint(std::string_view text);

// NUVRO_TEAM_ID, "team_id"; default "Q3ZL8T5MXR".
std::string teamId();

// NUVRO_DAEMON_REQUIREMENT, "daemon_requirement"; default
//   anchor apple generic and identifier "com.nuvro.daemon" and certificate leaf[subject.OU] =
//   "<teamId()>"
std::string daemonRequirement();

// NUVRO_AUDIO_SERVER_REQUIREMENT, "audio_server_requirement"; default
//   anchor apple and (identifier "com.apple.audio.coreaudiod" or identifier
//   "com.apple.audio.Core-Audio-Driver-Service" or identifier
//   "com.apple.audio.Core-Audio-Driver-Service.helper")
std::string audioServerRequirement();

// NUVRO_APP_REQUIREMENT, "app_requirement"; default
//   identifier "com.nuvro.app" and anchor apple generic and certificate leaf[subject.OU] =
//   "<teamId()>"
std::string appRequirement();

// Fingerprints that a package's signing chain must show (64 upper-case hexadecimal digits;
// values given in a setting may carry colons, blanks and lower case and are normalised).
// NUVRO_DEVELOPER_CA_FINGERPRINTS, "developer_ca_fingerprints": comma-separated, preferred
// first. Default: the Developer authorities installed in <trust>/authorities, in file-name order.
std::vector<std::string> developerAuthorityFingerprints();

// NUVRO_PLATFORM_ROOT_FINGERPRINT, "platform_root_fingerprint". Default: the first platform root
// of the trust store in file-name order; empty when there is none.
std::string platformRootFingerprint();

}  // namespace nv::codesign::settings
