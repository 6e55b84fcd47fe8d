// The daemon's crash reporting: started only with the user's consent (stored by the app in its
// preferences domain com.nuvro.app), only when the daemon runs from the installed application
// under /Applications/, only with a build-time endpoint (NUVRO_DAEMON_DSN; empty: never), and only
// when HOME names the user's home, where its database lives. Reports carry the app's installation
// id as the tag "installation_id".
//
// Thread contract: start-up calls these on the main thread before the XPC listener exists, later
// only the controller's serial queue does; an internal lock makes other callers safe as well.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// True only when "com.nuvro.telemetryEnabled" of the app's domain holds the boolean true.
bool nv_telemetry_consent();

// The installation id ("com.nuvro.installationId", a string of at most 63 bytes), or "" when it is
// missing, of another type or too long. The text stays valid until the next call.
const char* nv_telemetry_install_id();

// path is not null and begins with "/Applications/" (byte-wise, case-sensitive).
bool nv_telemetry_path_is_trusted(const char* path);

// Starts reporting once, when the build has an endpoint, the daemon runs from /Applications and
// HOME is set; returns at once either way. A failure leaves it off (a later call tries again).
void nv_telemetry_start();
// Stops reporting when it runs (pending reports are flushed briefly). A later start begins afresh.
void nv_telemetry_stop();

// Copies src into dst (dst_size bytes, always NUL-terminated, cut at a character boundary) with
// the first home-folder name after "/Users/" replaced by "<USER>". True only when a name was
// replaced and the whole result fitted; false when nothing was replaced, the result was cut, or
// an argument is null or dst_size is 0 (nothing written then).
bool nv_telemetry_scrub_path(const char* src, char* dst, size_t dst_size);

// Whether a blob is to be left out of a report: audio of any kind, opaque binary data, and any
// blob over 64 bytes.
bool nv_telemetry_should_drop_blob(size_t length, const char* content_type);

namespace nv::telemetry {

inline constexpr const char* kPreferencesDomain = "com.nuvro.app";
inline constexpr const char* kConsentKey = "com.nuvro.telemetryEnabled";
inline constexpr const char* kInstallationIdKey = "com.nuvro.installationId";
inline constexpr const char* kRelease = "nuvro-daemon@0.1.0";
inline constexpr const char* kInstallationTag = "installation_id";

// "<home>/Library/Caches/com.nuvro.daemon/sentry". None when home is null, empty or relative, or
// the path would not fit in 1023 bytes: a report database must never fall back to a shared
// folder such as /tmp, and a cut path names some other folder.
std::optional<std::string> databasePath(const char* home);

// The running executable's canonical path as a system path (the system root's prefix removed),
// or none when it cannot be read, is 1024 bytes or longer, or lies outside the system root.
std::optional<std::string> runningExecutableSystemPath();

// What nv_telemetry_start uses; tests give their own endpoint and executable path.
struct StartConfig {
  std::string dsn;                        // the build's endpoint
  std::optional<std::string> executable;  // none: runningExecutableSystemPath()
};
// nv_telemetry_start with an explicit configuration. True when reporting runs afterwards.
bool start(const StartConfig& config);

}  // namespace nv::telemetry
