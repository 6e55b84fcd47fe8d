#include "App/Shell/FocusRing.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>

namespace nv::shell {
namespace {

constexpr char kExcluded[] = "nvNoFocusRing";
FocusRing* gRing = nullptr;

// The ring itself: the accent colour on the control's edge.
// Keeps the ring above its control (the app's style would stack it under, where the control
// hides the part along its edge).
class RingStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* data) const override {
    if (hint == SH_FocusFrame_AboveWidget) return 1;
    return QProxyStyle::styleHint(hint, option, widget, data);
  }
};

class RingFrame : public QFocusFrame {
 public:
  RingFrame() : style_(new RingStyle()) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    style_->setParent(this);
    setStyle(style_);
  }

 private:
  RingStyle* style_;

 public:
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor accent = palette().color(QPalette::Highlight);
    accent.setAlphaF(0.85f);
    p.setBrush(Qt::NoBrush);
    // Two pixels outside the control and two along its edge: a control flush with its parent's
    // bounds (where the outside is clipped away) still shows the inner half.
    p.setPen(QPen(accent, 4));
    p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 4, 4);
  }
};

bool wantsRing(QWidget* w) {
  if (w == nullptr || w->isWindow() || !(w->focusPolicy() & Qt::TabFocus)) return false;
  if (w->property(kExcluded).toBool()) return false;
  // A scroll area's page is not a control; the controls inside it are.
  return qobject_cast<QAbstractScrollArea*>(w) == nullptr;
}

}  // namespace

void FocusRing::install(QApplication& app) {
  if (gRing != nullptr) return;
  gRing = new FocusRing();
  gRing->setParent(&app);
  app.installEventFilter(gRing);
}

FocusRing* FocusRing::instance() { return gRing; }

void FocusRing::exclude(QWidget* widget) { widget->setProperty(kExcluded, true); }

// The frame is made at the first ring shown: a run with no keyboard focus makes none.
FocusRing::FocusRing() = default;

FocusRing::~FocusRing() {
  if (gRing == this) gRing = nullptr;
  // Going with the application, whose widgets are gone by now: deleting one more would crash.
  if (!QCoreApplication::closingDown()) delete frame_.data();
}

QWidget* FocusRing::ringedWidget() const {
  return frame_ && frame_->widget() && frame_->isVisible() ? frame_->widget() : nullptr;
}

void FocusRing::show(QWidget* widget) {
  if (!frame_) frame_ = new RingFrame();  // the last one went with the window it was in
  frame_->setWidget(widget);
  frame_->show();
  frame_->raise();
}

void FocusRing::hide() {
  if (frame_) frame_->setWidget(nullptr);
}

bool FocusRing::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::FocusIn || !watched->isWidgetType()) return false;
  auto* widget = static_cast<QWidget*>(watched);
  const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
  switch (reason) {
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
    case Qt::ShortcutFocusReason:
      keyboard_ = true;
      break;
    case Qt::MouseFocusReason:
      keyboard_ = false;
      break;
    case Qt::PopupFocusReason:
      return false;  // a menu or a pop-up list opened and closed: the ring stays where it was
    default:
      break;
  }
  if (keyboard_ && wantsRing(widget))
    show(widget);
  else
    hide();
  return false;
}

}  // namespace nv::shell
