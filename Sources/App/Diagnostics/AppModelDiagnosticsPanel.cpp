#include "App/Diagnostics/AppModelDiagnosticsPanel.h"

#include "Platform/Dispatch/Queue.h"

namespace nv::app {

AppModelDiagnosticsPanel::AppModelDiagnosticsPanel(std::shared_ptr<AppModel> model,
                                                   std::shared_ptr<DiagnosticsRun> run,
                                                   std::shared_ptr<ABPreviewSession> session,
                                                   std::function<void(bool)> installOrRepairDriver)
    : model_(std::move(model)),
      run_(std::move(run)),
      session_(std::move(session)),
      install_(std::move(installOrRepairDriver)) {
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

AppModelDiagnosticsPanel::~AppModelDiagnosticsPanel() { alive_.reset(); }

uint64_t AppModelDiagnosticsPanel::addObserver(std::function<void()> changed) {
  observers_[nextToken_] = std::move(changed);
  return nextToken_++;
}

void AppModelDiagnosticsPanel::removeObserver(uint64_t token) { observers_.erase(token); }

void AppModelDiagnosticsPanel::refresh() {
  snapshot_ = read();
  const auto observers = observers_;  // an observer may remove itself or others
  for (const auto& [token, f] : observers) {
    if (observers_.count(token) != 0) f();
  }
}

DiagnosticsPanelSnapshot AppModelDiagnosticsPanel::read() const {
  const AppModel& m = *model_;
  DiagnosticsPanelSnapshot s;
  s.diagnostics = m.diagnostics.get();
  s.diagnosticsRunning = m.diagnosticsRunning.get();
  s.installing = m.installing.get();
  s.uninstalling = m.uninstalling.get();
  s.abState = m.abState.get();
  s.abElapsed = m.abElapsed.get();
  s.abCanStop = ABPreviewTiming::canStop(s.abElapsed);
  s.abPlaying = m.abPlaying.get();
  s.abDenoised = m.abDenoised.get();
  return s;
}

}  // namespace nv::app
