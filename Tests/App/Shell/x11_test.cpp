// The shell on a real X server (run under xvfb-run): the popover popup closes on a click outside
// it and the same click on the tray icon does not reopen it, windows become active when brought
// forward, and without a system tray the popover opens at the screen's top-right corner.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>

#include "App/Shell/MenuBarController.h"
#include "FakeShellModel.h"
#include "qt_test_support.h"

namespace nv::shell {
namespace {

using test::spin;

struct X11Fixture : ::testing::Test {
  FakeShellModel model;
  FakeLoginItem login;
  std::unique_ptr<MenuBarController> menu;
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "run under an X server (xvfb-run)";
    ShellEnvironment env;
    env.loginItem = &login;
    env.trayAvailable = true;  // the popover as a popup, as under a tray host
    menu = std::make_unique<MenuBarController>(model, std::move(env));
  }
  void TearDown() override {
    menu.reset();
    spin();
  }
};

TEST_F(X11Fixture, PopoverClosesOnAnOutsideClickAndThatClickDoesNotReopenIt) {
  QWidget other;
  other.setGeometry(0, 300, 400, 300);
  other.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
  menu->togglePopover();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu->popover()));
  EXPECT_EQ(QApplication::activePopupWidget(), menu->popover());

  QTest::mouseClick(other.windowHandle(), Qt::LeftButton, {}, QPoint(50, 50));
  ASSERT_TRUE(test::spinUntil([&] { return !menu->popover()->isVisible(); }));
  menu->togglePopover();  // the tray's activation for that same click
  EXPECT_FALSE(menu->popover()->isVisible());
  QTest::qWait(400);
  menu->togglePopover();  // a later click opens it again
  EXPECT_TRUE(menu->popover()->isVisible());
  EXPECT_EQ(model.count("refreshMic"), 2u);
}

TEST_F(X11Fixture, SettingsWindowIsActivatedWhenOpened) {
  menu->openSettings(SettingsTab::Audio);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu->settingsWindow()));
  EXPECT_TRUE(QTest::qWaitForWindowActive(menu->settingsWindow()));
  EXPECT_EQ(menu->settingsWindow()->windowTitle(), "Audio");
  // The popup and the prompt come forward over it; the prompt takes activation.
  menu->presentMicPrompt();
  EXPECT_TRUE(QTest::qWaitForWindowActive(menu->micPromptWindow()));
}

TEST_F(X11Fixture, WithoutASystemTrayThePopoverOpensAtTheTopRight) {
  QSystemTrayIcon* tray = menu->trayIcon();
  EXPECT_EQ(tray->toolTip(), "Nuvro");
  if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "this X server has a system tray";
  EXPECT_FALSE(tray->geometry().isValid());
  menu->togglePopover();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu->popover()));
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  const QRect popover = menu->popover()->frameGeometry();
  EXPECT_TRUE(screen.contains(popover)) << popover.x() << "," << popover.y();
  EXPECT_LT(screen.right() - popover.right(), 40);
  EXPECT_LT(popover.top() - screen.top(), 40);
}

}  // namespace
}  // namespace nv::shell
