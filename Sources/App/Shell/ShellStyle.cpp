#include "App/Shell/ShellStyle.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

namespace nv::shell {

QColor toQColor(Rgb rgb, double alpha) {
  QColor c(rgb.r, rgb.g, rgb.b);
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

QColor secondaryText() { return QColor(60, 60, 67, 153); }
QColor tertiaryText() { return QColor(60, 60, 67, 76); }

void applyAppStyle(QApplication& app) {
  app.setStyle(QStyleFactory::create("Fusion"));
  QPalette p = app.style()->standardPalette();
  p.setColor(QPalette::Window, QColor(246, 246, 246));
  p.setColor(QPalette::Base, Qt::white);
  p.setColor(QPalette::Highlight, toQColor(kNuvroTeal));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, toQColor(kNuvroTeal));
  app.setPalette(p);
  QFont base = app.font();
  base.setPixelSize(13);
  app.setFont(base);
}

QFont fontFor(TextStyle style, bool bold) {
  QFont f = QApplication::font();
  switch (style) {
    case TextStyle::Body:
      f.setPixelSize(13);
      break;
    case TextStyle::Headline:
      f.setPixelSize(13);
      f.setBold(true);
      break;
    case TextStyle::Subheadline:
      f.setPixelSize(12);
      break;
    case TextStyle::Caption:
      f.setPixelSize(11);
      break;
    case TextStyle::Caption2:
      f.setPixelSize(10);
      break;
    case TextStyle::Title2:
      f.setPixelSize(20);
      break;
  }
  if (bold) f.setBold(true);
  return f;
}

void setLabelColor(QLabel* label, QColor color) {
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, color);
  label->setPalette(p);
}

QLabel* makeLabel(const QString& text, TextStyle style, QColor color, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(fontFor(style));
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);  // model texts are shown verbatim, never as markup
  setLabelColor(label, color);
  return label;
}

void styleAsLink(QAbstractButton* button) {
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(
      "QAbstractButton { border: none; background: transparent; padding: 0; color: "
      "rgb(24,183,166); }"
      "QAbstractButton:disabled { color: rgba(60,60,67,90); }");
}

}  // namespace nv::shell
