// main() of the shell's widget tests: one QApplication (offscreen unless the environment names a
// platform), the app's look, and the main queue on Qt's loop, as in nuvro-app.
#include <gtest/gtest.h>

#include <QApplication>

#include "App/Shell/ShellStyle.h"
#include "Platform/Dispatch/QtMainQueue.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  // NUVRO_TEST_COLOR_SCHEME=dark|light forces a scheme (pictures of both); else the desktop's.
  const QString scheme = qEnvironmentVariable("NUVRO_TEST_COLOR_SCHEME");
  nv::shell::applyAppStyle(app, scheme == "dark"    ? std::optional(nv::shell::ColorScheme::Dark)
                                : scheme == "light" ? std::optional(nv::shell::ColorScheme::Light)
                                                    : std::nullopt);
  nv::dispatch::QtMainQueue mainQueue;
  return RUN_ALL_TESTS();
}
