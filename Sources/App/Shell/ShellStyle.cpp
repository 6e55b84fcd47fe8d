/*
 * Chooses a light or dark scheme, builds the matching palette and installs it with the Fusion
 * style, a 13 px base font and the focus ring. applyAppStyle must run before the colour and font
 * helpers, because they read the application's palette and font back instead of keeping a scheme
 * of their own. The colours they return are plain values taken at the time of the call, so a label
 * or link styled earlier keeps its colour when the palette changes later.
 */
#include "App/Shell/ShellStyle.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QLabel>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleHints>

#include "App/Shell/FocusRing.h"

namespace nv::shell {

QColor toQColor(Rgb rgb, double alpha) {
  QColor c(rgb.r, rgb.g, rgb.b);
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

namespace {

QColor withAlpha(QColor c, int alpha) {
  c.setAlpha(alpha);
  return c;
}

}  // namespace

// Each failure (no session bus, an error reply or timeout, an empty reply, a value that is no
// number) ends in nullopt, so desktopColorScheme can go on to its next source.
std::optional<ColorScheme> portalColorScheme() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop",
                                                     "/org/freedesktop/portal/desktop",
                                                     "org.freedesktop.portal.Settings", "Read");
  call << QString("org.freedesktop.appearance") << QString("color-scheme");
  // Blocks the calling thread for at most one second, so a portal that hangs delays the start but
  // cannot stop it.
  const QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
    return std::nullopt;
  // The value comes wrapped in one or two variants.
  QVariant v = reply.arguments().front();
  while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
    v = v.value<QDBusVariant>().variant();
  bool ok = false;
  const uint value = v.toUInt(&ok);
  if (!ok || value == 0) return std::nullopt;  // 0: the desktop states no preference
  // Any value other than 0 and 1 counts as light, not just 2.
  return value == 1 ? ColorScheme::Dark : ColorScheme::Light;
}

ColorScheme desktopColorScheme(const QPalette& platformPalette) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
  switch (QGuiApplication::styleHints()->colorScheme()) {
    case Qt::ColorScheme::Dark:
      return ColorScheme::Dark;
    case Qt::ColorScheme::Light:
      return ColorScheme::Light;
    // An unknown scheme is no answer, so control leaves the switch and asks the portal next.
    default:
      break;
  }
#endif
  if (const std::optional<ColorScheme> portal = portalColorScheme()) return *portal;
  // Lightness runs from 0 to 255, so 128 splits the range in the middle.
  return platformPalette.color(QPalette::Window).lightness() < 128 ? ColorScheme::Dark
                                                                   : ColorScheme::Light;
}

QPalette appPalette(ColorScheme scheme) {
  const bool dark = scheme == ColorScheme::Dark;
  const QColor window = dark ? QColor(36, 36, 38) : QColor(246, 246, 246);
  const QColor base = dark ? QColor(48, 48, 50) : QColor(Qt::white);
  const QColor text = dark ? QColor(235, 235, 240) : QColor(Qt::black);
  const QColor button = dark ? QColor(62, 62, 66) : QColor(239, 239, 239);
  // This constructor derives a full set of roles from the button and window colours; the calls
  // below then replace the ones that matter here.
  QPalette p(button, window);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, dark ? QColor(56, 56, 60) : QColor(245, 245, 245));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, button);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, withAlpha(text, 110));
  p.setColor(QPalette::Light, dark ? QColor(80, 80, 86) : QColor(Qt::white));
  p.setColor(QPalette::Midlight, dark ? QColor(70, 70, 76) : QColor(227, 227, 227));
  p.setColor(QPalette::Mid, dark ? QColor(44, 44, 48) : QColor(160, 160, 160));
  p.setColor(QPalette::Dark, dark ? QColor(24, 24, 26) : QColor(160, 160, 160));
  p.setColor(QPalette::Shadow, dark ? QColor(0, 0, 0) : QColor(105, 105, 105));
  // setColor without a group writes the active, inactive and disabled colours alike, so the
  // disabled text has to be set after the general text roles or it would be overwritten.
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, withAlpha(text, dark ? 100 : 90));
  p.setColor(QPalette::Highlight, toQColor(kNuvroTeal));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, toQColor(kNuvroTeal));
  p.setColor(QPalette::LinkVisited, toQColor(kNuvroTeal));
  return p;
}

// Recovers the scheme from the window colour that appPalette set: (36, 36, 38) has lightness 37
// and reads as dark, (246, 246, 246) has 246 and reads as light. A new window colour must stay on
// its own side of 128, or the helpers below pick the wrong set.
ColorScheme currentColorScheme() {
  return QApplication::palette().color(QPalette::Window).lightness() < 128 ? ColorScheme::Dark
                                                                           : ColorScheme::Light;
}

QColor hairline(int alpha) {
  return currentColorScheme() == ColorScheme::Dark ? QColor(255, 255, 255, alpha)
                                                   : QColor(0, 0, 0, alpha);
}

QColor panelForeground() {
  return currentColorScheme() == ColorScheme::Dark ? QColor(Qt::white) : QColor(Qt::black);
}

QColor primaryText() { return QApplication::palette().color(QPalette::WindowText); }
// An alpha of 153 out of 255 is 60 %; the 76 in tertiaryText is about 30 %.
QColor secondaryText() {
  return currentColorScheme() == ColorScheme::Dark ? QColor(235, 235, 245, 153)
                                                   : QColor(60, 60, 67, 153);
}
QColor tertiaryText() {
  return currentColorScheme() == ColorScheme::Dark ? QColor(235, 235, 245, 76)
                                                   : QColor(60, 60, 67, 76);
}

void applyAppStyle(QApplication& app, std::optional<ColorScheme> scheme) {
  // Must be read first: once setPalette has run, this would return the app's own colours and the
  // fallback in desktopColorScheme would judge those.
  const QPalette platform = QApplication::palette();  // the platform theme's, before ours
  app.setStyle(QStyleFactory::create("Fusion"));
  app.setPalette(appPalette(scheme.value_or(desktopColorScheme(platform))));
  QFont base = app.font();
  base.setPixelSize(13);
  app.setFont(base);
  FocusRing::install(app);
}

// Starts from the application font, so the family set there carries over and only size and weight
// change. Headline is bold whatever `bold` says; the flag can add weight but not remove it.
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

// Changes a copy of the label's palette so its other roles stay. The colour goes into every group,
// so a disabled label shows it too.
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

// The disabled colour is written into the style sheet as text, alpha first: the dark scheme's
// (235, 235, 245, 76) becomes #4cebebf5. HexArgb is needed because the default name() drops the
// alpha. The accent is a literal in the string and does not follow kNuvroTeal.
void styleAsLink(QAbstractButton* button) {
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(
      "QAbstractButton { border: none; background: transparent; padding: 0; color: "
      "rgb(24,183,166); }"
      "QAbstractButton:disabled { color: " +
      tertiaryText().name(QColor::HexArgb) + "; }");
}

}  // namespace nv::shell
