// The Settings window's widgets against a fake model: tabs and their sections, the toggles, the
// Advanced tab's buttons and lines, and the three confirmation dialogs.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <set>

#include "App/Shell/FocusRing.h"
#include "App/Shell/SettingsToolbar.h"
#include "App/Shell/SettingsView.h"
#include "App/Shell/StatusPill.h"
#include "FakeShellModel.h"
#include "Platform/Log/log.h"
#include "qt_test_support.h"

namespace nv::shell {
namespace {

using test::shown;
using test::str;

// The view and its toolbar in a real window, over fakes that the tests steer. The window is
// declared after the model, the login item and the toolbar, so it is destroyed before them and
// takes the view, its central widget, along while they still exist. That ownership is also why
// view is a plain pointer.
struct SettingsFixture : ::testing::Test {
  FakeShellModel model;
  FakeLoginItem login;
  SettingsToolbarController toolbar{model};
  QMainWindow window;
  SettingsView* view = nullptr;

  void SetUp() override { build(); }
  void build(std::optional<std::string> version = std::string("1.2.3")) {
    view = new SettingsView(model, toolbar.selection(), login, std::move(version), {}, &window);
    window.setCentralWidget(view);
    toolbar.attach(&window);
    window.resize(460, 560);
    // Widgets report isVisible() as false until their window is shown, and visibleSections()
    // depends on it.
    window.show();
    QApplication::processEvents();
  }
  const SettingsView::Parts& p() const { return view->parts(); }
  // Looks only at the sections filed under the selected tab, with the enum value as the index. A
  // section of another tab that stayed on screen would not appear in the result.
  std::vector<std::string> visibleSections() {
    std::vector<std::string> out;
    const auto& all = p().sections[static_cast<size_t>(toolbar.selection().tab())];
    for (QWidget* s : all) {
      if (s->isVisible()) out.push_back(str(s->objectName()));
    }
    return out;
  }
  // Closes what a test left open, such as the dialog raised at the end of the dialogs test;
  // dialog(d) is null for one that isn't open. Called from TearDown, it runs while the model and
  // the view still exist.
  void tearDownDialogs() {
    for (ConfirmDialog d : kConfirmDialogs) {
      if (QMessageBox* b = view->dialog(d)) b->reject();
    }
    QApplication::processEvents();
  }
  void TearDown() override { tearDownDialogs(); }
};

TEST_F(SettingsFixture, ToolbarHoldsThreeTabsInOrderWithGeneralSelectedFirst) {
  QToolBar* bar = toolbar.toolbar();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(str(bar->objectName()), "com.nuvro.settings.toolbar");
  EXPECT_EQ(bar->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
  EXPECT_FALSE(bar->isMovable());
  std::vector<std::string> items, symbols;
  for (QAction* a : bar->actions()) {
    // Only checkable actions count as tabs, so a spacer or separator on the bar would not change
    // the lists.
    if (a->isCheckable()) {
      items.push_back(str(a->text()));
      symbols.push_back(str(a->property("symbol").toString()));
    }
  }
  EXPECT_EQ(items, (std::vector<std::string>{"General", "Audio", "Advanced"}));
  EXPECT_EQ(symbols, (std::vector<std::string>{"gearshape", "waveform", "wrench.and.screwdriver"}));
  EXPECT_TRUE(toolbar.item("general")->isChecked());
  EXPECT_EQ(str(window.windowTitle()), "General");
  EXPECT_EQ(toolbar.item("uninstall"), nullptr);
  toolbar.selectPane("uninstall");  // ignored
  EXPECT_EQ(toolbar.selection().tab(), SettingsTab::General);
}

TEST_F(SettingsFixture, TabsShowTheirSectionsAndLeavingAudioResetsThePreviewOnce) {
  EXPECT_EQ(visibleSections(), (std::vector<std::string>{"General", "Updates", "About"}));
  // A click on the toolbar's Audio button.
  auto* audio =
      qobject_cast<QToolButton*>(toolbar.toolbar()->widgetForAction(toolbar.item("audio")));
  ASSERT_NE(audio, nullptr);
  // The click goes through the real button, which also covers the path from button to action to
  // selection; the later steps call select() directly.
  QTest::mouseClick(audio, Qt::LeftButton);
  EXPECT_EQ(str(window.windowTitle()), "Audio");
  EXPECT_TRUE(toolbar.item("audio")->isChecked());
  EXPECT_EQ(visibleSections(), (std::vector<std::string>{"Preview", "Diagnostics"}));
  // Choosing Audio while it already shows is not leaving it, so the count stays 0. Going on to
  // Advanced makes it 1, and Advanced to General leaves it at 1.
  toolbar.select(SettingsTab::Audio);
  EXPECT_EQ(model.count("resetABPreview"), 0u);
  toolbar.select(SettingsTab::Advanced);
  EXPECT_EQ(model.count("resetABPreview"), 1u);
  EXPECT_EQ(visibleSections(), (std::vector<std::string>{"Audio driver", "Setup", "Uninstall"}));
  toolbar.select(SettingsTab::General);
  EXPECT_EQ(model.count("resetABPreview"), 1u);
}

TEST_F(SettingsFixture, TelemetryToggleWritesTheModelAndFollowsItWithoutEcho) {
  QTest::mouseClick(p().telemetry, Qt::LeftButton);
  EXPECT_EQ(model.calls, (std::vector<std::string>{"setTelemetryEnabled true"}));
  model.clearCalls();
  model.state.telemetryEnabled = true;  // e.g. answered in the consent panel
  // Publishing must move the toggle without that counting as a user's change. An echo would record
  // another setTelemetryEnabled call, which the empty list at the end rules out.
  model.publish();
  EXPECT_TRUE(p().telemetry->isChecked());
  model.state.telemetryEnabled = false;
  model.publish();
  EXPECT_FALSE(p().telemetry->isChecked());
  EXPECT_TRUE(model.calls.empty());
}

TEST_F(SettingsFixture, LoginToggleShowsWhatTheDesktopReports) {
  EXPECT_FALSE(p().loginItem->isChecked());
  // The sink has to exist before the click, since it is the click that logs the failure.
  nv::log::MemorySink sink(true);
  login.failRegister = "permission denied";
  QTest::mouseClick(p().loginItem, Qt::LeftButton);
  EXPECT_FALSE(p().loginItem->isChecked());  // snapped back
  size_t lines = 0;
  for (const std::string& m : sink.messages())
    lines += m.rfind("nuvro-app: login-item toggle failed: ", 0) == 0;
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(sink.contains("nuvro-app: login-item toggle failed: permission denied"));

  login.failRegister.reset();
  login.afterRegister = LoginItemStatus::RequiresApproval;  // registered but waiting: reads as off
  QTest::mouseClick(p().loginItem, Qt::LeftButton);
  EXPECT_FALSE(p().loginItem->isChecked());
  login.afterRegister = LoginItemStatus::Enabled;
  QTest::mouseClick(p().loginItem, Qt::LeftButton);
  EXPECT_TRUE(p().loginItem->isChecked());
  // The toggle read as off before each of the three clicks, so each one tried to register: one
  // failed, one ended waiting for approval and one succeeded. The failed try counts too.
  EXPECT_EQ(login.registers, 3);

  // Turned off in the desktop's settings meanwhile; the app comes back to the front.
  login.current = LoginItemStatus::NotRegistered;
  // Emitting the signal by hand stands in for the window system bringing the app forward, which
  // makes the toggle read the status again.
  Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_FALSE(p().loginItem->isChecked());
  // Turned on meanwhile while another tab showed; the toggle comes on screen with General.
  toolbar.select(SettingsTab::Advanced);
  // Changed after General was left and with no signal sent, so only showing the page again can
  // bring the new status in.
  login.current = LoginItemStatus::Enabled;
  toolbar.select(SettingsTab::General);
  EXPECT_TRUE(p().loginItem->isChecked());
}

TEST_F(SettingsFixture, UpdatesRowStatusAndButton) {
  EXPECT_FALSE(shown(p().updateStatus));
  model.state.updateState = UpdateState::of(UpdateState::Kind::Checking);
  model.publish();
  EXPECT_EQ(str(p().updateStatus->text()), "Checking\u2026");
  // A running check does not disable the button, and a click during it still reaches the model.
  EXPECT_TRUE(p().checkForUpdates->isEnabled());
  QTest::mouseClick(p().checkForUpdates, Qt::LeftButton);
  EXPECT_EQ(model.calls, (std::vector<std::string>{"checkForUpdates"}));
  EXPECT_EQ(str(p().version->text()), "Version 1.2.3");
}

TEST_F(SettingsFixture, AdvancedButtonsCallTheModelAndFollowItsState) {
  toolbar.select(SettingsTab::Advanced);
  EXPECT_FALSE(shown(p().driverBanner));
  EXPECT_FALSE(shown(p().driverResult));
  EXPECT_FALSE(shown(p().uninstallMessage));
  QTest::mouseClick(p().driverButton, Qt::LeftButton);
  QTest::mouseClick(p().setupButton, Qt::LeftButton);
  QTest::mouseClick(p().uninstallButton, Qt::LeftButton);
  // The button passes false for the driver; true comes only from the first button of the
  // InstallAudioActive dialog, as the dialogs test shows.
  EXPECT_EQ(model.calls, (std::vector<std::string>{"installOrRepairDriver false",
                                                   "replayOnboarding", "requestUninstall"}));

  model.clearCalls();
  // One running job locks the other buttons as well: installing disables all three here, and
  // uninstalling below still disables the driver button although its label is back to normal.
  model.state.installing = true;
  model.state.updateSystemBanner = "System update failed";
  model.publish();
  EXPECT_EQ(str(p().driverButton->text()), "Installing\u2026");
  EXPECT_FALSE(p().driverButton->isEnabled());
  EXPECT_FALSE(p().setupButton->isEnabled());
  EXPECT_FALSE(p().uninstallButton->isEnabled());
  EXPECT_TRUE(shown(p().driverBanner));

  model.state.installing = false;
  model.state.uninstalling = true;
  model.state.installMessage = "Driver installed.";
  model.state.uninstallMessage =
      "Changing Nuvro's system components needs an administrator's password. Nothing was changed.";
  model.publish();
  EXPECT_EQ(str(p().driverButton->text()), "Install / Repair driver");
  EXPECT_FALSE(p().driverButton->isEnabled());
  EXPECT_EQ(str(p().uninstallButton->text()), "Uninstalling\u2026");
  EXPECT_EQ(str(p().driverResult->text()), "Driver installed.");
  EXPECT_TRUE(shown(p().uninstallMessage));
  EXPECT_TRUE(shown(p().driverBanner));  // a banner stays after a later install
  EXPECT_TRUE(model.calls.empty());
}

// Six rows cover three dialogs with two buttons each. The first button lowers the dialog's flag
// and then runs its action, while the second only lowers the flag. The calls are compared as a
// whole list, so a wrong order, an extra call or another dialog's flag fails the row.
TEST_F(SettingsFixture, DialogsOpenWindowModalWithoutBlockingAndEachClearsOnlyItsOwnFlag) {
  struct Row {
    ConfirmDialog dialog;
    // Raises a single flag in the model's state; nothing opens until publish().
    std::function<void(ShellSnapshot&)> raise;
    bool pressFirst;
    std::vector<std::string> calls;
  };
  const std::vector<Row> rows = {
      {ConfirmDialog::Uninstall,
       [](ShellSnapshot& s) { s.showUninstallConfirm = true; },
       true,
       {"setShowUninstallConfirm false", "performUninstall false"}},
      {ConfirmDialog::Uninstall,
       [](ShellSnapshot& s) { s.showUninstallConfirm = true; },
       false,
       {"setShowUninstallConfirm false"}},
      {ConfirmDialog::UninstallAudioActive,
       [](ShellSnapshot& s) { s.showAudioActiveDialog = true; },
       true,
       {"setShowAudioActiveDialog false", "performUninstall true"}},
      {ConfirmDialog::UninstallAudioActive,
       [](ShellSnapshot& s) { s.showAudioActiveDialog = true; },
       false,
       {"setShowAudioActiveDialog false"}},
      {ConfirmDialog::InstallAudioActive,
       [](ShellSnapshot& s) { s.showInstallAudioActiveDialog = true; },
       true,
       {"setShowInstallAudioActiveDialog false", "installOrRepairDriver true"}},
      {ConfirmDialog::InstallAudioActive,
       [](ShellSnapshot& s) { s.showInstallAudioActiveDialog = true; },
       false,
       {"setShowInstallAudioActiveDialog false"}},
  };
  // The rows share one window and one model, so each relies on the row before having closed its
  // box and lowered its flag.
  for (const Row& r : rows) {
    model.clearCalls();
    r.raise(model.state);
    model.publish();  // returns: opening does not block
    QMessageBox* box = view->dialog(r.dialog);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->parentWidget(), &window);
    const DialogView v = dialogView(r.dialog);
    EXPECT_EQ(str(box->text()), v.title);
    EXPECT_EQ(str(box->informativeText()), v.message);
    ASSERT_EQ(box->buttons().size(), 2);
    QAbstractButton* press = nullptr;
    for (QAbstractButton* b : box->buttons()) {
      // Picked by its text, so the order in which buttons() lists them doesn't matter. If neither
      // text matches, press stays null and the test stops before the click.
      if (str(b->text()) == (r.pressFirst ? v.first.text : v.second.text)) press = b;
    }
    ASSERT_NE(press, nullptr);
    press->click();
    // Lets the closing finish before the view is asked whether the dialog is gone.
    QApplication::processEvents();
    EXPECT_EQ(model.calls, r.calls);
    EXPECT_EQ(view->dialog(r.dialog), nullptr);
  }
  // All flags down again; opening the first dialog again works.
  model.state.showUninstallConfirm = true;
  model.publish();
  EXPECT_NE(view->dialog(ConfirmDialog::Uninstall), nullptr);
  // A flag still up from an earlier row would have brought its dialog back with this publish. The
  // Uninstall box stays open here and is closed by TearDown.
  EXPECT_EQ(view->dialog(ConfirmDialog::UninstallAudioActive), nullptr);
}

TEST_F(SettingsFixture, AFlagRaisedOnAnyTabPresentsItsDialogAndAFlagDroppedByTheModelClosesIt) {
  ASSERT_EQ(toolbar.selection().tab(), SettingsTab::General);
  model.state.showInstallAudioActiveDialog = true;
  model.publish();
  QMessageBox* box = view->dialog(ConfirmDialog::InstallAudioActive);
  ASSERT_NE(box, nullptr);
  // Drops whatever opening recorded, so the empty list at the end speaks for the closing alone.
  model.clearCalls();
  model.state.showInstallAudioActiveDialog = false;
  model.publish();
  QApplication::processEvents();
  // Asks the view again instead of using box, which may no longer exist once the dialog has
  // closed.
  EXPECT_EQ(view->dialog(ConfirmDialog::InstallAudioActive), nullptr);
  EXPECT_TRUE(model.calls.empty());  // the model lowered it: nothing written back, nothing run
}

TEST(SettingsAbout, AMissingVersionShowsAnEmDash) {
  FakeShellModel model;
  FakeLoginItem login;
  SettingsSelection selection;
  // Declared last so that it is destroyed before the model, login item and selection it was given.
  // The label is filled at construction, so no window has to be shown.
  SettingsView view(model, selection, login, std::nullopt);
  EXPECT_EQ(str(view.parts().version->text()), "Version \u2014");
}

}  // namespace
}  // namespace nv::shell

