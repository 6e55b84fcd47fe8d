// The A/B preview panel (Settings' Audio tab and the wizard's audio-test step): the headline and
// one layout per preview state (record; recording with progress, clock, stop and cancel;
// processing; playback with the raw/denoised switch; update needed; error with "Try again").
// Renders abPanelView of the model's snapshot on every change; forwards only clicks and the
// user's flips of the switch. GUI thread.
#pragma once

#include <QWidget>
#include <array>

#include "App/Diagnostics/DiagnosticsPanelModel.h"
#include "App/Diagnostics/DiagnosticsPresentation.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace nv::shell {
class ToggleSwitch;
}

namespace nv::app {

class ABPreviewControls : public QWidget {
 public:
  explicit ABPreviewControls(DiagnosticsPanelModel& model, QWidget* parent = nullptr);
  ~ABPreviewControls() override;
  void render();

  struct Parts {
    QLabel* headline;
    std::array<QWidget*, 6> layout;  // by ABPanelView::Layout
    QPushButton* record;
    QLabel* speak;
    QProgressBar* progress;
    QLabel* clock;
    QPushButton* stop;
    QPushButton* cancel;
    QProgressBar* spinner;
    QLabel* processing;
    QPushButton* play;
    shell::ToggleSwitch* denoised;
    QLabel* switchLabel;
    QPushButton* runAgain;
    QLabel* flipHint;
    QLabel* updateNeeded;
    QLabel* error;
    QPushButton* tryAgain;
  };
  const Parts& parts() const { return parts_; }

  static constexpr int kProgressSteps = 1000;

 private:
  DiagnosticsPanelModel& model_;
  Parts parts_{};
  uint64_t observer_ = 0;
};

}  // namespace nv::app
