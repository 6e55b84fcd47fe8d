// What the helper's process wires into every connection's handler: the session list, the
// uninstall, the app-bundle removal, the finalize, the install and the administrator-right gate,
// each built per call from the process's dependencies.
//
// Installs, uninstalls, bundle removals and the recovery at start are serialised here: calls arriving on different
// connections run one after the other, so no call can replace another's files, staging copy or
// snapshot halfway through. The gate and the session list run side by side.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Helper/ActivityTracker.h"
#include "Helper/AdminRight.h"
#include "Helper/AudioActivity.h"
#include "Helper/HelperHandler.h"
#include "Helper/InstallSequence.h"
#include "Helper/PkgVerifier.h"
#include "Helper/PrivilegedFS.h"
#include "Helper/ProcessRunner.h"
#include "Helper/UninstallSequence.h"
#include "Helper/helper_log.h"

namespace nv::helper {

struct HelperDependencies {
  std::shared_ptr<ProcessRunner> runner;           // launchctl, killall, dscl, pkgutil
  std::shared_ptr<ProcessRunner> installerRunner;  // the system installer (a longer limit)
  std::function<std::shared_ptr<PrivilegedFS>()> makeFS;
  std::shared_ptr<AudioDeviceEnumerator> audio;
  std::shared_ptr<AdminAuthorizer> authorizer;
  bool rightSound = false;
  std::string teamID;
  TrustAnchors anchors;
  std::function<std::optional<std::string>()> installedDriverVersion;
  std::function<std::optional<std::string>(const std::string& stagedPkg)> packageManifest;
  std::function<std::vector<PayloadPart>(const std::string& stagedPkg)> packagePayload;
  // Unregisters the helper's launch-daemon service; the error's description, empty on success.
  std::function<std::string()> unregisterHelper;
  // Runs work on the main queue after the delay.
  std::function<void(double seconds, std::function<void()> work)> later;
  std::function<void()> exitProcess;
  LogFunction installLog;
  LogFunction uninstallLog;
  LogFunction systemLog;
};

class HelperWork {
 public:
  explicit HelperWork(HelperDependencies deps);

  std::vector<int64_t> enumerateDomains();
  UninstallResult runUninstall(bool acceptAudioInterruption);
  InstallResult runInstall(const std::string& pkgPath, const std::string& manifestJSON,
                           bool acceptAudioInterruption);
  bool removeAppBundle(const std::string& path);
  // Schedules the self-removal 0.3 s from now and returns at once.
  void finalizeRemoval();
  // At start, before any call is served: finishes or rolls back the install or uninstall that a
  // killed helper left in flight (its record names it), and removes what no live process owns:
  // staging directories of earlier helpers, components an installer or a restore left half
  // written beside their places.
  void recoverInterrupted();
  // False without looking at the bytes while the stored rule is not sound.
  bool authorizeAdmin(const std::vector<uint8_t>& externalForm, uid_t peerUid);

  // The functions of the handler for a connection whose peer runs as peerUid.
  HandlerFunctions handlerFunctions(uid_t peerUid, std::shared_ptr<ActivityTracker> activity);

 private:
  InstallSequence installSequence(const std::string& pkgPath, const std::string& manifestJSON);
  UninstallSequence uninstallSequence();

  const HelperDependencies d_;
  const Launchctl launchctl_;
  std::mutex changeLock_;  // held for a whole install, uninstall or bundle removal
};

}  // namespace nv::helper
