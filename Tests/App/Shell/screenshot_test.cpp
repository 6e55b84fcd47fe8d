// Saves pictures of the popover in its main states and of each Settings tab (and the prompt and
// consent windows) as PNG files under the build tree's screenshots/ folder, for people to look at,
// and checks that each picture shows its state: the texts in view when it is taken, which
// controls take a click, and the size the layout asks for.
#include <gtest/gtest.h>

#include <QDir>
#include <QSlider>
#include <algorithm>
#include <map>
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
#include "picture_contents.h"
#include "qt_test_support.h"

#ifndef NUVRO_SCREENSHOT_DIR
#error "NUVRO_SCREENSHOT_DIR names the folder for the pictures"
#endif

namespace nv::shell {
namespace {

using test::PictureContents;

// Saves the picture; returns what it shows.
PictureContents save(QWidget* w, const std::string& name) {
  // mkpath creates missing parent folders and also succeeds when the folder is already there, so
  // each test can save without any setup.
  QDir().mkpath(NUVRO_SCREENSHOT_DIR);
  const QString path =
      QString(NUVRO_SCREENSHOT_DIR) + "/" + test::screenshotFile(QString::fromStdString(name));
  // Pending layout and paint work has to run before grab(), or the picture could show the widget
  // as it was before the latest change.
  QApplication::processEvents();
  const QPixmap pm = w->grab();
  // A failed write is recorded without ending the test, so the caller still gets the contents and
  // can check them. Those are built from the widget itself, not read back from the PNG.
  EXPECT_TRUE(pm.save(path, "PNG")) << path.toStdString();
  return PictureContents(w);
}

// The common starting point that each popover shot then edits. It leaves strengthDb alone, so the
// "80%" expected in every shot rests on the default strength of ShellSnapshot. Telemetry is marked
// as decided here; the consent test sets the opposite for itself.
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
  const std::string hint = "Choose \u201cNuvro Microphone\u201d in your call app to start.";
  const std::string reassurance = kReassurance;
  const std::string failedUpdate =
      "Update install failed and was rolled back \u2014 see /var/log/nuvro-install.log. Use "
      "Settings \u2192 Install / Repair driver.";
  struct Shot {
    const char* name;
    std::function<void(ShellSnapshot&)> set;
    std::string pill;
    bool switchOn, sliderEnabled;
    test::Expected expected;  // besides the rows every state has
  };
  // The lambdas run later, in the loop below. The update-available one holds failedUpdate by
  // reference, so that string has to be declared before this list and outlive it.
  const std::vector<Shot> shots = {
      {"popover-ready",
       [](ShellSnapshot& s) {
         s.status = {StatusDot::green, "Ready", true};
       },
       "Ready", true, true, {{hint}, {}}},
      {"popover-active",
       [](ShellSnapshot& s) {
         s.status = {StatusDot::green, "Active", true};
       },
       "Active", true, true, {}},
      {"popover-off",
       [](ShellSnapshot& s) {
         s.status = {StatusDot::grey, "Off", true};
         s.masterEnabled = false;
       },
       "Off", false, false, {{"Your microphone passes through untouched."}, {}}},
      {"popover-passthrough",
       [](ShellSnapshot& s) {
         s.status = {StatusDot::amber, "Passthrough", true};
       },
       "Passthrough", true, true, {}},
      {"popover-recovering", [](ShellSnapshot& s) { s.status = app::recoveringStatus(); },
       app::recoveringStatus().label, true, true, {}},
      {"popover-trouble-driver",
       [](ShellSnapshot& s) {
         s.status = app::recoveringStatus();
         s.daemonTrouble = DaemonTrouble::driverNotInstalled;
       },
       app::recoveringStatus().label, true, true,
       {{"Nuvro\u2019s audio driver isn\u2019t installed yet.", reassurance},
        {{"Install driver", true}, {"Run diagnostics", true}}}},
      {"popover-trouble-not-running",
       [](ShellSnapshot& s) {
         s.status = app::recoveringStatus();
         s.daemonTrouble = DaemonTrouble::serviceNotRunning;
       },
       app::recoveringStatus().label, true, true,
       {{"Nuvro\u2019s background service isn\u2019t running.", reassurance},
        {{"Start it", true}, {"Run diagnostics", true}}}},
      {"popover-trouble-not-responding",
       [](ShellSnapshot& s) {
         s.status = app::recoveringStatus();
         s.daemonTrouble = DaemonTrouble::serviceNotResponding;
       },
       app::recoveringStatus().label, true, true,
       {{"Nuvro\u2019s background service isn\u2019t responding. Restart Nuvro; if that "
         "doesn\u2019t help, restart your Mac.",
         reassurance},
        {{"Run diagnostics", true}}}},
      {"popover-pinned-mic-missing",
       [](ShellSnapshot& s) {
         s.status = {StatusDot::green, "Active", true};
         // This uid matches none of the devices in baseState(), as when a chosen microphone has
         // been unplugged. The warning has a flag of its own in the snapshot, so both fields are
         // set to make the state consistent.
         s.selectedInputUID = "usb-gone";
         s.inputPinnedUnavailable = true;
       },
       "Active", true, true, {{kPinnedWarning}, {}}},
      {"popover-update-available",
       [&](ShellSnapshot& s) {
         s.status = {StatusDot::green, "Ready", true};
         s.updateState = UpdateState::available("1.4.0", true);
         s.updateSystemBanner = failedUpdate;
       },
       "Ready", true, true,
       {{hint, "Update 1.4.0 available (includes driver)", "May ask for admin approval.",
         failedUpdate},
        {{"View", true}}}},
      {"popover-update-ready",
       [](ShellSnapshot& s) {
         s.status = {StatusDot::green, "Active", true};
         s.updateState = UpdateState::readyToInstall("1.4.0");
       },
       "Active", true, true,
       {{"Update 1.4.0 ready \u2014 installs when you quit Nuvro."}, {}}},
  };
  // The set holds pointers into shots, which must therefore stay unchanged while the loop runs.
  // Each shot passes its own expectation together with the whole set to expectPicture.
  std::vector<const test::Expected*> set;
  for (const Shot& shot : shots) set.push_back(&shot.expected);
  for (const Shot& shot : shots) {
    SCOPED_TRACE(shot.name);
    // A new model for each shot keeps one state from leaking into the next. It is declared before
    // the frame, so the frame and the popover inside it are destroyed while the model they use
    // still exists.
    FakeShellModel model;
    model.state = baseState();
    shot.set(model.state);
    QWidget frame(nullptr, Qt::FramelessWindowHint);
    // The style sheet selects by this object name, which keeps the border and background on the
    // frame and off the widgets inside it. WA_StyledBackground tells Qt to paint a style sheet
    // background for the widget.
    frame.setObjectName("popover");
    frame.setAttribute(Qt::WA_StyledBackground);
    frame.setStyleSheet(QString("QWidget#popover { background: palette(window); border: 1px solid "
                                "%1; }")
                            .arg(hairline(60).name(QColor::HexArgb)));
    auto* layout = new QVBoxLayout(&frame);
    // The margin of 1 on each side leaves room for the 1 px border, which the popover would
    // otherwise cover. SetFixedSize ties the window to the layout's size hint, so the picture has
    // the size the content asks for.
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // The view and the layout are children of the frame, which deletes them at the end of each
    // turn. The callbacks do nothing, since this test only looks at the popover and clicks
    // nothing.
    auto* view = new PopoverWidget(
        model, [](auto) {}, [] {}, &frame);
    layout->addWidget(view);
    frame.show();
    QApplication::processEvents();
    frame.adjustSize();
    const PictureContents picture = save(&frame, shot.name);
    // 322 is 320 for the popover plus the 1 px margin on the left and on the right. The height
    // depends on which rows the state shows, so it only has a lower bound.
    EXPECT_EQ(frame.width(), 322);
    EXPECT_GT(frame.height(), 200);

    // The widgets are asked directly for what the picture's texts don't tell: whether the switch
    // is on and the slider enabled. In the "popover-off" shot both are false, yet "80%" is still
    // expected below, because switching off keeps the stored strength.
    const PopoverWidget::Parts& parts = view->parts();
    EXPECT_EQ(parts.pill->view().label, shot.pill);
    EXPECT_EQ(parts.master->isChecked(), shot.switchOn);
    EXPECT_EQ(parts.slider->isEnabled(), shot.sliderEnabled);
    for (const char* always : {"Noise Removal", "Strength", "80%", "Microphone"})
      EXPECT_TRUE(picture.shows(always));
    EXPECT_TRUE(picture.control("Settings\u2026", true));
    EXPECT_TRUE(picture.control("Quit", true));
    test::expectPicture(picture, shot.expected, set);
  }
}

// One window serves all tabs and dialogs, so the model is filled with every optional text at once
// and each tab has to pick out its own. The texts are set before the expectations are built,
// because those dereference updateSystemBanner and uninstallMessage, which must not be empty by
// then.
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
  // The view is given this controller's selection, and that is how toolbar.select() switches the
  // tab further down. Model, login item and toolbar are declared before the window so that they
  // outlive the view, which the window owns.
  SettingsToolbarController toolbar(model);
  QMainWindow window;
  auto* view =
      new SettingsView(model, toolbar.selection(), login, std::string("0.1.0"), {}, &window);
  view->setMinimumSize(420, 320);
  window.setCentralWidget(view);
  toolbar.attach(&window);
  // The toolbar takes its height from the window, so its size hint is added to leave about 500 px
  // for the tab itself.
  window.resize(460, 500 + toolbar.toolbar()->sizeHint().height());
  window.show();
  // What each tab shows of this state (besides the toolbar), and its buttons.
  const std::map<SettingsTab, test::Expected> tabs = {
      {SettingsTab::General,
       {{"Updates", "1.4.0 available", "About", "Version 0.1.0", kAcknowledgments, kTelemetryHelp},
        {{kLoginToggle, true}, {kTelemetryToggle, true}, {"Check for updates", true}}}},
      {SettingsTab::Audio, {{"Preview", "Diagnostics"}, {}}},
      {SettingsTab::Advanced,
       {{"Audio driver", "Driver installed.", "Setup", *model.state.updateSystemBanner,
         *model.state.uninstallMessage},
        {{"Install / Repair driver", true}, {"Re-run setup\u2026", true},
         {"Uninstall Nuvro\u2026", true}}}},
  };
  for (SettingsTab tab : kSettingsTabs) {
    SCOPED_TRACE(tabRawValue(tab));
    // The tab is changed through the toolbar, as a user would do it, so the picture also covers
    // the link between the toolbar and the view. The raw value names the file, for example
    // "settings-audio".
    toolbar.select(tab);
    const PictureContents picture =
        save(&window, std::string("settings-") + std::string(tabRawValue(tab)));
    std::vector<const test::Expected*> set;
    for (const auto& [other, expected] : tabs) set.push_back(&expected);
    test::expectPicture(picture, tabs.at(tab), set);
  }
  for (const auto& [dialog, name] :
       {std::pair{ConfirmDialog::Uninstall, "settings-dialog-uninstall"},
        std::pair{ConfirmDialog::InstallAudioActive, "settings-dialog-install-audio-active"}}) {
    SCOPED_TRACE(name);
    (dialog == ConfirmDialog::Uninstall ? model.state.showUninstallConfirm
                                        : model.state.showInstallAudioActiveDialog) = true;
    // The flag is written first and then published, so that the view learns of it and has a
    // message box to hand out on the next line.
    model.publish();
    QMessageBox* box = view->dialog(dialog);
    // This has to end the test on failure, because the box is dereferenced right after it.
    ASSERT_NE(box, nullptr);
    QApplication::processEvents();
    const PictureContents picture = save(box, name);
    const DialogView expected = dialogView(dialog);
    for (const std::string& text : {expected.title, expected.message})
      EXPECT_TRUE(picture.shows(text));
    EXPECT_TRUE(picture.control(expected.first.text, true));
    EXPECT_TRUE(picture.control(expected.second.text, true));
    // Rejecting closes the box by the cancel path, so the uninstall question is gone before the
    // install one is raised.
    box->reject();
  }
  // Lets anything still queued after the last box closed run while the window, the toolbar and the
  // model exist.
  QApplication::processEvents();
}

