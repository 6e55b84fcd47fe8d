// Helpers of the shell's widget tests.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <string>

namespace nv::shell::test {

// Runs Qt's loop (and with it the main queue) until `done` holds or 5 s pass.
template <typename Pred>
bool spinUntil(Pred done, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// Lets queued work run: a few turns of the loop.
inline void spin(int turns = 5) {
  for (int i = 0; i < turns; ++i) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The widget is shown and takes room in its window (not hidden itself or by a parent).
inline bool shown(const QWidget* w) { return w != nullptr && w->isVisibleTo(w->window()); }

inline std::string str(const QString& s) { return s.toStdString(); }

// A picture's file name: `name` with the run's variant (NUVRO_SCREENSHOT_VARIANT, e.g.
// "-dark@2x" for a run with NUVRO_TEST_COLOR_SCHEME=dark and QT_SCALE_FACTOR=2) and ".png".
inline QString screenshotFile(const QString& name) {
  return name + qEnvironmentVariable("NUVRO_SCREENSHOT_VARIANT") + ".png";
}

}  // namespace nv::shell::test
