/*
 * Copies the model's properties into one plain snapshot for the wizard window. The constructor
 * hands read to the feed as the function that builds a snapshot, and read only takes values from
 * the model.
 */
#include "App/Onboarding/AppModelOnboardingView.h"

namespace nv::app {

// The feed is built from *model_ and its function reaches model_ through this, so model_ must stay
// declared before feed_, and the object must stay where it was built.
AppModelOnboardingView::AppModelOnboardingView(std::shared_ptr<AppModel> model,
                                               std::function<void(bool)> installOrRepairDriver,
                                               std::function<void()> resetABPreview)
    : model_(std::move(model)),
      install_(std::move(installOrRepairDriver)),
      resetAB_(std::move(resetABPreview)),
      feed_(*model_, [this] { return read(); }) {}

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
  // Kept as a plain int; permissionStep casts the enumerators the same way to compare.
  s.microphoneAuthorization = static_cast<int>(m.microphoneAuthorization.get());
  s.inputDevices = m.inputDevices.get();
  s.selectedInputUID = m.selectedInputUID.get();
  s.strengthDb = m.strengthDb.get();
  s.hasDiagnostics = m.diagnostics.get().has_value();
  s.diagnosticsMessage = m.diagnosticsMessage.get();
  return s;
}

}  // namespace nv::app
