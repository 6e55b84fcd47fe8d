// Windows that fit the screen they open on: a window asks for its preferred size and gets at most
// the screen's available area (less the window manager's frame), centred in it, so its title,
// header and footer stay within reach at any scale factor.
#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

namespace nv::shell {

// The frame a window manager is assumed to draw before the window has been shown (title bar and
// borders); once shown, the window's own frame is used.
inline constexpr QMargins kAssumedFrame{4, 32, 4, 4};

// The client geometry of a window preferring `wanted`, no smaller than `minimum` unless the
// screen is smaller still, inside `available` once `frame` is added, and centred there.
QRect fittedGeometry(QSize wanted, QSize minimum, const QRect& available, const QMargins& frame);

// Sizes `window` to `wanted` within its screen's available geometry and centres it there. A
// window of fixed size keeps its size and is only placed on the screen.
void fitToScreen(QWidget* window, QSize wanted);

}  // namespace nv::shell
