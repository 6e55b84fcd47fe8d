// The symbols the views name ("waveform", "gearshape", "exclamationmark.triangle.fill", ...),
// drawn by the app itself in one colour so they tint like the platform's symbols. A widget that
// shows one keeps the name in its "symbol" property, where tests read it.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <string_view>

namespace nv::shell {

// True for every name symbolPixmap draws.
bool hasSymbol(std::string_view name);

// The symbol at `px` device-independent pixels square; a transparent pixmap for an unknown name.
// GUI thread.
QPixmap symbolPixmap(std::string_view name, QColor color, int px);
QIcon symbolIcon(std::string_view name, QColor color, int px);

// The menu-bar image "nuvro-menubar": a monochrome symbolic waveform in a rounded square, drawn
// black on transparent (a template image: the tray recolours it where it can).
QIcon menuBarIcon(QColor foreground = Qt::black);

// The application's own icon (teal tile with a white waveform), for the popover header, About and
// the window icons.
QPixmap appIconPixmap(int px);

}  // namespace nv::shell
