// The privileged flows on the app model: install or repair of the system components, the
// uninstall with its finishing sequence and the app's own removal, and the pending system
// install at launch. Each obtains the administrator right through the helper client, hands the
// work to the helper, and ends in one published result. They exclude one another through the
// model's installing and uninstalling flags, which stay set until the helper's answer (or the
// end of its connection) arrives; the 20-second watchdog only tells the user.
//
// Threads: every method is called on the main thread; completions hop back to it and hold the
// model and this object weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "App/Model/AppModel.h"
#include "App/System/HelperRepair.h"
#include "App/System/HelperReplies.h"
#include "App/Update/PendingUpdateStore.h"  // the record, cleared when a system install settles

namespace nv::app {

struct SystemEnvironment {
  // The running app's bundle (system path); the package is Contents/Resources/Nuvro-System.pkg
  // and the manifest Contents/Resources/manifest.json.
  std::string bundlePath = "/Applications/Nuvro.app";
  // The daemon's launch agent, bootstrapped again when a pending system install does not succeed.
  std::shared_ptr<DaemonLaunchControlling> launchControl;
  // Ends the app (main thread); called at most once.
  std::function<void()> terminate;
  dispatch::Clock* clock = &dispatch::systemClock();
};

class SystemComponents : public std::enable_shared_from_this<SystemComponents> {
 public:
  static constexpr double watchdogSeconds = 20.0;
  static constexpr double quitFallbackSeconds = 3.0;

  static std::shared_ptr<SystemComponents> create(std::weak_ptr<AppModel> model,
                                                  SystemEnvironment environment);

  void installOrRepairDriver(bool acceptAudioInterruption = false);
  void requestUninstall();
  void performUninstall(bool acceptAudioInterruption);
  // At launch, after launch recovery booted the daemon's agent out; connects the daemon when it
  // settles. `version` is the pending record's; the package installed is the bundle's own.
  void runPendingSystemInstall(const std::string& version);

 private:
  struct Resources {
    std::string pkgPath;  // system path
    std::string manifest;
  };
  SystemComponents(std::weak_ptr<AppModel> model, SystemEnvironment environment);

  std::optional<Resources> locateResources() const;
  HelperRegState registrationState(AppModel& model) const;
  void loadHelperIfApproved(AppModel& model, std::function<void()> continuation);
  // Runs `work` on the main queue when this object and the model still exist.
  void onMain(std::function<void(SystemComponents&, AppModel&)> work);
  // loadHelperIfApproved, then the administrator right; `then` runs on the main queue with the
  // answer when this object and the model still exist.
  void authorizeThen(AppModel& model,
                     std::function<void(SystemComponents&, AppModel&, HelperAuthorization)> then);
  void armPrivilegedWatchdog(std::function<void(AppModel&)> timeout);

  void runAuthorizedInstallOrRepair(const Resources& resources, bool acceptAudioInterruption);
  void applyInstallOutcome(AppModel& model, const InstallOutcome& outcome);

  void runAuthorizedUninstall(bool acceptAudioInterruption);
  void finishUninstall(AppModel& model, const std::string& guiAppPath);
  void reportBundleRemovalFailure(AppModel& model);
  void completeUninstallAndQuit();
  void quit();

  void runAuthorizedSystemInstall(const Resources& resources);
  void settleSystemInstall(AppModel& model, std::optional<std::string> banner, UpdateState state,
                           bool succeeded);
  void reconnectAfterSystemInstall(AppModel& model, bool succeeded);

  std::weak_ptr<AppModel> model_;
  SystemEnvironment env_;
  uint64_t privilegedOpGeneration_ = 0;  // main thread
  bool terminated_ = false;              // main thread
};

}  // namespace nv::app
