// The app's update client: the delegate of the update framework's updater. It chooses the
// release to offer, refuses items with malformed flags, keeps AppModel::updateState in step with
// the cycle, writes the pending-update record before an install, and boots the daemon's launch
// agent out before an immediate install (bootstrapping it again if that install is aborted). At
// launch it runs the recovery that finishes an update after the relaunch, and shows an update
// that was staged for the quit before a crash (the updater takes it over) as ready again.
//
// Main thread: the framework calls the delegate on the delegate queue given in its options,
// which is the app's main queue.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "App/Model/AppModel.h"
#include "App/Update/PendingUpdateStore.h"
#include "App/Update/UpdateCycle.h"
#include "App/Update/UpdateGate.h"
#include "Platform/Update/updater.h"

namespace nv::app {

// The updater's settings for the installed app bundle, from its Info.plist. A bundle that names
// no feed or no key gets settings without scheduled checks, whose user checks end in the
// framework's not-set-up error; *note then says what is missing.
update::UpdaterSettings appUpdaterSettings(const std::filesystem::path& bundle, std::string* note);

class SoftwareUpdateClient final : public UpdateClient, public update::UpdaterDelegate {
 public:
  // Creates the framework's updater at once, with this client as its delegate; its scheduled
  // checks run from then on.
  SoftwareUpdateClient(std::shared_ptr<prefs::Preferences> defaults,
                       std::shared_ptr<DaemonLaunchControlling> launch,
                       update::Updater::Options options);
  // Ends the updater first, so no callback reaches a client being destroyed.
  ~SoftwareUpdateClient() override;

  // A check the user started (the popover's "View", the settings' "Check for updates").
  void checkForUpdates();
  // Back to idle, if the model is present.
  void dismiss();
  update::Updater& updater() { return *updater_; }

  // Starts the pending system install with the record's version (the system-component flows,
  // which bring the daemon back and clear the record when they settle). Recovery calls it after
  // booting the agent out, and only while the model is present. Set by the app before launch.
  std::function<void(const std::string& version)> runPendingSystemInstall;

  // Launch recovery (the model's entry calls these).
  std::optional<PendingUpdate> pendingUpdate() override;
  void runLaunchRecovery(bool plistExists, const std::optional<PendingUpdate>& pending) override;

  // The framework's delegate callbacks.
  bool mayPerformUpdateCheck(update::Updater&, update::CheckKind) override;
  std::optional<update::AppcastItem> bestValidUpdate(const update::Appcast& feed,
                                                     update::Updater& updater) override;
  std::optional<update::UpdateError> shouldProceedWithUpdate(update::Updater&,
                                                             const update::AppcastItem& item,
                                                             update::CheckKind) override;
  void didFindValidUpdate(update::Updater&, const update::AppcastItem& item) override;
  void willInstallUpdate(update::Updater&, const update::AppcastItem& item) override;
  bool willInstallUpdateOnQuit(update::Updater&, const update::AppcastItem& item,
                               std::function<void()> installNow) override;
  void didAbortWithError(update::Updater&, const update::UpdateError& error) override;
  void didFinishUpdateCycle(update::Updater&, update::CheckKind,
                            const std::optional<update::UpdateError>& error) override;

 private:
  void setState(UpdateState state);
  void recordPending(const update::AppcastItem& item);
  void applyTerminalState(const std::optional<update::UpdateError>& error);
  int64_t installedVersion() const;

  std::shared_ptr<prefs::Preferences> defaults_;
  std::shared_ptr<DaemonLaunchControlling> launch_;
  bool bootedOutForImmediateInstall_ = false;
  CycleOutcome outcome_;
  std::unique_ptr<update::Updater> updater_;
};

}  // namespace nv::app
