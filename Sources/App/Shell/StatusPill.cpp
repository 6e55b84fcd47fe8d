/*
 * Paints two small widgets by hand: a status capsule and an on/off switch. The capsule keeps the
 * last view given to render(), and both its size hint and its painting read that copy. The switch
 * holds one boolean that setChecked() changes silently and flip() changes with a report, so model
 * updates do not come back as user actions.
 */
#include "App/Shell/StatusPill.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "App/Shell/ShellStyle.h"

namespace nv::shell {
namespace {
constexpr int kPadH = 9, kPadV = 3, kSpacing = 6;
}

StatusPill::StatusPill(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Shows the recovering status until the first render() from outside, so the pill is never blank.
  render(pillView(app::recoveringStatus()));
}

void StatusPill::render(const PillView& view) {
  view_ = view;
  setAccessibleName(QString::fromStdString(view.accessibleName));
  setProperty("label", QString::fromStdString(view.label));
  // The size policy is fixed and the hint depends on the label, so the layout must ask again;
  // update() alone would repaint at the old width.
  updateGeometry();
  update();
}

QSize StatusPill::sizeHint() const {
  QFontMetrics fm(fontFor(TextStyle::Caption));
  const int text =
      view_.label.empty() ? 0 : fm.horizontalAdvance(QString::fromStdString(view_.label));
  const int spacing = view_.label.empty() ? 0 : kSpacing;
  // Must match the offsets in paintEvent. A label 50 wide gives 9 + dot + 6 + 50 + 9; an empty one
  // drops the gap and the text.
  return {kPadH * 2 + PillView::kDotPoints + spacing + text, kPadV * 2 + std::max(fm.height(), 7)};
}

void StatusPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor c = toQColor(view_.color);
  const QRectF r = rect();
  p.setPen(Qt::NoPen);
  p.setBrush(toQColor(view_.color, PillView::kCapsuleAlpha));
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  p.setBrush(c);
  const double d = PillView::kDotPoints;
  p.drawEllipse(QRectF(kPadH, (r.height() - d) / 2, d, d));
  p.setFont(fontFor(TextStyle::Caption));
  p.setPen(secondaryText());
  p.drawText(QRectF(kPadH + d + kSpacing, 0, r.width() - kPadH * 2 - d - kSpacing, r.height()),
             Qt::AlignVCenter | Qt::AlignLeft, QString::fromStdString(view_.label));
}

ToggleSwitch::ToggleSwitch(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
}

void ToggleSwitch::setChecked(bool on) {
  if (checked_ == on) return;
  checked_ = on;
  update();
}

void ToggleSwitch::flip() {
  // The value changes before the callback runs, so isChecked() already agrees with the argument.
  checked_ = !checked_;
  update();
  if (onToggle_) onToggle_(checked_);
}

void ToggleSwitch::mouseReleaseEvent(QMouseEvent* event) {
  // Acts on release inside the widget, so a user can press, drag off and let go to cancel.
  if (isEnabled() && event->button() == Qt::LeftButton &&
      rect().contains(event->position().toPoint())) {
    flip();
  }
}

void ToggleSwitch::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space) {
    flip();
    return;
  }
  // Other keys go to the base class, which leaves them unaccepted so that a parent can handle
  // them.
  QWidget::keyPressEvent(event);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  p.setPen(Qt::NoPen);
  QColor on = toQColor(kNuvroTeal);
  const QColor off = hairline(currentColorScheme() == ColorScheme::Dark ? 70 : 40);
  if (!isEnabled()) on.setAlphaF(0.4f);
  p.setBrush(checked_ ? on : off);
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  // At the hinted 38 x 22 the track is 36 x 20 and the knob 16 wide. Its left edge is at 3 when
  // off and at 37 - 2 - 16 = 19 when on, which leaves a gap of 2 at either end.
  const double knob = track.height() - 4;
  const double x = checked_ ? track.right() - 2 - knob : track.left() + 2;
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

}  // namespace nv::shell
