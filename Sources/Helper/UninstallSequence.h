// Removing the product: the uninstall of the system components (agents booted out, files
// removed, the package receipt forgotten; complete when none of the four component paths is
// left), the removal of the app bundle at a path the client names (only a bundle called
// Nuvro.app that carries one of the app's executables, resolved and then removed without
// following any link), and the helper's own removal after the app's last call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/AudioActivity.h"
#include "Helper/PrivilegedFS.h"
#include "Helper/component_paths.h"
#include "Helper/ProcessRunner.h"
#include "Helper/helper_log.h"
#include "Helper/helper_results.h"

namespace nv::helper {

inline constexpr const char* nuvroHelperLaunchdLabel = "com.nuvro.helper";
inline constexpr const char* kNuvroHelperPlistName = "com.nuvro.helper.plist";
inline constexpr const char* kNuvroAppPath = "/Applications/Nuvro.app";
inline constexpr const char* kNuvroUninstallLog = "/var/log/nuvro-uninstall.log";
inline constexpr const char* kNuvroInstallLog = "/var/log/nuvro-install.log";

struct UninstallSequence {
  std::shared_ptr<PrivilegedFS> fs;
  Launchctl launchctl;
  std::shared_ptr<ProcessRunner> runner;  // pkgutil --forget
  AudioActivity audio;
  std::function<std::vector<int64_t>()> activeGuiUids;
  std::string guiAppPath;
  std::string logPath;
  LogFunction log;

  static constexpr const char* kShmDir = "/private/var/run/nuvro";
  static constexpr const char* kLockFile = "/private/var/tmp/nuvro-daemon.lock";
  static constexpr const char* kDbDir = "/var/db/nuvro";

  UninstallResult run(bool acceptAudioInterruption) const;
};

// The path names a Nuvro.app bundle: absolute, no "..", last component exactly "Nuvro.app"
// (a trailing slash ignored), and one of the app's executables exists inside it.
bool nuvroValidateAppBundlePath(std::string_view path,
                                const std::function<bool(const std::string&)>& markerExists);
// The resolved path when it is still absolute, free of "..", and ends in "Nuvro.app".
std::optional<std::string> nuvroResolvedBundlePathIfSafe(
    std::string_view path,
    const std::function<std::optional<std::string>(const std::string&)>& realpath);

// Validates, resolves (realpath under the system root) and removes the bundle with fs, never
// following a link on the resolved path. Refusals go to the system log.
bool nuvroRemoveAppBundle(const std::string& path, PrivilegedFS& fs);

// The self-removal: unregister (its error text, empty on success), boot the helper's job out,
// then exit.
void nuvroFinalizeRemoval(const std::function<std::string()>& unregister, const Launchctl& launchctl,
                          const std::function<void(const std::string&)>& log,
                          const std::function<void()>& exit);

}  // namespace nv::helper
