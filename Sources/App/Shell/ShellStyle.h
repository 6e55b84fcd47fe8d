// The app's look in one place: the Fusion style with the brand teal as the accent, the few text
// styles the views use (headline, subheadline, caption, caption 2), the secondary and tertiary
// text colours, and the link-button look.
#pragma once

#include <QColor>
#include <QFont>

#include "App/Shell/PopoverPresentation.h"

class QApplication;
class QAbstractButton;
class QLabel;
class QWidget;

namespace nv::shell {

enum class TextStyle { Body, Headline, Subheadline, Caption, Caption2, Title2 };

QColor toQColor(Rgb rgb, double alpha = 1.0);
QColor secondaryText();
QColor tertiaryText();

// Fusion style, a light palette with the teal accent. GUI thread, once, after QApplication.
void applyAppStyle(QApplication& app);

QFont fontFor(TextStyle style, bool bold = false);

// A label in a text style and colour that wraps onto as many lines as it needs.
QLabel* makeLabel(const QString& text, TextStyle style, QColor color, QWidget* parent = nullptr);
void setLabelColor(QLabel* label, QColor color);

// Draws a button as a link: flat, accent-coloured text, pointing-hand cursor.
void styleAsLink(QAbstractButton* button);

}  // namespace nv::shell
