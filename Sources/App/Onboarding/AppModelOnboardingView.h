// The wizard window's view of the real app model: a snapshot of its onboarding, install,
// microphone, strength and diagnostics properties, rebuilt on the turn after they change (a burst
// of assignments redraws once), and the actions, which go to the model. Installing the driver
// belongs to system-component management and arrives as a function (empty: nothing), as does the
// A/B preview's reset (the preview session's). Main thread only.
#pragma once

#include <memory>

#include "App/Model/AppModel.h"
#include "App/Model/SnapshotFeed.h"
#include "App/Onboarding/OnboardingViewModel.h"

namespace nv::app {

class AppModelOnboardingView final : public OnboardingViewModel {
 public:
  AppModelOnboardingView(std::shared_ptr<AppModel> model,
                         std::function<void(bool)> installOrRepairDriver,
                         std::function<void()> resetABPreview);

  const OnboardingSnapshot& snapshot() const override { return feed_.snapshot(); }
  uint64_t addObserver(std::function<void()> changed) override {
    return feed_.addObserver(std::move(changed));
  }
  void removeObserver(uint64_t token) override { feed_.removeObserver(token); }

  void installOrRepairDriver(bool accept) override {
    if (install_) install_(accept);
  }
  void setShowInstallAudioActiveDialog(bool shown) override {
    model_->showInstallAudioActiveDialog = shown;
  }
  void requestMicrophoneAccessIfNeeded() override { model_->requestMicrophoneAccessIfNeeded(); }
  void refreshMicrophoneAuthorization() override { model_->refreshMicrophoneAuthorization(); }
  void openMicrophonePrivacySettings() override { model_->openMicrophonePrivacySettings(); }
  void selectInput(const std::string& uid) override { model_->selectInput(uid); }
  void setStrength(double db) override { model_->setStrength(db); }
  void continueFromMicrophoneSelection() override {
    model_->continueOnboardingFromMicrophoneSelection();
  }
  void continueFromAudioTest() override { model_->continueOnboardingFromAudioTest(); }
  void finishOnboarding() override { model_->finishOnboarding(); }
  void replayAdvance() override { model_->replayAdvance(); }
  void resetABPreview() override {
    if (resetAB_) resetAB_();
  }

  // Rebuilds the snapshot now and tells the observers.
  void refresh() { feed_.refresh(); }

 private:
  OnboardingSnapshot read() const;

  std::shared_ptr<AppModel> model_;
  std::function<void(bool)> install_;
  std::function<void()> resetAB_;
  SnapshotFeed<OnboardingSnapshot> feed_;
};

}  // namespace nv::app
