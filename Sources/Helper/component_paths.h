// The installed system components, as the install snapshots them and the uninstall removes
// them, and the launchd labels of the jobs they define.
#pragma once

namespace nv::helper {

inline constexpr const char* kDriverBundlePath = "/Library/Audio/Plug-Ins/HAL/Nuvro.driver";
inline constexpr const char* kBrokerBinPath = "/Library/PrivilegedHelperTools/nuvro-broker";
// The broker's code signature, which the package installs beside it: an old broker with a new
// signature (or none) does not run, so it is a component of its own.
inline constexpr const char* kBrokerSigPath = "/Library/PrivilegedHelperTools/nuvro-broker.sig";
inline constexpr const char* kBrokerPlistPath = "/Library/LaunchDaemons/com.nuvro.broker.plist";
inline constexpr const char* kDaemonPlistPath = "/Library/LaunchAgents/com.nuvro.daemon.plist";
// The record of an install or uninstall in flight, written before its first change and removed
// once its outcome is settled; a helper that finds one at start finishes or rolls it back.
inline constexpr const char* kInFlightRecord = "/var/db/nuvro/in-flight.json";

inline constexpr const char* kBrokerLabel = "com.nuvro.broker";
inline constexpr const char* kDaemonLabel = "com.nuvro.daemon";

}  // namespace nv::helper
