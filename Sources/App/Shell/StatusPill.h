// The status pill: a coloured dot and the status label in a capsule tinted with the dot's colour.
// It has no actions; render() redraws it for a new status. GUI thread.
#pragma once

#include <QWidget>
#include <functional>

#include "App/Shell/PopoverPresentation.h"

namespace nv::shell {

class StatusPill : public QWidget {
 public:
  explicit StatusPill(QWidget* parent = nullptr);
  void render(const PillView& view);
  const PillView& view() const { return view_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  PillView view_;
};

// A switch-style toggle (track and knob). Signals as a checkable button: clicked/toggled.
class ToggleSwitch : public QWidget {
 public:
  explicit ToggleSwitch(QWidget* parent = nullptr);
  bool isChecked() const { return checked_; }
  // Shows a value without reporting it (no echo of model updates).
  void setChecked(bool on);
  // Called with the new value when the user flips the switch.
  void setOnUserToggle(std::function<void(bool)> f) { onToggle_ = std::move(f); }
  QSize sizeHint() const override { return {38, 22}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void flip();
  bool checked_ = false;
  std::function<void(bool)> onToggle_;
};

}  // namespace nv::shell
