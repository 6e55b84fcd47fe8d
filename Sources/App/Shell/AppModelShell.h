// The shell's view of the real app model: a snapshot of its published properties, rebuilt on the
// turn after they change (the model announces before it stores, so the views redraw later and
// read the stored values, coalescing a burst of assignments into one redraw), and its actions.
//
// The model does not offer the actions of the subsystems that come with their own parts
// (installing and uninstalling system components, the update check, the wizard's replay and
// deferral, the A/B preview reset); they arrive here as ShellSeams (the app fills the first two
// from its system components, the wizard's from the model's onboarding, the update check from
// its software-update client) and do nothing while a seam is empty. The
// uninstall request and the dialogs' flags are the model's published properties, written here.
//
// Main thread only (the main queue, which is the GUI thread in the app).
#pragma once

#include <map>
#include <memory>

#include "App/Model/AppModel.h"
#include "App/Model/SnapshotFeed.h"
#include "App/Shell/ShellModel.h"

namespace nv::shell {

struct ShellSeams {
  std::function<void(bool acceptAudioInterruption)> installOrRepairDriver;
  std::function<void(bool acceptAudioInterruption)> performUninstall;
  std::function<void()> checkForUpdates;
  std::function<void()> replayOnboarding;
  std::function<void()> resetABPreview;
  std::function<void()> dismissOnboardingForNow;
};

class AppModelShell final : public ShellModel {
 public:
  explicit AppModelShell(std::shared_ptr<app::AppModel> model, ShellSeams seams = {});
  ~AppModelShell() override;

  const ShellSnapshot& snapshot() const override { return feed_.snapshot(); }
  uint64_t addObserver(std::function<void()> changed) override {
    return feed_.addObserver(std::move(changed));
  }
  void removeObserver(uint64_t token) override { feed_.removeObserver(token); }

  void setOnNeedsMicPrompt(std::function<void()> f) override {
    model_->onNeedsMicPrompt = std::move(f);
  }
  void setOnNeedsOnboarding(std::function<void()> f) override {
    model_->onNeedsOnboarding = std::move(f);
  }
  void setOnOnboardingFinished(std::function<void()> f) override {
    model_->onOnboardingFinished = std::move(f);
  }

  void setMaster(bool on) override { model_->setMaster(on); }
  void setStrength(double db) override { model_->setStrength(db); }
  void selectInput(const std::string& uid) override { model_->selectInput(uid); }
  void startService() override { model_->startService(); }
  void refreshMic() override { model_->refreshMic(); }
  void checkForUpdates() override { run(seams_.checkForUpdates); }

  void setTelemetryEnabled(bool on) override { model_->telemetryEnabled = on; }
  void installOrRepairDriver(bool accept) override { run(seams_.installOrRepairDriver, accept); }
  void requestUninstall() override { model_->showUninstallConfirm = true; }
  void performUninstall(bool accept) override { run(seams_.performUninstall, accept); }
  void setShowUninstallConfirm(bool shown) override { model_->showUninstallConfirm = shown; }
  void setShowAudioActiveDialog(bool shown) override { model_->showAudioActiveDialog = shown; }
  void setShowInstallAudioActiveDialog(bool shown) override {
    model_->showInstallAudioActiveDialog = shown;
  }
  void replayOnboarding() override { run(seams_.replayOnboarding); }
  void resetABPreview() override { run(seams_.resetABPreview); }

  void setPollInterval(double seconds) override { model_->setPollInterval(seconds); }
  void performMicRequest(std::function<void()> done) override {
    model_->performMicRequest(std::move(done));
  }
  void dismissOnboardingForNow() override { run(seams_.dismissOnboardingForNow); }

  const std::shared_ptr<app::AppModel>& model() const { return model_; }
  // Rebuilds the snapshot from the model now and tells the observers.
  void refresh() { feed_.refresh(); }

 private:
  template <typename... A>
  static void run(const std::function<void(A...)>& f, A... args) {
    if (f) f(args...);
  }
  ShellSnapshot read() const;

  std::shared_ptr<app::AppModel> model_;
  ShellSeams seams_;
  app::SnapshotFeed<ShellSnapshot> feed_;
};

}  // namespace nv::shell
