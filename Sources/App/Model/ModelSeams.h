// What the app model holds of the subsystems that come with their own parts (system components,
// diagnostics and A/B preview, first-run onboarding, software updates), reduced to the state and
// calls the model itself relies on. Each subsystem fills its interface in; until then the model
// runs with the null implementations below, which do nothing and report nothing pending.
// Diagnostics and the A/B preview bring their value types and the player (App/Diagnostics).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "App/Diagnostics/ABPreviewPlayer.h"
#include "App/Diagnostics/ABPreviewState.h"
#include "App/Diagnostics/DiagnosticsReport.h"
#include "App/Model/DaemonLaunchControl.h"
#include "App/Onboarding/OnboardingSteps.h"
#include "App/Update/UpdateState.h"

namespace nv::app {

class AppModel;

// First-run onboarding (the steps are App/Onboarding's; the flow is OnboardingController).
class OnboardingFlow {
 public:
  virtual ~OnboardingFlow() = default;
  // Stops a running A/B preview and drops its take; set by the app once the preview exists.
  std::function<void()> resetABPreview;
  // Whether wizard progress is stored in the defaults (read at the model's initialisation).
  virtual bool hasStoredProgress() = 0;
  // The model's onboarding operations, on the main thread with the model.
  virtual void presentIfNeeded(AppModel& model) = 0;
  virtual void reconcileWithCurrentState(AppModel& model) = 0;
  virtual void completeMicrophonePermission(AppModel& model) = 0;
  virtual void dismissForNow(AppModel& model) = 0;
  virtual void continueFromMicrophoneSelection(AppModel& model) = 0;
  virtual void continueFromAudioTest(AppModel& model) = 0;
  virtual void finish(AppModel& model) = 0;
  virtual void replay(AppModel& model) = 0;
  virtual void replayAdvance(AppModel& model) = 0;
};

// Software updates (the update state is App/Update's value type).

class UpdateClient {
 public:
  virtual ~UpdateClient() = default;
  // Set by the model at the end of its initialisation (a weak reference).
  std::weak_ptr<AppModel> appModel;
  // The update to complete after this relaunch, if one was recorded.
  virtual std::optional<PendingUpdate> pendingUpdate() = 0;
  // Carries out the launch-recovery decision for the plist flag and the pending record (may
  // install a pending system update, bootstrap or restart the agent). Main thread.
  virtual void runLaunchRecovery(bool plistExists, const std::optional<PendingUpdate>& pending) = 0;
};

// Nothing pending; the launch recovery still bootstraps an installed agent launchd does not have,
// and restarts it after an app-only update.
class BasicUpdateClient final : public UpdateClient {
 public:
  explicit BasicUpdateClient(std::shared_ptr<DaemonLaunchControlling> launchControl)
      : launchControl_(std::move(launchControl)) {}
  std::optional<PendingUpdate> pendingUpdate() override { return std::nullopt; }
  void runLaunchRecovery(bool plistExists, const std::optional<PendingUpdate>& pending) override;

 private:
  std::shared_ptr<DaemonLaunchControlling> launchControl_;
};

class NullOnboardingFlow : public OnboardingFlow {
 public:
  bool hasStoredProgress() override { return false; }
  void presentIfNeeded(AppModel&) override {}
  void reconcileWithCurrentState(AppModel&) override {}
  void completeMicrophonePermission(AppModel&) override {}
  void dismissForNow(AppModel&) override {}
  void continueFromMicrophoneSelection(AppModel&) override {}
  void continueFromAudioTest(AppModel&) override {}
  void finish(AppModel&) override {}
  void replay(AppModel&) override {}
  void replayAdvance(AppModel&) override {}
};

}  // namespace nv::app
