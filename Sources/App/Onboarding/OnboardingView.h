// The first-run wizard as Qt widgets: the header (icon, title, step counter and bar), the current
// step in a scrolling area and the footer ("Later" and the mode's forward button), plus the
// audio-in-use confirmation of the driver install. Each redraw renders onboardingWindowView of the
// model's snapshot; the step's widgets are rebuilt only when the step's shape changes, so a drag
// of the strength slider is never cut by its own redraw. The audio-test step embeds the
// diagnostics and A/B panels, built by the functions given.
//
// Keys: Return presses the view's one default button (the footer's forward button, else the
// step's own); Escape does nothing in the window (it neither defers nor closes the wizard) and
// cancels the confirmation. Main thread only.
#pragma once

#include <QWidget>
#include <functional>
#include <optional>

#include "App/Onboarding/OnboardingPresentation.h"

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSlider;
class QVBoxLayout;

namespace nv::shell {
class InputDevicePicker;
}

namespace nv::app {

struct OnboardingPanels {
  std::function<QWidget*(QWidget* parent)> diagnostics;
  std::function<QWidget*(QWidget* parent)> preview;
};

class OnboardingView : public QWidget {
 public:
  OnboardingView(OnboardingViewModel& model, std::function<void()> onLater, OnboardingPanels panels,
                 QWidget* parent = nullptr);
  ~OnboardingView() override;
  void render();
  // The audio-in-use confirmation while it is shown.
  QMessageBox* installAudioDialog() const { return dialog_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void buildStep(const OnboardingStepView& step);
  void updateLiveValues(const OnboardingStepView& step);
  QPushButton* makeButton(const OnboardingButton& b, QWidget* parent);
  void perform(OnboardingAction action);
  void presentDialog(bool shown);
  void leaveStep(std::optional<OnboardingStep> next);

  OnboardingViewModel& model_;
  std::function<void()> onLater_;
  OnboardingPanels panels_;
  uint64_t token_ = 0;

  QLabel* title_ = nullptr;
  QLabel* counter_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  QPushButton* later_ = nullptr;
  QPushButton* forward_ = nullptr;
  QMessageBox* dialog_ = nullptr;

  // The step's live controls (microphone and strength step).
  shell::InputDevicePicker* picker_ = nullptr;
  QLabel* strengthLabel_ = nullptr;
  QSlider* slider_ = nullptr;

  std::optional<OnboardingStepView> shape_;  // the built step, live values cleared
  std::optional<OnboardingStep> shownStep_;
  OnboardingWindowView view_;
};

}  // namespace nv::app
