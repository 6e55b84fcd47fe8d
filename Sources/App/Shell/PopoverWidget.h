// The popover's content: header with the status pill and hint, the trouble banner, the controls
// (noise removal, strength, microphone), the update notices and the footer. It renders
// popoverView() of the model's snapshot on every change and forwards only user gestures: a flip of
// the switch, each step of a slider drag, a pick in the microphone menu, and the buttons. Model
// updates never call an action back. Fixed 320 px wide; its height follows the content, and a
// hidden row takes no room. GUI thread.
#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "App/Shell/PopoverPresentation.h"
#include "App/Shell/SettingsPresentation.h"
#include "App/Shell/ShellModel.h"
#include "App/Shell/StrengthSlider.h"

class QLabel;
class QPushButton;
class QSlider;
class QGraphicsOpacityEffect;

namespace nv::shell {

class StatusPill;
class ToggleSwitch;
class InputDevicePicker;
class TroubleButton;

class PopoverWidget : public QWidget {
 public:
  using OnSettings = std::function<void(std::optional<SettingsTab>)>;
  PopoverWidget(ShellModel& model, OnSettings onSettings, std::function<void()> onQuit,
                QWidget* parent = nullptr);
  ~PopoverWidget() override;

  void render();

  // Slider positions (the slider's integer range is 0..kSliderSteps).
  static constexpr int kSliderSteps = kStrengthSliderSteps;

  // For tests and screenshots: the parts by role.
  struct Parts {
    StatusPill* pill;
    QLabel* hint;
    QWidget* banner;
    QLabel* bannerMessage;
    QPushButton* installDriver;
    TroubleButton* startService;
    QPushButton* runDiagnostics;
    QWidget* controls;
    ToggleSwitch* master;
    QSlider* slider;
    QLabel* percent;
    InputDevicePicker* picker;
    QWidget* pinnedWarning;
    QWidget* noticeRow;
    QLabel* noticeIcon;
    QLabel* noticeText;
    QLabel* noticeDetail;
    QPushButton* viewLink;
    QLabel* systemLine;
    QPushButton* settings;
    QPushButton* quit;
  };
  const Parts& parts() const { return parts_; }
  // The opacities the presentation asked for, and those the effects draw with.
  double controlsOpacity() const { return controlsOpacity_; }
  double sliderOpacity() const { return sliderOpacity_; }
  double drawnSliderOpacity() const;
  std::vector<double> drawnBlockOpacities() const;

 private:
  void build();
  ShellModel& model_;
  OnSettings onSettings_;
  std::function<void()> onQuit_;
  Parts parts_{};
  QWidget* startSlot_ = nullptr;
  std::vector<QGraphicsOpacityEffect*> blockFades_;
  double controlsOpacity_ = 1.0;
  double sliderOpacity_ = 1.0;
  QGraphicsOpacityEffect* sliderFade_ = nullptr;
  uint64_t observer_ = 0;
};

}  // namespace nv::shell
