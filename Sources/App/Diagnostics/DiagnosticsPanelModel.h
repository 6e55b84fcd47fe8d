// What the diagnostics panel and the A/B preview panel see of the app: one snapshot of the model
// properties they read, a change signal, and the actions their controls call. The panels never
// reach the model another way, so each is a function of a snapshot and a test drives them with a
// fake that records the actions. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "App/Diagnostics/ABPreviewState.h"
#include "App/Diagnostics/DiagnosticsReport.h"

namespace nv::app {

struct DiagnosticsPanelSnapshot {
  std::optional<DiagnosticsReport> diagnostics;
  bool diagnosticsRunning = false;
  bool installing = false;
  bool uninstalling = false;
  ABPreviewState abState;
  double abElapsed = 0.0;
  bool abCanStop = false;
  bool abPlaying = false;
  bool abDenoised = false;
};

class DiagnosticsPanelModel {
 public:
  virtual ~DiagnosticsPanelModel() = default;
  virtual const DiagnosticsPanelSnapshot& snapshot() const = 0;
  // `changed` runs after the properties changed; the token removes it.
  virtual uint64_t addObserver(std::function<void()> changed) = 0;
  virtual void removeObserver(uint64_t token) = 0;

  // Diagnostics panel.
  virtual void runDiagnostics() = 0;
  virtual void installOrRepairDriver(bool acceptAudioInterruption) = 0;
  virtual void openMicrophonePrivacySettings() = 0;
  // A/B panel.
  virtual void runABPreview() = 0;
  virtual void stopABPreview() = 0;
  virtual void cancelABPreview() = 0;
  virtual void toggleABPlayback() = 0;
  virtual void setABDenoised(bool on) = 0;
  virtual void resetABPreview() = 0;
};

}  // namespace nv::app