namespace nv::shell {
namespace {

// Tab walks every control of each tab, and the ring surrounds each one it stops on; a click
// takes the ring away.
TEST_F(SettingsFixture, TabShowsAFocusRingAroundEveryControlItReaches) {
  FocusRing* ring = FocusRing::instance();
  ASSERT_NE(ring, nullptr) << "the app's style installs the ring";
  window.activateWindow();
  // focusWidget() is null while no window of the app is active, so the walk can't start earlier.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  for (SettingsTab tab : {SettingsTab::General, SettingsTab::Advanced}) {
    toolbar.select(tab);
    QApplication::processEvents();
    std::set<QWidget*> visited;
    // Tab wraps round at the end of the chain; the set absorbs repeated stops. A control that
    // needs more than twelve presses would not be reached.
    for (int i = 0; i < 12; ++i) {
      QTest::keyClick(&window, Qt::Key_Tab);
      QApplication::processEvents();
      QWidget* focused = QApplication::focusWidget();
      ASSERT_NE(focused, nullptr);
      if (!focused->isVisible()) continue;
      visited.insert(focused);
      EXPECT_EQ(ring->ringedWidget(), focused) << str(focused->metaObject()->className());
      ASSERT_NE(ring->frame(), nullptr);
      EXPECT_TRUE(ring->frame()->isVisible());
      // Around the control, on screen (the ring sits in the page or window above it).
      const QRect ringRect(ring->frame()->mapToGlobal(QPoint(0, 0)), ring->frame()->size());
      // Both rectangles are in screen coordinates because the ring and the control can have
      // different parents. contains() also accepts equal rectangles, hence the second test: a
      // 200x30 control at (20,100) passes with a 206x36 ring at (17,97), but not with a ring of
      // its own size and place.
      const QRect controlRect(focused->mapToGlobal(QPoint(0, 0)), focused->size());
      EXPECT_TRUE(ringRect.contains(controlRect) && ringRect != controlRect);
    }
    if (tab == SettingsTab::General) {
      EXPECT_TRUE(visited.count(p().loginItem) && visited.count(p().telemetry) &&
                  visited.count(p().checkForUpdates))
          << "the toggles and the button take focus";
    } else {
      EXPECT_TRUE(visited.count(p().driverButton) && visited.count(p().setupButton));
    }
  }
  toolbar.select(SettingsTab::General);
  QApplication::processEvents();
  ASSERT_TRUE(p().checkForUpdates->isEnabled());
  QTest::mouseClick(p().checkForUpdates, Qt::LeftButton);
  // The click does move the focus to the button, so the missing ring below comes from how the
  // focus arrived, not from a lack of focus.
  EXPECT_EQ(QApplication::focusWidget(), p().checkForUpdates);
  QApplication::processEvents();
  EXPECT_EQ(ring->ringedWidget(), nullptr) << "the mouse hides the ring";
  QTest::keyClick(&window, Qt::Key_Tab);
  EXPECT_NE(ring->ringedWidget(), nullptr) << "and the keyboard brings it back";
}

}  // namespace
}  // namespace nv::shell
