/*
 * Copies the app model's properties into one snapshot for the panels; feed_ calls read() whenever
 * it needs a fresh one. feed_ is the last member, so model_ is already set when it is constructed.
 */
#include "App/Diagnostics/AppModelDiagnosticsPanel.h"

namespace nv::app {

AppModelDiagnosticsPanel::AppModelDiagnosticsPanel(std::shared_ptr<AppModel> model,
                                                   std::shared_ptr<DiagnosticsRun> run,
                                                   std::shared_ptr<ABPreviewSession> session,
                                                   std::function<void(bool)> installOrRepairDriver)
    : model_(std::move(model)),
      run_(std::move(run)),
      session_(std::move(session)),
      install_(std::move(installOrRepairDriver)),
      feed_(*model_, [this] { return read(); }) {}

DiagnosticsPanelSnapshot AppModelDiagnosticsPanel::read() const {
  const AppModel& m = *model_;
  DiagnosticsPanelSnapshot s;
  s.diagnostics = m.diagnostics.get();
  s.diagnosticsRunning = m.diagnosticsRunning.get();
  s.installing = m.installing.get();
  s.uninstalling = m.uninstalling.get();
  s.abState = m.abState.get();
  s.abElapsed = m.abElapsed.get();
  // Derived from the copied time, so abCanStop and abElapsed agree within a snapshot: 0.9 gives
  // false, 1.0 gives true.
  s.abCanStop = ABPreviewTiming::canStop(s.abElapsed);
  s.abPlaying = m.abPlaying.get();
  s.abDenoised = m.abDenoised.get();
  return s;
}

}  // namespace nv::app