TEST(Screenshots, MicrophonePromptAndConsentPanel) {
  MicPromptView prompt;
  prompt.show();
  const PictureContents ask = save(&prompt, "mic-prompt");
  EXPECT_TRUE(ask.shows("Allow microphone access"));
  EXPECT_TRUE(ask.shows("Nuvro needs your microphone to remove background noise. Click "
                        "\u201cAllow\u201d on the system prompt."));

  FakeShellModel model;
  model.state.telemetryUndecided = true;
  TelemetryDisclosure::presentIfNeeded(model, [] {});
  // The panel need not be up when presentIfNeeded returns, so the loop runs until it exists and is
  // visible, for at most 5 s. The null check comes first because activePanel() may still be null,
  // and the assertion guards the save below, which uses the pointer.
  ASSERT_TRUE(test::spinUntil([] {
    return TelemetryDisclosure::activePanel() != nullptr &&
           TelemetryDisclosure::activePanel()->isVisible();
  }));
  const PictureContents consent = save(TelemetryDisclosure::activePanel(), "consent-panel");
  EXPECT_TRUE(consent.shows(kConsentTitle));
  EXPECT_TRUE(consent.shows(kConsentText));
  EXPECT_TRUE(consent.control("Send diagnostics", true));
  EXPECT_TRUE(consent.control("Don't send", true));
}

