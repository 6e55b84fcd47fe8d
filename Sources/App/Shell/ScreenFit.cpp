/*
 * Sizes and centres a window so that it fits, frame included, within the usable part of its
 * screen. fitToScreen() collects the screen, the frame margins and the size limits, leaves the
 * arithmetic to fittedGeometry(), and applies the result.
 */
#include "App/Shell/ScreenFit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace nv::shell {

// Returns the area inside the frame. For 800x600 wanted on 1920x1040 at the origin with a 30-pixel
// top margin, the room is 1920x1010 and the result starts at (560, 235).
QRect fittedGeometry(QSize wanted, QSize minimum, const QRect& available, const QMargins& frame) {
  // At least one pixel remains even if the margins exceed the screen.
  const QSize room(std::max(1, available.width() - frame.left() - frame.right()),
                   std::max(1, available.height() - frame.top() - frame.bottom()));
  // The screen wins over the window's minimum: an unreachable footer is worse than a squeeze.
  const QSize size(std::min(std::max(wanted.width(), minimum.width()), room.width()),
                   std::min(std::max(wanted.height(), minimum.height()), room.height()));
  const QPoint topLeft(available.left() + frame.left() + (room.width() - size.width()) / 2,
                       available.top() + frame.top() + (room.height() - size.height()) / 2);
  return {topLeft, size};
}

void fitToScreen(QWidget* window, QSize wanted) {
  QScreen* screen = window->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) {
    window->resize(wanted);
    return;
  }
  const QRect available = screen->availableGeometry();
  QMargins frame = kAssumedFrame;
  // The real margins can be measured once the window is visible and its frame differs from its
  // content; until then the assumed ones stand in.
  if (window->isVisible() && window->frameGeometry() != window->geometry()) {
    const QRect f = window->frameGeometry();
    const QRect g = window->geometry();
    frame = {g.left() - f.left(), g.top() - f.top(), f.right() - g.right(),
             f.bottom() - g.bottom()};
  }
  // A window of fixed size is only moved. The invalid QSize() passed as its minimum is -1 by -1,
  // so it never wins the max().
  const bool fixed = window->minimumSize() == window->maximumSize();
  if (fixed) wanted = window->size();
  const QRect fitted =
      fittedGeometry(wanted, fixed ? QSize() : window->minimumSizeHint(), available, frame);
  // A minimum larger than the screen would hold the window off it: the screen decides.
  if (!fixed) {
    window->setMinimumSize(window->minimumSize().boundedTo(fitted.size()));
    window->resize(fitted.size());
  }
  window->move(fitted.topLeft() - QPoint(frame.left(), frame.top()));  // move() places the frame
}

}  // namespace nv::shell
