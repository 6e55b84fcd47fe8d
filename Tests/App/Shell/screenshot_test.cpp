// Saves pictures of the popover in its main states and of each Settings tab (and the prompt and
// consent windows) as PNG files under the build tree's screenshots/ folder, for people to look at.
// The checks here are only that each picture was made at the size the layout asks for.
#include <gtest/gtest.h>

#include <QDir>
#include <QMainWindow>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QTest>
#include <QToolBar>
#include <QVBoxLayout>

#include "App/Shell/FocusRing.h"
#include "App/Shell/MicPromptView.h"
#include "App/Shell/PopoverWidget.h"
#include "App/Shell/SettingsToolbar.h"
#include "App/Shell/SettingsView.h"
#include "App/Shell/ShellStyle.h"
#include "App/Shell/StatusPill.h"
#include "App/Shell/SymbolIcons.h"
#include "App/Shell/TelemetryDisclosure.h"
#include "FakeShellModel.h"
#include "qt_test_support.h"

#ifndef NUVRO_SCREENSHOT_DIR
#error "NUVRO_SCREENSHOT_DIR names the folder for the pictures"
#endif

namespace nv::shell {
namespace {

QString save(QWidget* w, const char* name) {
  QDir().mkpath(NUVRO_SCREENSHOT_DIR);
  const QString path = QString(NUVRO_SCREENSHOT_DIR) + "/" + test::screenshotFile(name);
  QApplication::processEvents();
  const QPixmap pm = w->grab();
  EXPECT_TRUE(pm.save(path, "PNG")) << path.toStdString();
  return path;
}

ShellSnapshot baseState() {
  ShellSnapshot s;
  s.inputDevices = {
      {"", "System default"}, {"usb-1", "Blue Yeti USB Microphone"}, {"bt-2", "AirPods Pro"}};
  s.selectedInputUID = "usb-1";
  s.telemetryEnabled = true;
  s.telemetryUndecided = false;
  return s;
}

TEST(Screenshots, PopoverInEachMainState) {
  struct Shot {
    const char* name;
    std::function<void(ShellSnapshot&)> set;
  };
  const std::vector<Shot> shots = {
      {"popover-ready",
       [](ShellSnapshot& s) {
         s.status = {StatusDot::green, "Ready", true};
       }},
      {"popover-active",
       [](ShellSnapshot& s) {
         s.status = {StatusDot::green, "Active", true};
       }},
      {"popover-off",
       [](ShellSnapshot& s) {
         s.status = {StatusDot::grey, "Off", true};
         s.masterEnabled = false;
       }},
      {"popover-passthrough",
       [](ShellSnapshot& s) {
         s.status = {StatusDot::amber, "Passthrough", true};
       }},
      {"popover-recovering", [](ShellSnapshot& s) { s.status = app::recoveringStatus(); }},
      {"popover-trouble-driver",
       [](ShellSnapshot& s) {
         s.status = app::recoveringStatus();
         s.daemonTrouble = DaemonTrouble::driverNotInstalled;
       }},
      {"popover-trouble-not-running",
       [](ShellSnapshot& s) {
         s.status = app::recoveringStatus();
         s.daemonTrouble = DaemonTrouble::serviceNotRunning;
       }},
      {"popover-trouble-not-responding",
       [](ShellSnapshot& s) {
         s.status = app::recoveringStatus();
         s.daemonTrouble = DaemonTrouble::serviceNotResponding;
       }},
      {"popover-pinned-mic-missing",
       [](ShellSnapshot& s) {
         s.status = {StatusDot::green, "Active", true};
         s.selectedInputUID = "usb-gone";
         s.inputPinnedUnavailable = true;
       }},
      {"popover-update-available",
       [](ShellSnapshot& s) {
         s.status = {StatusDot::green, "Ready", true};
         s.updateState = UpdateState::available("1.4.0", true);
         s.updateSystemBanner =
             "Update install failed and was rolled back \u2014 see /var/log/nuvro-install.log. Use "
             "Settings "
             "\u2192 Install / Repair driver.";
       }},
      {"popover-update-ready",
       [](ShellSnapshot& s) {
         s.status = {StatusDot::green, "Active", true};
         s.updateState = UpdateState::readyToInstall("1.4.0");
       }},
  };
  for (const Shot& shot : shots) {
    FakeShellModel model;
    model.state = baseState();
    shot.set(model.state);
    QWidget frame(nullptr, Qt::FramelessWindowHint);
    frame.setObjectName("popover");
    frame.setAttribute(Qt::WA_StyledBackground);
    frame.setStyleSheet(QString("QWidget#popover { background: palette(window); border: 1px solid "
                                "%1; }")
                            .arg(hairline(60).name(QColor::HexArgb)));
    auto* layout = new QVBoxLayout(&frame);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    auto* view = new PopoverWidget(
        model, [](auto) {}, [] {}, &frame);
    layout->addWidget(view);
    frame.show();
    QApplication::processEvents();
    frame.adjustSize();
    save(&frame, shot.name);
    EXPECT_EQ(frame.width(), 322) << shot.name;
    EXPECT_GT(frame.height(), 200) << shot.name;
  }
}

TEST(Screenshots, EachSettingsTab) {
  FakeShellModel model;
  model.state = baseState();
  model.state.updateState = UpdateState::available("1.4.0", false);
  model.state.installMessage = "Driver installed.";
  model.state.updateSystemBanner =
      "Update package missing from Nuvro.app \u2014 use Settings \u2192 Install / Repair driver.";
  model.state.uninstallMessage =
      "Uninstall incomplete \u2014 see /var/log/nuvro-uninstall.log; you may need to reboot and "
      "re-run.";
  FakeLoginItem login;
  login.current = LoginItemStatus::Enabled;
  SettingsToolbarController toolbar(model);
  QMainWindow window;
  auto* view =
      new SettingsView(model, toolbar.selection(), login, std::string("0.1.0"), {}, &window);
  view->setMinimumSize(420, 320);
  window.setCentralWidget(view);
  toolbar.attach(&window);
  window.resize(460, 500 + toolbar.toolbar()->sizeHint().height());
  window.show();
  for (SettingsTab tab : kSettingsTabs) {
    toolbar.select(tab);
    save(&window, (std::string("settings-") + std::string(tabRawValue(tab))).c_str());
  }
  model.state.showUninstallConfirm = true;
  model.publish();
  QMessageBox* box = view->dialog(ConfirmDialog::Uninstall);
  ASSERT_NE(box, nullptr);
  QApplication::processEvents();
  save(box, "settings-dialog-uninstall");
  box->reject();
  model.state.showInstallAudioActiveDialog = true;
  model.publish();
  box = view->dialog(ConfirmDialog::InstallAudioActive);
  ASSERT_NE(box, nullptr);
  QApplication::processEvents();
  save(box, "settings-dialog-install-audio-active");
  box->reject();
  QApplication::processEvents();
}

TEST(Screenshots, MicrophonePromptAndConsentPanel) {
  MicPromptView prompt;
  prompt.show();
  save(&prompt, "mic-prompt");

  FakeShellModel model;
  model.state.telemetryUndecided = true;
  TelemetryDisclosure::presentIfNeeded(model, [] {});
  ASSERT_TRUE(test::spinUntil([] {
    return TelemetryDisclosure::activePanel() != nullptr &&
           TelemetryDisclosure::activePanel()->isVisible();
  }));
  save(TelemetryDisclosure::activePanel(), "consent-panel");
}

// The menu-bar icon as drawn for this run's scheme, on a light and on a dark panel strip: the
// icon of a dark desktop must show on the dark strip.
TEST(Screenshots, MenuBarIconOnLightAndDarkPanels) {
  const QIcon icon = menuBarIcon(panelForeground());
  QPixmap strip(2 * 120, 28);
  strip.fill(Qt::transparent);
  QPainter p(&strip);
  p.fillRect(QRect(0, 0, 120, 28), QColor(236, 236, 236));
  p.fillRect(QRect(120, 0, 120, 28), QColor(30, 30, 30));
  for (int x : {50, 170}) icon.paint(&p, QRect(x, 3, 22, 22));
  p.end();
  QDir().mkpath(NUVRO_SCREENSHOT_DIR);
  const QString path = QString(NUVRO_SCREENSHOT_DIR) + "/" + test::screenshotFile("menubar-icon");
  EXPECT_TRUE(strip.save(path, "PNG")) << path.toStdString();
}

// Settings with the keyboard on the telemetry switch, its focus ring drawn.
TEST(Screenshots, FocusRingOnAControl) {
  FakeShellModel model;
  model.state = baseState();
  FakeLoginItem login;
  SettingsToolbarController toolbar{model};
  QMainWindow window;
  auto* view =
      new SettingsView(model, toolbar.selection(), login, std::string("1.2.3"), {}, &window);
  window.setCentralWidget(view);
  toolbar.attach(&window);
  window.resize(460, 360);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  view->parts().telemetry->setFocus(Qt::TabFocusReason);
  QApplication::processEvents();
  ASSERT_EQ(FocusRing::instance()->ringedWidget(), view->parts().telemetry);
  save(&window, "settings-focus-ring");
}

}  // namespace
}  // namespace nv::shell
