// The panels' view of the real app model: a snapshot of its diagnostics, A/B and install
// properties, rebuilt on the turn after they change (a burst of assignments redraws once), and
// the actions, which go to the diagnostics run, the A/B session and the model. Installing the
// driver belongs to system-component management and arrives as a function (empty: nothing).
// Main thread only.
#pragma once

#include <memory>

#include "App/Diagnostics/ABPreviewSession.h"
#include "App/Diagnostics/DiagnosticsPanelModel.h"
#include "App/Diagnostics/DiagnosticsRun.h"
#include "App/Model/AppModel.h"
#include "App/Model/SnapshotFeed.h"

namespace nv::app {

class AppModelDiagnosticsPanel final : public DiagnosticsPanelModel {
 public:
  AppModelDiagnosticsPanel(std::shared_ptr<AppModel> model, std::shared_ptr<DiagnosticsRun> run,
                           std::shared_ptr<ABPreviewSession> session,
                           std::function<void(bool)> installOrRepairDriver = {});

  const DiagnosticsPanelSnapshot& snapshot() const override { return feed_.snapshot(); }
  uint64_t addObserver(std::function<void()> changed) override {
    return feed_.addObserver(std::move(changed));
  }
  void removeObserver(uint64_t token) override { feed_.removeObserver(token); }

  void runDiagnostics() override { run_->runDiagnostics(); }
  void installOrRepairDriver(bool accept) override {
    if (install_) install_(accept);
  }
  void openMicrophonePrivacySettings() override { model_->openMicrophonePrivacySettings(); }
  void runABPreview() override { session_->runABPreview(); }
  void stopABPreview() override { session_->stopABPreview(); }
  void cancelABPreview() override { session_->cancelABPreview(); }
  void toggleABPlayback() override { session_->toggleABPlayback(); }
  void setABDenoised(bool on) override { session_->setABDenoised(on); }
  void resetABPreview() override { session_->resetABPreview(); }

  // Rebuilds the snapshot now and tells the observers.
  void refresh() { feed_.refresh(); }

 private:
  DiagnosticsPanelSnapshot read() const;

  std::shared_ptr<AppModel> model_;
  std::shared_ptr<DiagnosticsRun> run_;
  std::shared_ptr<ABPreviewSession> session_;
  std::function<void(bool)> install_;
  SnapshotFeed<DiagnosticsPanelSnapshot> feed_;
};

}  // namespace nv::app