// The menu-bar icon as drawn for this run's scheme, on a light and on a dark panel strip: the
// icon of a dark desktop must show on the dark strip.
TEST(Screenshots, MenuBarIconOnLightAndDarkPanels) {
  // The strip is two panels of 120 by 28, light on the left and dark on the right. The same icon
  // is drawn on both, at 50 and at 120 + 50 = 170, and y = 3 centres its 22 px in the height of
  // 28.
  const QIcon icon = menuBarIcon(panelForeground());
  QPixmap strip(2 * 120, 28);
  strip.fill(Qt::transparent);
  QPainter p(&strip);
  p.fillRect(QRect(0, 0, 120, 28), QColor(236, 236, 236));
  p.fillRect(QRect(120, 0, 120, 28), QColor(30, 30, 30));
  for (int x : {50, 170}) icon.paint(&p, QRect(x, 3, 22, 22));
  // The painter has to finish before the pixmap is saved. The file is written here directly
  // because save() takes a widget and this picture has none.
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
  // A widget only gets keyboard focus in an active window, and activation may take a while, so the
  // test waits for it and stops if it doesn't come.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  // The focus is given with the reason Tab, so it counts as coming from the keyboard. The check
  // below makes sure the ring is on this switch before the picture is taken.
  view->parts().telemetry->setFocus(Qt::TabFocusReason);
  QApplication::processEvents();
  ASSERT_EQ(FocusRing::instance()->ringedWidget(), view->parts().telemetry);
  save(&window, "settings-focus-ring");
}

}  // namespace
}  // namespace nv::shell
