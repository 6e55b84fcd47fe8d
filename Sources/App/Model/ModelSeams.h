// What the app model holds of the subsystems that come with their own parts (system components,
// diagnostics and A/B preview, first-run onboarding, software updates), reduced to the state and
// calls the model itself relies on. Each subsystem fills its interface in; until then the model
// runs with the null implementations below, which do nothing and report nothing pending.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "App/Model/DaemonLaunchControl.h"

namespace nv::app {

class AppModel;

// A/B preview.
struct ABPreviewState {
  enum class Kind { error, idle, recording, processing, ready, updateNeeded };
  Kind kind = Kind::idle;
  std::string message;  // error only
  bool operator==(const ABPreviewState&) const = default;
};

class ABPreviewPlayer {
 public:
  virtual ~ABPreviewPlayer() = default;
};

// The daemon's diagnostics report as received (one line of JSON).
struct DiagnosticsReport {
  std::string json;
  bool operator==(const DiagnosticsReport&) const = default;
};

// First-run onboarding. The wizard starts at installDriver; microphonePermission is the step
// whose completion the model reports; done is the last.
enum class OnboardingStep { installDriver, microphonePermission, done };

class OnboardingFlow {
 public:
  virtual ~OnboardingFlow() = default;
  // Whether wizard progress is stored in the defaults (read at the model's initialisation).
  virtual bool hasStoredProgress() = 0;
  // The model's onboarding operations, on the main thread with the model.
  virtual void presentIfNeeded(AppModel& model) = 0;
  virtual void reconcileWithCurrentState(AppModel& model) = 0;
  virtual void completeMicrophonePermission(AppModel& model) = 0;
};

// Software updates: the state shown to the user (an error carries its title).
struct UpdateState {
  enum class Kind { idle, installing, error };
  Kind kind = Kind::idle;
  std::string title;  // error only
  static UpdateState idle() { return {}; }
  static UpdateState installing() { return {Kind::installing, {}}; }
  static UpdateState error(std::string title) { return {Kind::error, std::move(title)}; }
  bool operator==(const UpdateState&) const = default;
};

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

class NullOnboardingFlow final : public OnboardingFlow {
 public:
  bool hasStoredProgress() override { return false; }
  void presentIfNeeded(AppModel&) override {}
  void reconcileWithCurrentState(AppModel&) override {}
  void completeMicrophonePermission(AppModel&) override {}
};

}  // namespace nv::app
