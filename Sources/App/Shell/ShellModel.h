// What the menu-bar shell sees of the app model: one snapshot of the published properties the
// views read, a change signal, and the actions the views call. The views never touch the model
// in any other way, so each view is a function of a snapshot, and a test drives the views with
// a fake model that records the actions it receives.
//
// Main thread only: snapshot(), the observers and every action run on the GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "App/Model/DaemonTrouble.h"
#include "App/Model/InputDevices.h"
#include "App/Model/StatusMapping.h"

namespace nv::shell {

// The model's own value types, shown as they are.
using app::DaemonTrouble;
using app::DaemonTroubleAction;
using app::DisplayStatus;
using app::InputDevice;
using app::StatusDot;

// The software-update client's state as the views tell it apart (the adapter maps the model's
// own value onto it).
struct UpdateState {
  enum class Kind { Available, ReadyToInstall, Error, Idle, Checking, Downloading, Installing };
  Kind kind = Kind::Idle;
  std::string text;     // the version (Available, ReadyToInstall) or the error text (Error)
  bool system = false;  // Available only: the update brings new system components
  bool operator==(const UpdateState&) const = default;

  static UpdateState available(std::string version, bool system) {
    return {Kind::Available, std::move(version), system};
  }
  static UpdateState readyToInstall(std::string version) {
    return {Kind::ReadyToInstall, std::move(version), false};
  }
  static UpdateState error(std::string text) { return {Kind::Error, std::move(text), false}; }
  static UpdateState of(Kind kind) { return {kind, {}, false}; }
};

// The published properties the views read, as they stand now.
struct ShellSnapshot {
  DisplayStatus status = app::recoveringStatus();
  std::optional<DaemonTrouble> daemonTrouble;
  bool masterEnabled = true;
  double strengthDb = 28.8;
  std::string selectedInputUID;
  std::vector<InputDevice> inputDevices{{"", "System default"}};
  bool inputPinnedUnavailable = false;
  bool startingService = false;

  UpdateState updateState;
  std::optional<std::string> updateSystemBanner;

  bool installing = false;
  bool uninstalling = false;
  std::optional<std::string> installMessage;
  std::optional<std::string> uninstallMessage;
  bool showUninstallConfirm = false;
  bool showAudioActiveDialog = false;
  bool showInstallAudioActiveDialog = false;

  bool telemetryEnabled = false;
  bool telemetryUndecided = true;  // no consent stored yet
};

class ShellModel {
 public:
  virtual ~ShellModel() = default;

  virtual const ShellSnapshot& snapshot() const = 0;

  // `changed` runs after any published property was assigned (also to an equal value). Returns a
  // token for removeObserver. Observers must not add or remove observers while being called.
  virtual uint64_t addObserver(std::function<void()> changed) = 0;
  virtual void removeObserver(uint64_t token) = 0;

  // The presentation requests the model makes of the shell; each replaces the earlier one.
  virtual void setOnNeedsMicPrompt(std::function<void()> f) = 0;
  virtual void setOnNeedsOnboarding(std::function<void()> f) = 0;
  virtual void setOnOnboardingFinished(std::function<void()> f) = 0;

  // Popover.
  virtual void setMaster(bool on) = 0;
  virtual void setStrength(double db) = 0;
  virtual void selectInput(const std::string& uid) = 0;
  virtual void startService() = 0;
  virtual void refreshMic() = 0;
  virtual void checkForUpdates() = 0;

  // Settings.
  virtual void setTelemetryEnabled(bool on) = 0;
  virtual void installOrRepairDriver(bool acceptAudioInterruption) = 0;
  virtual void requestUninstall() = 0;
  virtual void performUninstall(bool acceptAudioInterruption) = 0;
  virtual void setShowUninstallConfirm(bool shown) = 0;
  virtual void setShowAudioActiveDialog(bool shown) = 0;
  virtual void setShowInstallAudioActiveDialog(bool shown) = 0;
  virtual void replayOnboarding() = 0;
  virtual void resetABPreview() = 0;

  // Shell.
  virtual void setPollInterval(double seconds) = 0;
  virtual void performMicRequest(std::function<void()> done) = 0;
  virtual void dismissOnboardingForNow() = 0;

  static constexpr double kPollPopover = 0.25;
  static constexpr double kPollWindow = 1.0;
  static constexpr double kPollIdle = 10.0;
};

}  // namespace nv::shell
