// The wizard's controller on the app model: when the wizard window is asked for, which step it
// shows, when progress is written and when the wizard ends, in its three modes (setup, repair
// only, replay). It applies the rules of OnboardingSteps to the machine's facts, read afresh at
// each call: the daemon's launch-agent plist, the microphone authorization, the daemon's attached
// state and a pending system-component update. The window is the shell's, shown and closed
// through the model's onNeedsOnboarding and onOnboardingFinished.
//
// Main thread only, with the model.
#pragma once

#include <memory>

#include "App/Model/AppModel.h"
#include "App/Onboarding/OnboardingProgressStore.h"

namespace nv::app {

class OnboardingController final : public OnboardingFlow {
 public:
  explicit OnboardingController(std::shared_ptr<prefs::Preferences> defaults)
      : defaults_(std::move(defaults)) {}

  bool hasStoredProgress() override {
    return OnboardingProgressStore::load(*defaults_).has_value();
  }
  void presentIfNeeded(AppModel& model) override;
  void reconcileWithCurrentState(AppModel& model) override;
  void completeMicrophonePermission(AppModel& model) override;
  void dismissForNow(AppModel& model) override;
  void continueFromMicrophoneSelection(AppModel& model) override;
  void continueFromAudioTest(AppModel& model) override;
  void finish(AppModel& model) override;
  void replay(AppModel& model) override;
  void replayAdvance(AppModel& model) override;

  // The model regards the wizard as on screen.
  bool presented() const { return presented_; }

 private:
  void saveStep(AppModel& model, OnboardingStep step);

  std::shared_ptr<prefs::Preferences> defaults_;
  bool presented_ = false;
};

}  // namespace nv::app
