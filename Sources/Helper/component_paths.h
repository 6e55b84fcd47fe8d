// The four installed system components, as the install snapshots them and the uninstall removes
// them, and the launchd labels of the jobs they define.
#pragma once

namespace nv::helper {

inline constexpr const char* kDriverBundlePath = "/Library/Audio/Plug-Ins/HAL/Nuvro.driver";
inline constexpr const char* kBrokerBinPath = "/Library/PrivilegedHelperTools/nuvro-broker";
inline constexpr const char* kBrokerPlistPath = "/Library/LaunchDaemons/com.nuvro.broker.plist";
inline constexpr const char* kDaemonPlistPath = "/Library/LaunchAgents/com.nuvro.daemon.plist";
inline constexpr const char* kBrokerLabel = "com.nuvro.broker";
inline constexpr const char* kDaemonLabel = "com.nuvro.daemon";

}  // namespace nv::helper
