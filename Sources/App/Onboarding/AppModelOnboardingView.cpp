#include "App/Onboarding/AppModelOnboardingView.h"

#include "Platform/Dispatch/Queue.h"

namespace nv::app {

AppModelOnboardingView::AppModelOnboardingView(std::shared_ptr<AppModel> model,
                                               std::function<void(bool)> installOrRepairDriver,
                                               std::function<void()> resetABPreview)
    : model_(std::move(model)),
      install_(std::move(installOrRepairDriver)),
      resetAB_(std::move(resetABPreview)) {
  snapshot_ = read();
  std::weak_ptr<int> weak = alive_;
  willChange_ = model_->objectWillChange().subscribe([this, weak] {
    if (refreshPosted_) return;
    refreshPosted_ = true;
    // The model announces before it stores: read on a later turn.
    dispatch::Queue::main()->async([this, weak] {
      if (!weak.lock()) return;
      refreshPosted_ = false;
      refresh();
    });
  });
}

AppModelOnboardingView::~AppModelOnboardingView() { alive_.reset(); }

uint64_t AppModelOnboardingView::addObserver(std::function<void()> changed) {
  observers_[nextToken_] = std::move(changed);
  return nextToken_++;
}

void AppModelOnboardingView::removeObserver(uint64_t token) { observers_.erase(token); }

void AppModelOnboardingView::refresh() {
  snapshot_ = read();
  const auto observers = observers_;  // an observer may remove itself or others
  for (const auto& [token, f] : observers) {
    if (observers_.count(token) != 0) f();
  }
}

OnboardingSnapshot AppModelOnboardingView::read() const {
  const AppModel& m = *model_;
  OnboardingSnapshot s;
  s.step = m.onboardingStep.get();
  s.repairOnly = m.onboardingRepairOnly.get();
  s.replay = m.onboardingReplay.get();
  s.installing = m.installing.get();
  s.showInstallAudioActiveDialog = m.showInstallAudioActiveDialog.get();
  s.installMessage = m.installMessage.get();
  s.driverInstalled = m.driverInstalled();
  s.microphoneAuthorization = static_cast<int>(m.microphoneAuthorization.get());
  s.inputDevices = m.inputDevices.get();
  s.selectedInputUID = m.selectedInputUID.get();
  s.strengthDb = m.strengthDb.get();
  s.hasDiagnostics = m.diagnostics.get().has_value();
  s.diagnosticsMessage = m.diagnosticsMessage.get();
  return s;
}

}  // namespace nv::app
