// The app's look in one place: the Fusion style with the brand teal as the accent in the
// desktop's light or dark scheme, the few text styles the views use (headline, subheadline,
// caption, caption 2), the secondary and tertiary text colours, and the link-button look.
#pragma once

#include <QColor>
#include <QFont>
#include <optional>

#include "App/Shell/PopoverPresentation.h"

class QApplication;
class QAbstractButton;
class QPalette;
class QLabel;
class QWidget;

namespace nv::shell {

enum class TextStyle { Body, Headline, Subheadline, Caption, Caption2, Title2 };

enum class ColorScheme { Light, Dark };

// What the desktop asks for: the scheme the platform reports when it reports one (Qt 6.5 and
// later, or the desktop portal's "color-scheme" setting), else the scheme of the palette the
// platform theme gave (a dark window colour is a dark desktop).
ColorScheme desktopColorScheme(const QPalette& platformPalette);
// The scheme as a desktop portal reports it (0 none, 1 dark, 2 light), if one answers.
std::optional<ColorScheme> portalColorScheme();

// The app's palette in a scheme: the window, text and control colours of that scheme with the
// teal accent kept in both.
QPalette appPalette(ColorScheme scheme);
ColorScheme currentColorScheme();  // the scheme of the application's palette now

QColor toQColor(Rgb rgb, double alpha = 1.0);
// The window's text colour of the application's palette at 60 % and 30 %.
QColor secondaryText();
QColor tertiaryText();
QColor primaryText();
// The panel's foreground, in which the menu-bar icon is drawn (a template image): the text
// colour of the desktop's scheme, so the icon shows on light and dark panels alike.
QColor panelForeground();
// Lines and frames: black on light, white on dark, at `alpha` (0..255).
QColor hairline(int alpha = 22);

// Fusion style, the desktop's scheme with the teal accent, the keyboard focus ring. GUI thread,
// once, after QApplication. `scheme` forces a scheme (tests, pictures).
void applyAppStyle(QApplication& app, std::optional<ColorScheme> scheme = std::nullopt);

QFont fontFor(TextStyle style, bool bold = false);

// A label in a text style and colour that wraps onto as many lines as it needs.
QLabel* makeLabel(const QString& text, TextStyle style, QColor color, QWidget* parent = nullptr);
void setLabelColor(QLabel* label, QColor color);

// Draws a button as a link: flat, accent-coloured text, pointing-hand cursor.
void styleAsLink(QAbstractButton* button);

}  // namespace nv::shell
