// The keyboard focus shown on every control: a ring in the accent colour drawn just outside the
// focused control, as the platform's focus ring. It follows focus moved by the keyboard (Tab,
// Backtab, shortcuts) and by the program, and goes away while the mouse is used.
#pragma once

#include <QFocusFrame>
#include <QObject>
#include <QPointer>

class QApplication;

namespace nv::shell {

class FocusRing : public QObject {
 public:
  // Installs the ring on the application; GUI thread, once, after QApplication.
  static void install(QApplication& app);
  static FocusRing* instance();

  // The widget the ring surrounds and shows on, or null when none does.
  QWidget* ringedWidget() const;
  QFocusFrame* frame() const { return frame_; }

  // A widget that is no control (a window's body taking focus for its keys) gets no ring.
  static void exclude(QWidget* widget);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  FocusRing();
  ~FocusRing() override;
  void show(QWidget* widget);
  void hide();

  QPointer<QFocusFrame> frame_;
  bool keyboard_ = true;  // the last focus move came from the keyboard (or none yet)
};

}  // namespace nv::shell
